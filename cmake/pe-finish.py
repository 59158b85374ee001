#!/usr/bin/env python3
"""Finishes a Windows program file after the link:
- with --relocations (the ARM64 build, whose link makes no relocation table:
  its code needs no fixup), points the header's relocation entry at the empty
  table that platform/windows/relocations.S puts at the end of the first
  section, and gives its block the page it lies in, so that the system still
  moves the image to a random address;
- writes the PE checksum (lld writes none, and the GNU linker's would be
  stale): the file's 16-bit words added with every carry folded back in, the
  checksum field counted as zero, then the file's length.

    pe-finish.py [--relocations] FILE
"""
import struct
import sys

relocations = sys.argv[1] == "--relocations"
path = sys.argv[-1]
with open(path, "rb") as f:
    data = bytearray(f.read())
header = struct.unpack_from("<I", data, 0x3C)[0]
optional_size = struct.unpack_from("<H", data, header + 20)[0]
optional = header + 24
directories = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 96)

if relocations:
    entry = directories + 5 * 8
    if struct.unpack_from("<I", data, entry + 4)[0] != 0:
        sys.exit(f"{path}: the link made a relocation table")
    size, address, raw_size, raw = struct.unpack_from("<IIII", data, optional + optional_size + 8)
    table = address + size - 12
    at = raw + size - 12
    if size > raw_size or data[at:at + 12] != struct.pack("<IIHH", 0, 12, 0, 0):
        sys.exit(f"{path}: no empty relocation table ends the first section")
    struct.pack_into("<I", data, at, table & ~0xFFF)
    struct.pack_into("<II", data, entry, table, 12)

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
