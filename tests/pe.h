#pragma once
// Just enough of the PE format to check what a Windows build imports and how it
// is marked.
#include <stdint.h>

#include <string>
#include <vector>

struct PeSection {
    std::string name;
    uint32_t virtualSize = 0, virtualAddress = 0, rawSize = 0, rawOffset = 0;
    uint32_t characteristics = 0;  // 0x20000000 executable, 0x80000000 writable
};

struct PeInfo {
    bool valid = false;
    uint16_t machine = 0;        // 0x14c i386, 0x8664 x86-64
    uint16_t magic = 0;          // 0x10b PE32, 0x20b PE32+
    uint16_t characteristics = 0;     // 0x1: relocations stripped
    uint16_t dllCharacteristics = 0;
    uint32_t relocationSize = 0;      // the base relocation directory's
    uint32_t resourceAddress = 0, resourceSize = 0;  // the resource directory's entry
    size_t checksumOffset = 0;        // where the checksum stands in the file
    uint32_t checksum = 0;            // as stored
    uint16_t subsystem = 0;           // 2 windows of its own, 3 console
    uint32_t certificateOffset = 0, certificateSize = 0;  // the certificate table's directory entry
    std::vector<PeSection> sections;
    std::vector<std::string> imports;  // DLL names as written
};

PeInfo readPe(const std::string& file);

// The checksum the loader expects of a file, computed here on its own: the
// file's 16-bit words summed with their carries folded in, the stored checksum
// counted as zero, plus the file's length.
uint32_t expectedChecksum(const std::string& file, size_t checksumOffset);
