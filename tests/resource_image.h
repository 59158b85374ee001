// Small Windows images for the tests of the resource read-back: PE32+ headers
// and sections, the last (or the first) holding a resource section made of
// directories written entry by entry. Shared by tests/unit_test.cpp and
// fuzz/fuzz_identity.cpp.
#pragma once
#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

namespace resource_image {

constexpr unsigned kAddress = 0x2000;  // the resource section's virtual address
constexpr size_t kStart = 0x400;       // its raw data's offset

inline void put(std::string& out, size_t at, unsigned value, size_t bytes = 4)
{
    if (out.size() < at + bytes) out.resize(at + bytes);
    for (size_t i = 0; i < bytes; ++i, value >>= 8) out[at + i] = char(value & 0xff);
}

// A PE32+ image of two sections whose resource section, holding rsrc (raw
// size its length), is the last one, or the first when resourcesLast is false.
inline std::string image(const std::string& rsrc, bool resourcesLast = true)
{
    std::string out(kStart, '\0');
    out[0] = 'M';
    out[1] = 'Z';
    put(out, 0x3c, 0x40);
    memcpy(&out[0x40], "PE\0\0", 4);
    put(out, 0x44, 0x8664, 2);
    put(out, 0x46, 2, 2);        // sections
    put(out, 0x54, 0xf0, 2);     // the optional header's size
    size_t optional = 0x58;
    put(out, optional, 0x20b, 2);
    put(out, optional + 32, 0x1000);  // section alignment
    put(out, optional + 36, 0x200);   // file alignment
    put(out, optional + 56, kAddress + 0x1000);
    put(out, optional + 68, 3, 2);
    put(out, optional + 108, 16);     // data directories
    put(out, optional + 112 + 16, kAddress);
    put(out, optional + 112 + 20, unsigned(rsrc.size()));
    size_t sections = optional + 0xf0;
    // .text: 0x200 bytes at 0x200, address 0x1000.
    size_t text = resourcesLast ? sections : sections + 40, resources = resourcesLast ? sections + 40 : sections;
    memcpy(&out[text], ".text", 5);
    put(out, text + 8, 0x200);
    put(out, text + 12, 0x1000);
    put(out, text + 16, 0x200);
    put(out, text + 20, 0x200);
    memcpy(&out[resources], ".rsrc", 5);
    put(out, resources + 8, unsigned(rsrc.size()));
    put(out, resources + 12, kAddress);
    put(out, resources + 16, unsigned(rsrc.size()));
    put(out, resources + 20, unsigned(kStart));
    return out + rsrc;
}

// A directory at offset at of rsrc with count id entries (and named ones
// before them): its 16-byte header only.
inline void directory(std::string& rsrc, size_t at, unsigned ids, unsigned named = 0)
{
    put(rsrc, at + 12, named, 2);
    put(rsrc, at + 14, ids, 2);
}

inline void entry(std::string& rsrc, size_t at, unsigned id, unsigned offset, bool toDirectory)
{
    put(rsrc, at, id);
    put(rsrc, at + 4, offset | (toDirectory ? 0x80000000u : 0));
}

struct Blob {
    unsigned type, id;
    std::string data;
};

// A well-formed resource section of the resources (types in runs), each
// its own language directory and data entry, as a writer lays them out.
inline std::string section(const std::vector<Blob>& resources)
{
    std::vector<size_t> runs;
    for (size_t i = 0; i < resources.size(); ++i)
        if (i == 0 || resources[i].type != resources[i - 1].type) runs.push_back(i);
    size_t types = runs.size(), count = resources.size();
    std::string rsrc;
    directory(rsrc, 0, unsigned(types));
    size_t typeDirectory = 16 + 8 * types, language = typeDirectory + 16 * types + 8 * count;
    size_t data = language + 24 * count, blob = data + 16 * count;
    for (size_t r = 0; r < types; ++r) {
        size_t first = runs[r], end = r + 1 < types ? runs[r + 1] : count;
        entry(rsrc, 16 + 8 * r, resources[first].type, unsigned(typeDirectory), true);
        directory(rsrc, typeDirectory, unsigned(end - first));
        for (size_t i = first; i < end; ++i) {
            entry(rsrc, typeDirectory + 16 + 8 * (i - first), resources[i].id, unsigned(language + 24 * i), true);
            directory(rsrc, language + 24 * i, 1);
            entry(rsrc, language + 24 * i + 16, 0x409, unsigned(data + 16 * i), false);
        }
        typeDirectory += 16 + 8 * (end - first);
    }
    for (size_t i = 0; i < count; ++i) {
        blob = (blob + 7) / 8 * 8;
        put(rsrc, data + 16 * i, unsigned(kAddress + blob));
        put(rsrc, data + 16 * i + 4, unsigned(resources[i].data.size()));
        rsrc.resize(blob);
        rsrc += resources[i].data;
        blob += resources[i].data.size();
    }
    return rsrc;
}

}  // namespace resource_image
