"""Make, read and verify launchstamp launchers, in pure Python.

A launcher is a copy of a launchstamp program (a template) with a launch script
written into its script block; docs/FORMAT.md in the launchstamp sources says
how. The copies made here are byte for byte those the launchstamp tool makes
from the same template and script.

    import launchstamp
    launchstamp.make_launcher("dist/mytool.exe", "arguments: <launcherDir>\\\\app.py\\n"
                              "exec <launcherDir>\\\\python\\\\python.exe\\n", template="win64")
    launchstamp.read_script("dist/mytool.exe")
    launchstamp.verify("dist/mytool.exe").matches
"""

import os
import shutil
import stat
import tempfile

__all__ = ["make_launcher", "read_script", "verify", "Verification", "LaunchstampError", "BUILDS"]

BLOCK_SIZE = 4288
MAX_SCRIPT = BLOCK_SIZE - 1
# A launchstamp program of any build is a few dozen kilobytes.
IMAGE_LIMIT = 4 << 20
_HEADER = (b"# launchstamp script block, unconfigured: a launch script written here makes "
           b"this program a launcher. See launchstamp(1)\n")
_FILLER = b"The rest of its initial value is merely unlikely to appear elsewhere in the program.\n"
PRISTINE = b"\0" + _HEADER + _FILLER * 49 + b"\0"
assert len(PRISTINE) == BLOCK_SIZE
# What stays of the block behind any script short enough to leave it.
_SURE_TAIL = 40

BUILDS = ("win32", "win64", "arm64", "native")
_MACHINES = {0x14C: "win32", 0x8664: "win64", 0xAA64: "arm64"}
_CONSOLE, _GUI = 3, 2


class LaunchstampError(Exception):
    """A launcher cannot be made or read; the message says why and of what."""


def _u16(data, at):
    return data[at] | data[at + 1] << 8


def _u32(data, at):
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | data[at + 3] << 24


def _pe_fields(data):
    """(optional header offset, machine) of a PE image, or None."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    header = _u32(data, 0x3C)
    if header > len(data) or len(data) - header < 4 + 20 + 70 or data[header:header + 4] != b"PE\0\0":
        return None
    return header + 24, _u16(data, header + 4)


def _security_entry(data, optional):
    """Offset of the certificate table's directory entry, or None."""
    magic = _u16(data, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    if magic in (0x10B, 0x20B) and directories + 5 * 8 <= len(data) and _u32(data, directories - 4) > 4:
        return directories + 4 * 8
    return None


def pe_checksum(data, field):
    """The checksum the loader computes: 16-bit words with their carries folded
    in, the checksum field counted as zero, plus the file's length."""
    total = 0
    for at in range(0, len(data), 2):
        if field <= at < field + 4:
            continue
        word = data[at] | (data[at + 1] << 8 if at + 1 < len(data) else 0)
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def _finish_image(image):
    """Certificate table out, checksum anew (a Windows image); returns whether a
    certificate was taken out."""
    fields = _pe_fields(image)
    if not fields:
        return False
    optional = fields[0]
    signed = False
    entry = _security_entry(image, optional)
    if entry is not None:
        at, size = _u32(image, entry), _u32(image, entry + 4)
        signed = at != 0 or size != 0
        if signed and at <= len(image) and size <= len(image) - at and at + size + 8 > len(image):
            del image[at:]
        image[entry:entry + 8] = bytes(8)
    checksum = optional + 64
    image[checksum:checksum + 4] = pe_checksum(image, checksum).to_bytes(4, "little")
    return signed


def _read_image(path):
    with open(path, "rb") as f:
        data = f.read(IMAGE_LIMIT + 1)
    if len(data) > IMAGE_LIMIT:
        raise LaunchstampError("%s: larger than %d bytes: not a launchstamp program to copy" % (path, IMAGE_LIMIT))
    return data


def _data_directory():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")


def template_path(template):
    """The file a template names: a build's (win32, win64, arm64, native) or a
    file's path. The Windows builds ship with this package (or lie in
    LAUNCHSTAMP_TEMPLATES); native is the launchstamp program on PATH."""
    if template not in BUILDS:
        return template
    if template == "native":
        found = shutil.which("launchstamp")
        if not found:
            raise LaunchstampError("native: no launchstamp on PATH to copy")
        return found
    name = "launchstamp-%s.exe" % template
    for directory in (os.environ.get("LAUNCHSTAMP_TEMPLATES"), _data_directory()):
        if directory and os.path.isfile(os.path.join(directory, name)):
            return os.path.join(directory, name)
    raise LaunchstampError("%s: no %s in %s" % (template, name, _data_directory()))


def _script_bytes(script):
    text = script.encode("utf-8") if isinstance(script, str) else bytes(script)
    if text.startswith(b"\xef\xbb\xbf"):
        text = text[3:]
    if b"\0" in text:
        raise LaunchstampError("the script holds a NUL byte at offset %d" % text.index(b"\0"))
    if not text:
        raise LaunchstampError("zero-length input")
    if len(text) > MAX_SCRIPT:
        raise LaunchstampError("%d input bytes won't fit into my %d-byte buffer" % (len(text), BLOCK_SIZE))
    return text


def stamp(image, script, gui=False, name="template"):
    """The launcher made of template bytes image: (bytes, whether a certificate
    was taken out)."""
    text = _script_bytes(script)
    copy = bytearray(image)
    found = 0
    at = copy.find(PRISTINE)
    while at >= 0:
        copy[at:at + len(text) + 1] = text + b"\0"
        found += 1
        at = copy.find(PRISTINE, at + BLOCK_SIZE)
    if not found:
        raise LaunchstampError("%s: holds no unconfigured script block: not a launchstamp program to copy" % name)
    if gui:
        fields = _pe_fields(copy)
        subsystem = _u16(copy, fields[0] + 68) if fields else 0
        if subsystem not in (_CONSOLE, _GUI):
            raise LaunchstampError("%s: --gui: not a Windows console program" % name)
        copy[fields[0] + 68:fields[0] + 70] = _GUI.to_bytes(2, "little")
    signed = _finish_image(copy)
    return bytes(copy), signed


def _write_safely(path, data):
    """Writes data to path as the tool does: a new file beside it, moved into
    place only when complete, through links to the file they name; a replaced
    file keeps its mode (less set-user-ID and set-group-ID), a new one is
    runnable through the umask."""
    path = os.path.realpath(path)
    directory = os.path.dirname(path) or "."
    try:
        mode = stat.S_IMODE(os.stat(path).st_mode) & 0o1777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        mode = (0o777 & ~umask) | 0o600
    fd, temporary = tempfile.mkstemp(prefix=".ls-", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, mode)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def make_launcher(path, script, template="win64", gui=False):
    """Writes to path a launcher that runs script (text or bytes): a copy of
    template (win32, win64, arm64, native, or a file). gui: a Windows launcher
    without a console window. Returns whether the template's signature was left
    out (the launcher must then be signed anew)."""
    source = template_path(template)
    data, signed = stamp(_read_image(source), script, gui, source)
    _write_safely(path, data)
    return signed


def _locate(data):
    """(offset, pristine) of the block of a launcher or template, or None."""
    tail = PRISTINE[-_SURE_TAIL:]
    at = data.find(tail)
    while at >= 0:
        end = at + _SURE_TAIL
        if end >= BLOCK_SIZE:
            start = end - BLOCK_SIZE
            block = data[start:end]
            same = BLOCK_SIZE
            while same > 0 and block[same - 1] == PRISTINE[same - 1]:
                same -= 1
            if same == 0:
                return start, True
            nul = same - 1
            if block[nul] == 0 and nul > 0 and b"\0" not in block[:nul]:
                return start, False
        at = data.find(tail, at + 1)
    return None


def read_script(path):
    """The script of launcher path, as bytes; LaunchstampError when the file
    holds none."""
    data = _read_image(path)
    found = _locate(data)
    if not found:
        raise LaunchstampError("%s: not a launcher, or one whose script fills its block" % path)
    start, pristine = found
    if pristine:
        raise LaunchstampError("%s: holds no script (an unconfigured launchstamp)" % path)
    return data[start:data.index(b"\0", start)]


def build_of(data):
    """win32, win64, arm64 or native: the build a file is of; None for none."""
    fields = _pe_fields(data)
    if fields:
        return _MACHINES.get(fields[1])
    return "native" if data[:4] == b"\x7fELF" else None


class Verification:
    """What verify found. matches: the file is a launcher of the template with
    nothing else changed; offset: the first byte that differs otherwise."""

    def __init__(self, path, build, gui, signed, script_length, matches, offset, template, version="?"):
        self.path, self.build, self.gui, self.signed = path, build, gui, signed
        self.script_length, self.matches, self.offset, self.template = script_length, matches, offset, template
        self.version = version

    def __str__(self):
        """The line the tool's --verify prints."""
        kind = "GUI" if self.gui else "console"
        state = "matches" if self.matches else "differs at offset %d from" % self.offset
        return "%s: %s launcher (%s, %s, script of %d bytes) of launchstamp %s: %s %s" % (
            self.path, self.build or "?", kind, "signed" if self.signed else "unsigned", self.script_length,
            self.version, state, self.template)


def version_of(data):
    """The version a launchstamp program file says it is (its --version line), or "?"."""
    at = data.find(b"\0launchstamp ")
    while at >= 0:
        start = at + len(b"\0launchstamp ")
        end = data.find(b"\n", start)
        if end >= 0 and data[start:start + 1].isdigit():
            return data[start:end].decode("ascii", "replace")
        at = data.find(b"\0launchstamp ", at + 1)
    return "?"


def verify(path, template=None):
    """Whether path is a launcher made from template (default: the template of
    its build) with nothing else changed: every byte equal but the script and
    its NUL, the checksum, the subsystem and a certificate table. Raises
    LaunchstampError for a file that is no launcher."""
    data = _read_image(path)
    build = build_of(data)
    if not template and not build:
        raise LaunchstampError("%s: not a launcher" % path)
    source = template_path(template or build)
    reference = _read_image(source)
    # The block stands where the template's does.
    start = reference.find(PRISTINE)
    if start < 0:
        raise LaunchstampError("%s: holds no unconfigured script block: not a launchstamp template" % source)
    block = data[start:start + BLOCK_SIZE]
    if not block or block[0] == 0 or b"\0" not in block:
        raise LaunchstampError("%s: not a launcher" % path)
    length = block.index(b"\0")
    ignored = set(range(start, start + length + 1))
    fields = _pe_fields(data)
    signed, gui, end = False, False, len(data)
    if fields:
        optional = fields[0]
        ignored.update(range(optional + 64, optional + 70))
        gui = _u16(data, optional + 68) == _GUI
        entry = _security_entry(data, optional)
        if entry is not None:
            ignored.update(range(entry, entry + 8))
            at, size = _u32(data, entry), _u32(data, entry + 4)
            if size and at + size <= len(data):
                signed, end = True, at
    offset = next((i for i in range(min(end, len(reference))) if i not in ignored and data[i] != reference[i]), None)
    if offset is None and end != len(reference):
        # A signer pads the file to 8 bytes with zeros before its table.
        padding = signed and len(reference) < end < len(reference) + 8 and not any(data[len(reference):end])
        if not padding:
            offset = min(end, len(reference))
    return Verification(path, build, gui, signed, length, offset is None, offset, source, version_of(reference))
