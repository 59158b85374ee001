"""A Windows launcher's identity: its icon and version information, in a
resource section laid out anew at the end of the copy (docs/FORMAT.md, "A
launcher's identity"). The launchstamp tool's --verify lays the same section
out from what it reads back, byte for byte."""

import errno
import os

from ._image import IMAGE_LIMIT, LaunchstampError, PeFields, file_name, finish_image, read_image, stamp_text, u16, u32

ICON, ICON_GROUP, VERSION, MANIFEST = 3, 14, 16, 24
_IDENTITY_TYPES = (ICON, ICON_GROUP, VERSION)
_DIRECTORY = 0x80000000
_ENGLISH = 0x409

# The version information's names, in the order their strings are written.
VERSION_NAMES = ("FileDescription", "ProductName", "CompanyName", "LegalCopyright", "OriginalFilename",
                 "InternalName", "Comments", "FileVersion", "ProductVersion")
ICON_LIMIT = 1 << 20
VERSION_LIMIT = 0xFFFF
_PNG = b"\x89PNG\r\n\x1a\n"


def parse_version(text, option="--file-version"):
    """Four decimal numbers of 0 to 65535 with dots between them, as a tuple."""
    parts = text.split(".") if isinstance(text, str) else []
    if len(parts) != 4 or not all(part and all("0" <= c <= "9" for c in part) and int(part) <= 0xFFFF
                                  for part in parts):
        raise LaunchstampError("%s %s: not four numbers from 0 to 65535 (A.B.C.D)" % (option, text), 22, False)
    return tuple(int(part) for part in parts)


def version_string(option):
    """(NAME, VALUE) of a --version-string NAME=VALUE."""
    name, equals, value = option.partition("=")
    if not equals or name not in VERSION_NAMES:
        raise LaunchstampError("--version-string %s: not NAME=VALUE with a NAME of the version information" % option,
                               22, False)
    return name, value


def _utf16(text, name):
    if "\0" in text:
        raise LaunchstampError("--version-string %s: holds a NUL" % name, 22, False)
    try:
        return text.encode("utf-16-le") + b"\0\0"
    except UnicodeEncodeError:
        raise LaunchstampError("--version-string %s=%s: not UTF-8" % (name, text.encode("utf-8", "replace")
                                                                       .decode("utf-8")), 22, False) from None


def _block(out, key, kind, value_length, value=b"", children=()):
    """Appends a block of the version information: length, value's length,
    type, key, value, children, each part starting at a multiple of 4."""
    out += bytes(-len(out) % 4)
    at = len(out)
    # A value too long for its 2 bytes makes the whole too long: refused below.
    out += bytes(2) + (value_length & 0xFFFF).to_bytes(2, "little") + kind.to_bytes(2, "little")
    out += key.encode("utf-16-le") + b"\0\0"
    out += bytes(-len(out) % 4)
    out += value
    for child in children:
        child(out)
    out[at:at + 2] = (len(out) - at & 0xFFFF).to_bytes(2, "little")


def _base_name(output):
    """The output file's name less its folder and a last ".exe"."""
    name = os.path.basename(os.fsdecode(output))
    if len(name) > 4 and name[-4:].lower() == ".exe":
        name = name[:-4]
    return name


def version_resource(strings, file_version=None, product_version=None, output=""):
    """The version information: strings, a dict of NAME to VALUE (text), the
    versions as 4-tuples or None; the launcher's file name gives the
    FileDescription that is not given."""
    strings = dict(strings)
    file_numbers = file_version or (0, 0, 0, 0)
    product_numbers = product_version or file_numbers
    if "FileDescription" not in strings:
        name = _base_name(output)
        try:
            name.encode("utf-16-le")
        except UnicodeEncodeError:
            raise LaunchstampError("%s: the launcher's name is not UTF-8: give --version-string FileDescription=TEXT"
                                   % os.fsdecode(output).encode("utf-8", "replace").decode("utf-8"), 22) from None
        strings["FileDescription"] = name
    if file_version and "FileVersion" not in strings:
        strings["FileVersion"] = "%d.%d.%d.%d" % file_numbers
    if (file_version or product_version) and "ProductVersion" not in strings:
        strings["ProductVersion"] = "%d.%d.%d.%d" % product_numbers
    fixed = [0xFEEF04BD, 0x10000, file_numbers[0] << 16 | file_numbers[1], file_numbers[2] << 16 | file_numbers[3],
             product_numbers[0] << 16 | product_numbers[1], product_numbers[2] << 16 | product_numbers[3],
             0x3F, 0, 0x40004, 1, 0, 0, 0]
    texts = []
    for name in VERSION_NAMES:
        if name in strings:
            value = _utf16(strings[name], name)
            texts.append(lambda out, name=name, value=value: _block(out, name, 1, len(value) // 2, value))
    out = bytearray()
    _block(out, "VS_VERSION_INFO", 0, 52, b"".join(word.to_bytes(4, "little") for word in fixed), (
        lambda out: _block(out, "StringFileInfo", 1, 0, children=(
            lambda out: _block(out, "040904B0", 1, 0, children=texts),)),
        lambda out: _block(out, "VarFileInfo", 1, 0, children=(
            lambda out: _block(out, "Translation", 0, 4, (0x409).to_bytes(2, "little") + (0x4B0).to_bytes(2, "little")),)),
    ))
    if len(out) > VERSION_LIMIT:
        raise LaunchstampError("version information over %d bytes" % VERSION_LIMIT, 22, False)
    return bytes(out)


def read_icon(path):
    """The icon file's bytes, at most ICON_LIMIT of them."""
    path = file_name(path)
    # A fifo, a device or a folder is refused, as a template is, without waiting for a writer.
    data = read_image(path)
    if len(data) > ICON_LIMIT:
        raise LaunchstampError("%s: larger than %d bytes: icons up to 1 MiB" % (path, ICON_LIMIT), errno.EFBIG)
    return data


def icon_resources(data, name="the icon"):
    """The icon file's images (type 3, ids 1 to n) and their group (type 14,
    id 1), as (type, id, bytes)."""
    count = u16(data, 4) if len(data) >= 6 and u16(data, 0) == 0 and u16(data, 2) == 1 else 0
    valid = count > 0 and 6 + 16 * count <= len(data)
    view, images, total = memoryview(data), [], 0
    for i in range(count if valid else 0):
        entry = 6 + 16 * i
        size, offset = u32(data, entry + 8), u32(data, entry + 12)
        # Images share no bytes in an icon file: entries that overlap would
        # make a launcher many times the file's size.
        total += size
        image = view[offset:offset + size]
        if size < 8 or offset > len(data) or size > len(data) - offset or total > len(data) or not (
                bytes(image[:8]) == _PNG or u32(image, 0) == 40):
            valid = False
            break
        images.append(image)
    if not valid:
        raise LaunchstampError("%s: not an icon file (.ico), or one cut short" % name, 22)
    images = [bytes(image) for image in images]
    group = bytearray(data[:6])
    for i in range(count):
        group += data[6 + 16 * i:6 + 16 * i + 12] + (i + 1).to_bytes(2, "little")
    return [(ICON, i + 1, image) for i, image in enumerate(images)] + [(ICON_GROUP, 1, bytes(group))]


def identity_resources(icon=None, version_strings=None, file_version=None, product_version=None, output=""):
    """The resources an identity asks for: icon, a path to an .ico file;
    version_strings, a dict of NAME to VALUE (or pairs); file_version and
    product_version, "A.B.C.D" or 4-tuples. [] when none is asked for."""
    resources = []
    if icon is not None:
        resources += icon_resources(read_icon(icon), file_name(icon))
    strings = {}
    for name, value in (version_strings.items() if isinstance(version_strings, dict) else version_strings or ()):
        if name not in VERSION_NAMES:
            raise LaunchstampError("--version-string %s=...: not NAME=VALUE with a NAME of the version information"
                                   % name, 22, False)
        if not isinstance(value, str):
            raise TypeError("the value of %s must be text" % name)
        strings[name] = value
    numbers = [parse_version(version, option) if isinstance(version, str) else _numbers(version, option)
               for version, option in ((file_version, "--file-version"), (product_version, "--product-version"))]
    # Given as numbers, the versions are what a caller's options were.
    file_version, product_version = numbers
    if strings or file_version is not None or product_version is not None:
        resources.append((VERSION, 1, version_resource(strings, numbers[0], numbers[1], output)))
    return resources


def _numbers(version, option):
    if version is None:
        return None
    return parse_version(".".join(str(n) if isinstance(n, int) and not isinstance(n, bool) else "?"
                                  for n in version), option)


def _resource_section(image):
    """(section header offset, raw start, address, directories) of the image's
    last section when the resource directory stands at its start and its raw
    data ends the file; None otherwise."""
    fields = PeFields(image)
    if fields.security is None:
        return None
    directories = fields.security - 32
    header = u32(image, 0x3C)
    sections = u16(image, header + 6)
    last = header + 24 + u16(image, header + 20) + (sections - 1) * 40
    if sections == 0 or last + 40 > len(image):
        return None
    start, address = u32(image, last + 20), u32(image, last + 12)
    if (start > len(image) or start < last + 40 or start < directories + 40 or u32(image, last + 16) != len(image) - start
            or u32(image, directories + 16) != address):
        return None
    return last, start, address, directories


def _id_entries(rsrc, at):
    """(count, first entry's offset) of the id entries of the directory at at."""
    if at > len(rsrc) or len(rsrc) - at < 16:
        return 0, 0
    named, ids = u16(rsrc, at + 12), u16(rsrc, at + 14)
    first = at + 16 + named * 8
    return (ids if (len(rsrc) - at - 16) // 8 >= named + ids else 0), first


def collect(image, types):
    """The resources of the given types in the image's resource section, in
    the order found, up to the first id entry out of the writer's order (types,
    then ids, ascending, each once, ids of 16 bits), as (type, id, bytes): so however its entries
    point at one another, each type's directory is read once. Each resource is
    its id's first language, a view of the image's bytes."""
    section = _resource_section(image)
    if section is None:
        return []
    rsrc, address, found = memoryview(bytes(image[section[1]:])), section[2], []
    last = 0
    types_count, entry = _id_entries(rsrc, 0)
    for _ in range(types_count):
        kind = u32(rsrc, entry)
        entry += 8
        if kind not in types:
            continue
        ids, at = _id_entries(rsrc, u32(rsrc, entry - 4) & ~_DIRECTORY & 0xFFFFFFFF)
        for at in range(at, at + 8 * ids, 8):
            ident = u32(rsrc, at)
            key = kind << 32 | ident
            if key <= last or ident >> 16:
                return found
            last = key
            languages, language = _id_entries(rsrc, u32(rsrc, at + 4) & ~_DIRECTORY & 0xFFFFFFFF)
            if not languages:
                continue
            data = u32(rsrc, language + 4)
            if data > len(rsrc) or len(rsrc) - data < 16:
                continue
            offset, size = (u32(rsrc, data) - address) % (1 << 64), u32(rsrc, data + 4)
            if offset > len(rsrc) or size > len(rsrc) - offset:
                continue
            found.append((kind, ident, rsrc[offset:offset + size]))
    return found


def read_identity(image):
    """A launcher's icon, icon group and version resources, as collect gives them."""
    return collect(image, _IDENTITY_TYPES)


def lay_out(image, resources, limit=None):
    """The image (a Windows program whose resource section ends it) with that
    section laid out anew: resources ((type, id, bytes), types in runs), then
    the image's own manifests; sizes set, not the checksum. None when the image
    has no resource section at its end; False when the resources' data passes
    limit (a launcher's length: resources that share their bytes in it would
    make a larger image, which cannot be its)."""
    section = _resource_section(image)
    if section is None:
        return None
    header, start, address, directories = section
    resources = list(resources) + collect(image, (MANIFEST,))
    types = sum(1 for i, resource in enumerate(resources) if i == 0 or resource[0] != resources[i - 1][0])
    count = len(resources)
    data = 16 + 24 * types + 48 * count
    size = 0
    for resource in resources:
        size = (size + 7) // 8 * 8 + len(resource[2])
        if limit is not None and size > limit:
            return False
    size += data
    optional = u32(image, 0x3C) + 24
    file_alignment, section_alignment = u32(image, optional + 36), u32(image, optional + 32)
    raw = (size + file_alignment - 1) // file_alignment * file_alignment if file_alignment else size
    rsrc = bytearray(raw)

    def put(at, value):
        rsrc[at:at + 4] = (value & 0xFFFFFFFF).to_bytes(4, "little")

    root, type_directory = 16, 16 + 8 * types
    language = type_directory + 16 * types + 8 * count
    entry = language + 24 * count
    id_entry = 0
    put(12, types << 16)
    for i, (kind, ident, blob) in enumerate(resources):
        if i == 0 or kind != resources[i - 1][0]:
            run = 1
            while i + run < count and resources[i + run][0] == kind:
                run += 1
            put(root, kind)
            put(root + 4, _DIRECTORY | type_directory)
            root += 8
            put(type_directory + 12, run << 16)
            id_entry = type_directory + 16
            type_directory = id_entry + 8 * run
        put(id_entry, ident)
        put(id_entry + 4, _DIRECTORY | language)
        id_entry += 8
        put(language + 12, 1 << 16)
        put(language + 16, _ENGLISH)
        put(language + 20, entry)
        language += 24
        data = (data + 7) // 8 * 8
        put(entry, address + data)
        put(entry + 4, len(blob))
        entry += 16
        rsrc[data:data + len(blob)] = blob
        data += len(blob)
    copy = bytearray(image[:start]) + rsrc
    old_raw = u32(copy, header + 16)
    copy[header + 8:header + 12] = size.to_bytes(4, "little")
    copy[header + 16:header + 20] = raw.to_bytes(4, "little")
    initialised = (u32(copy, optional + 8) + raw - old_raw) & 0xFFFFFFFF
    copy[optional + 8:optional + 12] = initialised.to_bytes(4, "little")
    end = address + size
    if section_alignment:
        end = (end + section_alignment - 1) // section_alignment * section_alignment
    copy[optional + 56:optional + 60] = (end & 0xFFFFFFFF).to_bytes(4, "little")
    copy[directories + 20:directories + 24] = (size & 0xFFFFFFFF).to_bytes(4, "little")
    return copy


def stamp_identity(image, text, gui, source, resources):
    """The launcher of template bytes image with a script as it stands in a
    block, and the identity's resources: (bytes, whether a certificate was
    taken out)."""
    data, signed = stamp_text(image, text, gui, source)
    if resources:
        laid_out = lay_out(data, resources)
        if laid_out is None:
            raise LaunchstampError("%s: no resource section ends it: no icon or version information can be written"
                                   % source, 22)
        if len(laid_out) > IMAGE_LIMIT:
            raise LaunchstampError("%s: the launcher would be larger than %d bytes" % (source, IMAGE_LIMIT),
                                   errno.EFBIG)
        finish_image(laid_out)
        data = bytes(laid_out)
    return data, signed
