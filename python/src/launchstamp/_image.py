"""The launcher format: the script block, the Windows headers a writer sets,
the templates, stamping and reading a script back."""

import errno
import os
import stat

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

BUILDS = ("native", "win32", "win64", "arm64")
_MACHINES = {0x14C: "win32", 0x8664: "win64", 0xAA64: "arm64"}
CONSOLE, GUI = 3, 2


class LaunchstampError(Exception):
    """A launcher cannot be made, read or verified; the message says why and of
    what, and status is the launchstamp tool's exit status for the same case
    (an error number for a file that cannot be read or written)."""

    def __init__(self, message, status=22, named=True):
        super().__init__(message)
        self.status = status
        # The message starts with the file it concerns (else the program's
        # name goes before it, as the tool prints it).
        self.named = named


def file_error(name, error):
    """The LaunchstampError of an OSError met on the file name (an empty name
    shown as '')."""
    number = error.errno or errno.EIO
    return LaunchstampError("%s: %s" % (name or "''", error.strerror or os.strerror(number)), number)


def file_name(path):
    """A path (text, bytes or a path object) as text, bytes that are no UTF-8
    kept as the system's file names keep them; TypeError for anything else (a
    descriptor's number included)."""
    return os.fsdecode(path)


def u16(data, at):
    return data[at] | data[at + 1] << 8


def u32(data, at):
    return data[at] | data[at + 1] << 8 | data[at + 2] << 16 | data[at + 3] << 24


class PeFields:
    """Where the fields a stamper changes stand in a Windows image; all None
    for a file that is no Windows program. security: the certificate table's
    directory entry (offset, size)."""

    def __init__(self, data):
        self.checksum = self.subsystem = self.security = self.machine = None
        if len(data) < 0x40 or data[:2] != b"MZ":
            return
        header = u32(data, 0x3C)
        if header > len(data) or len(data) - header < 4 + 20 + 70 or data[header:header + 4] != b"PE\0\0":
            return
        optional = header + 24
        magic = u16(data, optional)
        self.machine = u16(data, header + 4)
        self.checksum, self.subsystem = optional + 64, optional + 68
        directories = optional + (112 if magic == 0x20B else 96)
        if magic in (0x10B, 0x20B) and directories + 5 * 8 <= len(data) and u32(data, directories - 4) > 4:
            self.security = directories + 4 * 8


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


def finish_image(image):
    """Certificate table out, checksum anew (a Windows image, a bytearray);
    returns whether a certificate was taken out."""
    fields = PeFields(image)
    if fields.checksum is None:
        return False
    signed = False
    entry = fields.security
    if entry is not None:
        at, size = u32(image, entry), u32(image, entry + 4)
        signed = at != 0 or size != 0
        # The table stands at the file's end, behind everything the loader maps.
        if signed and at <= len(image) and size <= len(image) - at and at + size + 8 > len(image):
            del image[at:]
        image[entry:entry + 8] = bytes(8)
    checksum = fields.checksum
    image[checksum:checksum + 4] = pe_checksum(image, checksum).to_bytes(4, "little")
    return signed


def read_image(path):
    """A program file whole, or its first IMAGE_LIMIT bytes and one more. A
    fifo is opened without waiting for a writer, and it, a device or a folder is
    refused before anything is read from it, as the tool refuses them."""
    path = file_name(path)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | getattr(os, "O_NONBLOCK", 0))
        with open(fd, "rb") as f:
            mode = os.fstat(fd).st_mode
            if not stat.S_ISREG(mode):
                _refuse(errno.EISDIR if stat.S_ISDIR(mode) else errno.EINVAL)
            return f.read(IMAGE_LIMIT + 1)
    except OSError as error:
        raise file_error(path, error) from None


def _refuse(number):
    raise OSError(number, os.strerror(number))


def read_template(source):
    data = read_image(source)
    if len(data) > IMAGE_LIMIT:
        raise LaunchstampError("%s: larger than %d bytes: not a launchstamp program to copy" % (source, IMAGE_LIMIT),
                               errno.EFBIG)
    return data


def _data_directory():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "templates")


def template_path(template):
    """The file a template names: a build's (native, win32, win64, arm64) or a
    file's path. Every build's template ships with this package (native: the
    static Linux x86-64 program); LAUNCHSTAMP_TEMPLATES names a folder of
    others (launchstamp-native, launchstamp-win64.exe, ...)."""
    template = file_name(template)
    if template not in BUILDS:
        return template
    name = "launchstamp-native" if template == "native" else "launchstamp-%s.exe" % template
    # The copy installed with the tool (share/launchstamp/python/launchstamp)
    # finds the tool's templates (share/launchstamp/templates).
    installed = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                             "templates")
    for directory in (os.environ.get("LAUNCHSTAMP_TEMPLATES"), _data_directory(), installed):
        if directory and os.path.isfile(os.path.join(directory, name)):
            return os.path.join(directory, name)
    raise LaunchstampError("%s: No such file or directory" % os.path.join(_data_directory(), name), errno.ENOENT)


def _looks_wide(head):
    """A script saved as UTF-16: a byte-order mark, or a NUL in every other byte."""
    if head[:2] in (b"\xff\xfe", b"\xfe\xff"):
        return True
    if len(head) < 4:
        return False
    pairs = range(0, len(head) - 1, 2)
    even = all(head[i] == 0 and head[i + 1] != 0 for i in pairs)
    odd = all(head[i + 1] == 0 and head[i] != 0 for i in pairs)
    return even or odd


def check_script(head, length, nul_at, where="the script"):
    """The script as it will stand in the block, from its first bytes (head,
    a byte-order mark taken out), its whole length and the offset of its first
    NUL byte (None): the tool's refusals, with its statuses."""
    if nul_at is not None and _looks_wide(head[:64]):
        raise LaunchstampError("%s is UTF-16 (a NUL byte at offset %d): save the script as UTF-8" % (where, nul_at),
                               22, False)
    if nul_at is not None:
        raise LaunchstampError("%s holds a NUL byte at offset %d" % (where, nul_at), 22, False)
    if length == 0:
        raise LaunchstampError("zero-length input", 22, False)
    if length > MAX_SCRIPT:
        raise LaunchstampError("%d input bytes won't fit into my %d-byte buffer" % (length, BLOCK_SIZE), 12, False)
    return bytes(head[:length])


def script_bytes(script):
    """A script given as text (in UTF-8; bytes that were decoded as file names
    are, with surrogateescape, written back as they were) or bytes."""
    if isinstance(script, str):
        try:
            text = script.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError as error:
            raise LaunchstampError("the script holds a character UTF-8 cannot carry at offset %d" % error.start,
                                   22, False) from None
    elif isinstance(script, (bytes, bytearray, memoryview)):
        text = bytes(script)
    else:
        raise TypeError("a script is text or bytes, not %s" % type(script).__name__)
    mark = 3 if text.startswith(b"\xef\xbb\xbf") else 0
    nul = text.find(b"\0")
    return check_script(text[mark:], len(text) - mark, nul if nul >= 0 else None)


def stamp(image, script, gui=False, name="template"):
    """The launcher made of template bytes image: (bytes, whether a certificate
    was taken out)."""
    return stamp_text(image, script_bytes(script), gui, name)


def stamp_text(image, text, gui, name):
    """The same for a script as it stands in a block."""
    copy = bytearray(image)
    if len(copy) > IMAGE_LIMIT:
        raise LaunchstampError("%s: larger than %d bytes: not a launchstamp program to copy" % (name, IMAGE_LIMIT),
                               errno.EFBIG)
    found = 0
    at = copy.find(PRISTINE)
    while at >= 0:
        copy[at:at + len(text) + 1] = text + b"\0"
        found += 1
        at = copy.find(PRISTINE, at + BLOCK_SIZE)
    if not found:
        raise LaunchstampError("%s: holds no unconfigured script block: not a launchstamp program to copy" % name,
                               errno.ENOEXEC)
    if gui:
        field = PeFields(copy).subsystem
        if field is None or u16(copy, field) not in (CONSOLE, GUI):
            raise LaunchstampError("%s: --gui: not a Windows console program" % name, 22)
        copy[field:field + 2] = GUI.to_bytes(2, "little")
    signed = finish_image(copy)
    return bytes(copy), signed


def locate(data):
    """(offset, pristine) of the block of a launcher or template, found by the
    filler behind its script, or None."""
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
    path = file_name(path)
    data = read_image(path)
    found = locate(data) if len(data) <= IMAGE_LIMIT else None
    if not found:
        raise LaunchstampError("%s: not a launcher, or one whose script fills its block" % path, 3)
    start, pristine = found
    if pristine:
        raise LaunchstampError("%s: holds no script (an unconfigured launchstamp)" % path, 1)
    return data[start:data.index(b"\0", start)]


def build_of(data):
    """native, win32, win64 or arm64: the build a file is of; None for none."""
    if data[:4] == b"\x7fELF" and len(data) > 4:
        return "native"
    fields = PeFields(data)
    return _MACHINES.get(fields.machine) if fields.checksum is not None else None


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
