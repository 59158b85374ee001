"""Whether a file is a launcher of a template with nothing else changed: the
rules of the tool's --verify, one for one."""

from ._identity import lay_out, read_identity
from ._image import (BLOCK_SIZE, GUI, IMAGE_LIMIT, PRISTINE, LaunchstampError, PeFields, build_of, file_name,
                     finish_image, locate, pe_checksum, read_image, stamp_text, template_path, u16, u32, version_of)

# A signer appends one WIN_CERTIFICATE: its length, revision 2.0 and type 2
# (PKCS#7 signed data), then the signature, aligned to 8 bytes.
_REVISION, _SIGNED_DATA, _ALIGNMENT = 0x200, 2, 8
SIGNATURE_NOT_CHECKED = "with a signature (not checked: osslsigncode verify or signtool verify /pa checks it)"
IDENTITY_READ_BACK = ", icon and version read back"
NO_LAUNCHER = "not a launcher, or one whose template cannot be told"


def _certificate_table(data, entry):
    """Where the table that the directory entry at entry points to starts, when
    it is one such certificate and ends the file (but for up to 7 zeros); None
    otherwise. What the signature says is not checked here."""
    at, size = u32(data, entry), u32(data, entry + 4)
    if at > len(data) or size > len(data) - at or size <= _ALIGNMENT or len(data) - at - size >= _ALIGNMENT:
        return None
    if any(data[at + size:]):
        return None
    certificate = u32(data, at)
    well_formed = (_ALIGNMENT < certificate <= size and size - certificate < _ALIGNMENT
                   and u16(data, at + 4) == _REVISION and u16(data, at + 6) == _SIGNED_DATA)
    return at if well_formed else None


class Verification:
    """What verify found; true only when the file matches. status: 0 it
    matches, 1 it differs (offset: the first byte that differs), 2 it is no
    launcher, or one whose template cannot be told: the tool's exit statuses.
    signed: the file carries a well-formed certificate table, whose signature
    is NOT checked (osslsigncode verify or signtool verify /pa checks it).
    reason: for status 2, the template's fault when it is one (a file that is
    no launchstamp program), else None. identity: the launcher's icon, icon
    group and version resources were read back and laid out in the template's
    resources (a launcher with an icon or version information)."""

    def __init__(self, path, status, build=None, gui=False, signed=False, script_length=0, offset=None,
                 template=None, version="?", reason=None, identity=False):
        self.path, self.status, self.build, self.gui, self.signed = path, status, build, gui, signed
        self.script_length, self.offset, self.template, self.version = script_length, offset, template, version
        self.reason, self.identity = reason, identity

    @property
    def matches(self):
        return self.status == 0

    def __bool__(self):
        return self.status == 0

    def __str__(self):
        """The line the tool's --verify prints (on standard error for status 2)."""
        if self.status == 2:
            return self.reason or "%s: %s" % (self.path, NO_LAUNCHER)
        state = "matches" if self.matches else "differs at offset %d from" % self.offset
        return "%s: %s launcher (%s, %s, script of %d bytes%s) of launchstamp %s: %s %s" % (
            self.path, self.build or "?", "GUI" if self.gui else "console",
            SIGNATURE_NOT_CHECKED if self.signed else "unsigned", self.script_length,
            IDENTITY_READ_BACK if self.identity else "", self.version, state, self.template)


def verify(path, template=None):
    """Whether path is a launcher made from template (a build's name or a
    file; by default the template of path's build) with nothing else changed:
    every byte equal but the script and its NUL, the subsystem (2 or 3), the
    checksum (the one the file's bytes give) and a well-formed certificate
    table that ends the file. A Verification, false unless it matches:

        if not launchstamp.verify(path): ...

    A file that is no launcher, or a template that is no launchstamp program,
    gives one of status 2; LaunchstampError only when the file or the template
    cannot be read (an empty name included)."""
    path = file_name(path)
    data = bytearray(read_image(path))
    build = build_of(data)
    if template is None:
        template = build
    if len(data) > IMAGE_LIMIT or template is None:
        return Verification(path, 2, build)
    source = template_path(template)
    reference = bytearray(read_image(source))
    finish_image(reference)  # the template unsigned
    fields = PeFields(data)
    gui = fields.subsystem is not None and u16(data, fields.subsystem) == GUI
    # The checksum a signer or stamper wrote covers the whole file.
    checksum = fields.checksum
    checksum_wrong = checksum is not None and u32(data, checksum) != pe_checksum(data, checksum)
    table = _certificate_table(data, fields.security) if fields.security is not None else None
    if table is not None:
        data[fields.security:fields.security + 8] = bytes(8)
        del data[table:]
        # A signer pads the file to 8 bytes before its table.
        while len(reference) < len(data) < len(reference) + _ALIGNMENT and data[-1] == 0:
            del data[-1]
    start = reference.find(PRISTINE) if len(reference) <= len(data) else -1
    if start >= 0:
        end = data.find(b"\0", start, start + BLOCK_SIZE)
        rest = end - start
        # A script, then what stays of the block; or, in a file of the
        # template's length, a script whose block was changed behind it.
        launcher = rest > 0 and (len(data) == len(reference) or data[end + 1:start + BLOCK_SIZE] == PRISTINE[rest + 1:])
        if not launcher:
            start = -1
    if start < 0:
        found = locate(data)
        if not found or found[1]:
            return Verification(path, 2, build)
        start = found[0]
    script = bytes(data[start:data.index(b"\0", start)])
    try:
        expected = bytearray(stamp_text(reference, script, gui, source)[0])
    except LaunchstampError as error:  # a template that is no launchstamp program
        return Verification(path, 2, build, reason=str(error))
    # An icon and version information are read back and laid out as a writer
    # lays them out in the template's resources.
    # A launcher whose resources are the template's has its length.
    identity = read_identity(data) if len(data) != len(expected) else []
    if identity:
        laid_out = lay_out(expected, identity, len(data))
        if laid_out is None:
            return Verification(path, 2, build)  # the template has no resource section at its end
        if laid_out is False:
            identity = []  # not its resources: it differs from the template as it stands
        else:
            finish_image(laid_out)
            expected = laid_out
    if checksum is not None and checksum + 4 <= len(expected):
        data[checksum:checksum + 4] = expected[checksum:checksum + 4]
    offset = next((i for i in range(min(len(data), len(expected))) if data[i] != expected[i]),
                  min(len(data), len(expected)))
    matches = offset == len(data) == len(expected)
    # A checksum the bytes do not give is told when nothing else differs.
    if matches and checksum_wrong:
        matches, offset = False, checksum
    return Verification(path, 0 if matches else 1, build, gui, table is not None, len(script),
                        None if matches else offset, source, version_of(reference), identity=bool(identity))
