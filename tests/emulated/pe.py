"""Just enough of the PE format to load a console program into the emulator:
headers, sections, base relocations and the import table."""
import struct

MACHINE_I386 = 0x14C
MACHINE_AMD64 = 0x8664
MACHINE_ARM64 = 0xAA64

SCN_EXECUTE = 0x20000000
SCN_READ = 0x40000000
SCN_WRITE = 0x80000000


class PeError(Exception):
    pass


class Section:
    def __init__(self, name, virtual_size, rva, raw_size, raw_offset, characteristics):
        self.name = name
        self.virtual_size = virtual_size
        self.rva = rva
        self.raw_size = raw_size
        self.raw_offset = raw_offset
        self.characteristics = characteristics


class Image:
    """A parsed PE file: what the loader needs of it."""

    def __init__(self, data):
        if len(data) < 64 or data[:2] != b"MZ":
            raise PeError("not an MZ executable")
        header = struct.unpack_from("<I", data, 0x3C)[0]
        if data[header:header + 4] != b"PE\0\0":
            raise PeError("no PE header")
        coff = header + 4
        (self.machine, count, _, _, _, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        self.magic = struct.unpack_from("<H", data, opt)[0]
        if self.magic not in (0x10B, 0x20B):
            raise PeError("unknown optional header 0x%x" % self.magic)
        self.wide = self.magic == 0x20B
        self.entry_rva = struct.unpack_from("<I", data, opt + 16)[0]
        if self.wide:
            self.image_base = struct.unpack_from("<Q", data, opt + 24)[0]
        else:
            self.image_base = struct.unpack_from("<I", data, opt + 28)[0]
        self.section_alignment = struct.unpack_from("<I", data, opt + 32)[0]
        self.size_of_image = struct.unpack_from("<I", data, opt + 56)[0]
        self.size_of_headers = struct.unpack_from("<I", data, opt + 60)[0]
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, opt + 68)
        directories = opt + (112 if self.wide else 96)
        count_at = opt + (108 if self.wide else 92)
        directory_count = struct.unpack_from("<I", data, count_at)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(min(directory_count, 16))]
        self.sections = []
        table = opt + optional_size
        for i in range(count):
            at = table + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
            vsize, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            characteristics = struct.unpack_from("<I", data, at + 36)[0]
            self.sections.append(Section(name, vsize, rva, raw_size, raw_offset, characteristics))
        self.data = data

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def manifest(self):
        """The text of the manifest among the resources (type 24, id 1), or None."""
        rva, size = self.directory(2)
        if not size:
            return None

        def first(directory, wanted):
            named, ids = struct.unpack_from("<HH", self.read_rva(rva + directory + 12, 4))
            for i in range(named + ids):
                key, offset = struct.unpack_from("<II", self.read_rva(rva + directory + 16 + 8 * i, 8))
                if wanted is None or key == wanted:
                    return offset & 0x7FFFFFFF
            return None

        by_id = first(0, 24)
        by_language = first(by_id, 1) if by_id is not None else None
        entry = first(by_language, None) if by_language is not None else None
        if entry is None:
            return None
        text_rva, text_size = struct.unpack_from("<II", self.read_rva(rva + entry, 8))
        return self.read_rva(text_rva, text_size)

    def relocations(self):
        """(rva, type) of every base relocation."""
        rva, size = self.directory(5)
        result = []
        end = rva + size
        while rva < end:
            page, block = struct.unpack_from("<II", self.read_rva(rva, 8))
            if block < 8:
                raise PeError("relocation block of %d bytes" % block)
            entries = self.read_rva(rva + 8, block - 8)
            for (entry,) in struct.iter_unpack("<H", entries):
                kind, offset = entry >> 12, entry & 0xFFF
                if kind != 0:
                    result.append((page + offset, kind))
            rva += block
        return result

    def imports(self):
        """[(dll, name, iat_rva)] in the order of the import table."""
        rva, _ = self.directory(1)
        result = []
        thunk_size = 8 if self.wide else 4
        ordinal_flag = 1 << (63 if self.wide else 31)
        while rva:
            lookup, _, _, name_rva, iat = struct.unpack("<IIIII", self.read_rva(rva, 20))
            if name_rva == 0:
                break
            dll = self.string_at(name_rva)
            table = lookup or iat
            i = 0
            while True:
                raw = self.read_rva(table + i * thunk_size, thunk_size)
                value = int.from_bytes(raw, "little")
                if value == 0:
                    break
                if value & ordinal_flag:
                    raise PeError("%s imports by ordinal %d" % (dll, value & 0xFFFF))
                result.append((dll, self.string_at(value + 2), iat + i * thunk_size))
                i += 1
            rva += 20
        return result

    def offset_of(self, rva):
        if rva < self.size_of_headers:
            return rva
        for s in self.sections:
            if s.rva <= rva < s.rva + max(s.raw_size, s.virtual_size):
                if rva - s.rva >= s.raw_size:
                    return None  # zero-filled, not in the file
                return s.raw_offset + rva - s.rva
        raise PeError("rva 0x%x outside every section" % rva)

    def read_rva(self, rva, size):
        at = self.offset_of(rva)
        if at is not None and self.offset_of(rva + size - 1) == at + size - 1:
            return self.data[at:at + size]
        out = bytearray()
        while len(out) < size:
            at = self.offset_of(rva + len(out))
            out += b"\0" if at is None else self.data[at:at + 1]
        return bytes(out)

    def string_at(self, rva):
        out = bytearray()
        while True:
            c = self.read_rva(rva + len(out), 1)
            if c == b"\0":
                return out.decode("latin-1")
            out += c
