/*
 * Parses a PE image held in a string into a PeInfo, and recomputes its checksum. The DOS header's
 * pointer at 0x3c leads to the COFF header. From there the optional header, its data directories
 * and the section table are read. Imports are found by mapping RVAs through the parsed sections,
 * so sections must be filled before imports are read. valid is set only when parsing reaches the
 * end.
 */
#include "pe.h"

#include <string.h>

namespace {

// Reads a little-endian field of up to 4 bytes. It gives 0 when the field would run past the data,
// so a truncated header reads as zeros. For example, bytes 4c 01 with bytes=2 give 0x14c.
uint32_t get(const std::string& data, size_t at, size_t bytes)
{
    if (at + bytes > data.size()) return 0;
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint32_t(uint8_t(data[at + i])) << (8 * i);
    return value;
}

// Uses the first section whose raw extent holds the RVA: rva 0x2010 in a section at 0x2000 with
// raw offset 0x400 gives 0x410. An RVA in no section gives npos.
size_t fileOffset(const PeInfo& pe, uint32_t rva)
{
    for (const auto& section : pe.sections)
        if (rva >= section.virtualAddress && rva < section.virtualAddress + section.rawSize)
            return section.rawOffset + (rva - section.virtualAddress);
    return std::string::npos;
}

}  // namespace

PeInfo readPe(const std::string& data)
{
    PeInfo pe;
    if (data.size() < 64 || data.compare(0, 2, "MZ") != 0) return pe;
    size_t header = get(data, 0x3c, 4);
    if (data.compare(header, 4, std::string("PE\0\0", 4)) != 0) return pe;
    size_t coff = header + 4;
    pe.machine = uint16_t(get(data, coff, 2));
    size_t sectionCount = get(data, coff + 2, 2);
    size_t optionalSize = get(data, coff + 16, 2);
    pe.characteristics = uint16_t(get(data, coff + 18, 2));
    size_t optional = coff + 20;
    pe.magic = uint16_t(get(data, optional, 2));
    pe.dllCharacteristics = uint16_t(get(data, optional + 70, 2));
    // Data directories begin 112 bytes into a PE32+ optional header and 96 into a PE32 one. Each
    // entry is 8 bytes, address then size: 1 import, 2 resource, 4 certificate, 5 base relocation.
    size_t directories = optional + (pe.magic == 0x20b ? 112 : 96);
    uint32_t importRva = get(data, directories + 8, 4);
    pe.relocationSize = get(data, directories + 5 * 8 + 4, 4);
    pe.resourceAddress = get(data, directories + 2 * 8, 4);
    pe.resourceSize = get(data, directories + 2 * 8 + 4, 4);
    pe.checksumOffset = optional + 64;
    pe.checksum = get(data, optional + 64, 4);
    pe.subsystem = uint16_t(get(data, optional + 68, 2));
    pe.certificateOffset = get(data, directories + 4 * 8, 4);
    pe.certificateSize = get(data, directories + 4 * 8 + 4, 4);

    // The section table follows the optional header at its declared size, with each header 40
    // bytes long.
    size_t table = optional + optionalSize;
    for (size_t i = 0; i < sectionCount; ++i) {
        size_t at = table + 40 * i;
        PeSection section;
        section.name = std::string(data.c_str() + at, strnlen(data.c_str() + at, 8));
        section.virtualSize = get(data, at + 8, 4);
        section.virtualAddress = get(data, at + 12, 4);
        section.rawSize = get(data, at + 16, 4);
        section.rawOffset = get(data, at + 20, 4);
        section.characteristics = get(data, at + 36, 4);
        pe.sections.push_back(section);
    }
    size_t descriptor = fileOffset(pe, importRva);
    // Import descriptors are 20 bytes each, and a zero name RVA ends the list. A name outside
    // every section returns early, leaving valid false.
    for (; descriptor != std::string::npos && descriptor + 20 <= data.size(); descriptor += 20) {
        uint32_t nameRva = get(data, descriptor + 12, 4);
        if (nameRva == 0) break;
        size_t name = fileOffset(pe, nameRva);
        if (name == std::string::npos) return pe;
        pe.imports.push_back(data.c_str() + name);
    }
    pe.valid = true;
    return pe;
}

uint32_t expectedChecksum(const std::string& file, size_t checksumOffset)
{
    std::string data = file;
    data.replace(checksumOffset, 4, 4, '\0');
    if (data.size() % 2) data += '\0';
    uint64_t sum = 0;
    for (size_t i = 0; i < data.size(); i += 2) sum += get(data, i, 2);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint32_t(sum) + uint32_t(file.size());
}
