#include "builder/pe.h"

#include <string.h>

#include "core/text.h"

unsigned littleEndian(const char* at, int bytes)
{
    unsigned value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(at[i]);
    return value;
}

size_t subsystemField(const char* data, size_t held)
{
    // The DOS header points to "PE\0\0"; the subsystem is 68 bytes into the
    // optional header that follows the 20-byte file header.
    if (held < 0x40 || data[0] != 'M' || data[1] != 'Z') return kNotFound;
    size_t header = littleEndian(data + 0x3c, 4);
    if (header > held || held - header < 4 + 20 + 68 + 2 || memcmp(data + header, "PE\0\0", 4) != 0) return kNotFound;
    return header + 4 + 20 + 68;
}
