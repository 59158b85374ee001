#!/usr/bin/env python3
"""Writes the PE checksum of a file into its header: its 16-bit words added with
every carry folded back in, the checksum field counted as zero, then the file's
length. (lld leaves the field 0; the GNU linker writes it.)

    pe-checksum.py FILE
"""
import sys

path = sys.argv[1]
with open(path, "rb") as f:
    data = bytearray(f.read())
field = int.from_bytes(data[0x3C:0x40], "little") + 24 + 64
data[field:field + 4] = bytes(4)
padded = data + b"\0" * (len(data) % 2)
total = 0
for at in range(0, len(padded), 2):
    total += padded[at] | padded[at + 1] << 8
    total = (total & 0xFFFF) + (total >> 16)
data[field:field + 4] = ((total + len(data)) & 0xFFFFFFFF).to_bytes(4, "little")
with open(path, "r+b") as f:
    f.write(data)
