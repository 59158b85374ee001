#!/usr/bin/env python3
"""Finishes a Windows program file after the link:
- points the header's resource entry at the resource directory that
  platform/windows/resources.S puts among the constants (no linker does it for a
  directory outside a section of its own);
- where the link made no relocation table (64-bit code needs no fixup), points
  the header's relocation entry at the empty one that stands right before the
  resource directory, so that the system still moves the image to a random
  address;
- writes the PE checksum: the file's 16-bit words added with every carry folded
  back in, the checksum field counted as zero, then the file's length.

    pe-finish.py FILE
"""
import struct
import sys

path = sys.argv[1]
with open(path, "rb") as f:
    data = bytearray(f.read())
header = struct.unpack_from("<I", data, 0x3C)[0]
count, optional_size = struct.unpack_from("<H12xH", data, header + 6)
optional = header + 24
directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 96)

# The directory's root: no flags, one entry by id, for type 24 (manifest),
# pointing at a subdirectory.
root = bytes(12) + struct.pack("<HH", 0, 1) + struct.pack("<I", 24)
found = [at for at in range(0, len(data) - 24, 4) if data[at:at + 20] == root
         and data[at + 20:at + 24] == struct.pack("<I", 0x80000018)]
if len(found) != 1:
    sys.exit(f"{path}: {len(found)} resource directories found, not 1")
offset = found[0]
sections = optional + optional_size
for index in range(count):
    size, address, raw_size, raw = struct.unpack_from("<IIII", data, sections + 40 * index + 8)
    if raw <= offset < raw + raw_size:
        start = address + offset - raw
        break
else:
    sys.exit(f"{path}: the resource directory lies in no section")
text_address, text_size = struct.unpack_from("<II", data, offset + 72)
struct.pack_into("<II", data, directories + 2 * 8, start, text_address + text_size - start)

table = offset - 12
if struct.unpack_from("<I", data, directories + 5 * 8 + 4)[0] == 0:
    if data[table + 4:table + 12] != struct.pack("<IHH", 12, 0, 0):
        sys.exit(f"{path}: no empty relocation table before the resource directory")
    struct.pack_into("<I", data, table, (start - 12) & ~0xFFF)
    struct.pack_into("<II", data, directories + 5 * 8, start - 12, 12)

field = optional + 64
data[field:field + 4] = bytes(4)
padded = data + b"\0" * (len(data) % 2)
total = 0
for at in range(0, len(padded), 2):
    total += padded[at] | padded[at + 1] << 8
    total = (total & 0xFFFF) + (total >> 16)
data[field:field + 4] = ((total + len(data)) & 0xFFFFFFFF).to_bytes(4, "little")
with open(path, "r+b") as f:
    f.write(data)
