#include "builder/pe.h"

#include <string.h>

#include "core/text.h"

unsigned littleEndian(const char* at, int bytes)
{
    unsigned value = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(&value, at, size_t(bytes));  // the field's bytes are the value's
#else
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(at[i]);
#endif
    return value;
}

void putLittleEndian(char* at, unsigned value)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    memcpy(at, &value, 4);
#else
    for (int i = 0; i < 4; ++i, value >>= 8) at[i] = char(value & 0xff);
#endif
}

PeFields peFields(const char* data, size_t length)
{
    // The DOS header points to "PE\0\0"; the optional header follows the 20-byte
    // file header: its magic tells PE32 from PE32+, the checksum is 64 bytes in,
    // the subsystem 68, the data directories 96 (PE32) or 112 (PE32+) with their
    // count 4 bytes before them; the certificate table is the fifth directory.
    PeFields fields;
    if (length < 0x40 || data[0] != 'M' || data[1] != 'Z') return fields;
    size_t header = littleEndian(data + 0x3c, 4);
    if (header > length || length - header < 4 + 20 + 70 || memcmp(data + header, "PE\0\0", 4) != 0) return fields;
    size_t optional = header + 24;
    unsigned magic = littleEndian(data + optional, 2);
    fields.checksum = optional + 64;
    fields.subsystem = optional + 68;
    size_t directories = optional + (magic == 0x20b ? 112 : 96);
    if ((magic == 0x10b || magic == 0x20b) && directories + 5 * 8 <= length &&
        littleEndian(data + directories - 4, 4) > 4)
        fields.security = directories + 4 * 8;
    return fields;
}

unsigned peChecksum(const char* data, size_t length, size_t checksumField)
{
    unsigned sum = 0;  // folded at every step: never past 17 bits
    for (size_t i = 0; i < length; i += 2) {
        if (i >= checksumField && i < checksumField + 4) continue;
        unsigned word = static_cast<unsigned char>(data[i]);
        if (i + 1 < length) word |= unsigned(static_cast<unsigned char>(data[i + 1])) << 8;
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return sum + unsigned(length);
}

bool finishImage(char* data, size_t* length)
{
    PeFields fields = peFields(data, *length);
    if (fields.checksum == kNotFound) return false;
    bool signed_ = false;
    if (fields.security != kNotFound) {
        size_t at = littleEndian(data + fields.security, 4), size = littleEndian(data + fields.security + 4, 4);
        signed_ = at != 0 || size != 0;
        // The table stands at the file's end, behind everything the loader maps.
        if (signed_ && at <= *length && size <= *length - at && at + size + 8 > *length) *length = at;
        memset(data + fields.security, 0, 8);
    }
    putLittleEndian(data + fields.checksum, peChecksum(data, *length, fields.checksum));
    return signed_;
}
