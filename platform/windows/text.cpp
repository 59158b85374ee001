// Windows: the UTF-16 boundary.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "platform/platform.h"
#include "platform/windows/internal.h"

// Texts inside the program are UTF-8; the system's are UTF-16. The routines
// below convert at every call that takes or gives a text, and nowhere else. An
// unpaired surrogate, which names and environments on Windows may hold, travels
// as its own three bytes (as in WTF-8), so that every text comes back as it was.

// One character of UTF-8 at p: its length, and its code point in *code; 0 for a
// byte that starts no character (a stray or cut sequence, an overlong form).
static int decodeOne(const unsigned char* p, const unsigned char* end, unsigned* code)
{
    static LS_SPARE_DATA unsigned kLeast[] = {0, 0x80, 0x800, 0x10000};
    unsigned c = *p;
    int more = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    if (more < 0 || end - p <= more) return 0;
    *code = more == 0 ? c : c & (0x3f >> more);
    for (int i = 1; i <= more; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        *code = *code << 6 | (p[i] & 0x3f);
    }
    return *code < kLeast[more] || *code > 0x10ffff ? 0 : more + 1;
}

// Whether length bytes of text are UTF-8 (surrogates, which UTF-8 never holds, not).
bool isUtf8(const char* text, size_t length)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    for (unsigned code; p < end;) {
        int taken = decodeOne(p, end, &code);
        if (taken == 0 || (code >= 0xd800 && code <= 0xdfff)) return false;
        p += taken;
    }
    return true;
}

// The UTF-16 form of length bytes of text (to its NUL when length is -1),
// NUL-terminated, on the heap; *units (when asked for) its length. None when
// memory runs out. A byte that starts no character becomes U+FFFD.
wchar_t* toWide(const char* text, size_t length, size_t* units)
{
    if (length == size_t(-1)) length = strlen(text);
    wchar_t* wide = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (!wide) return nullptr;
    size_t out = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + length;
    for (unsigned code; p < end;) {
        int taken = decodeOne(p, end, &code);
        if (taken == 0) {
            code = 0xfffd;
            taken = 1;
        }
        p += taken;
        if (code >= 0x10000) {
            wide[out++] = wchar_t(0xd800 + ((code - 0x10000) >> 10));
            code = 0xdc00 + ((code - 0x10000) & 0x3ff);
        }
        wide[out++] = wchar_t(code);
    }
    wide[out] = 0;
    if (units) *units = out;
    return wide;
}

// A file's name as the system's file calls take it. One of 248 units or more
// (a folder's limit; a file's is 260) is made absolute with the "\\?\" prefix,
// with which Windows takes names up to 32,767 units whatever the machine's
// long-path setting; a share's name (\\server\share) and one with a prefix
// stay as they are. None when memory runs out.
wchar_t* widePath(const char* name)
{
    const DWORD size = 32768;
    size_t units = 0;
    wchar_t* wide = toWide(name, size_t(-1), &units);
    if (!wide || units < 248 || (wide[0] == '\\' && wide[1] == '\\')) return wide;
    wchar_t* full = static_cast<wchar_t*>(malloc((size + 4) * sizeof(wchar_t)));
    DWORD length = full ? GetFullPathNameW(wide, size, full + 4, nullptr) : 0;
    if (length == 0 || length >= size) {  // the name as it stands, for the call to refuse
        free(full);
        return wide;
    }
    free(wide);
    memcpy(full, L"\\\\?\\", 4 * sizeof(wchar_t));
    return full;
}

// The UTF-8 form of length units of wide text (to its NUL when length is -1),
// NUL-terminated, on the heap; *bytes (when asked for) its length. None when
// memory runs out.
char* toUtf8(const wchar_t* wide, size_t length, size_t* bytes)
{
    if (length == size_t(-1))
        for (length = 0; wide[length]; ++length) {
        }
    char* text = static_cast<char*>(malloc(3 * length + 1));
    if (!text) return nullptr;
    unsigned char* out = reinterpret_cast<unsigned char*>(text);
    for (size_t i = 0; i < length; ++i) {
        unsigned code = wide[i];
        if (code >= 0xd800 && code < 0xdc00 && i + 1 < length && wide[i + 1] >= 0xdc00 && wide[i + 1] < 0xe000)
            code = 0x10000 + ((code - 0xd800) << 10) + (wide[++i] - 0xdc00);
        if (code < 0x80) {
            *out++ = static_cast<unsigned char>(code);
            continue;
        }
        // A lead byte (0xc0, 0xe0, 0xf0 for 1, 2, 3 bytes after it), then six
        // bits a byte, the highest first.
        int more = code < 0x800 ? 1 : code < 0x10000 ? 2 : 3;
        *out++ = static_cast<unsigned char>((0xff00 >> (more + 1)) | code >> (6 * more));
        while (more-- > 0) *out++ = static_cast<unsigned char>(0x80 | (code >> (6 * more) & 0x3f));
    }
    *out = '\0';
    if (bytes) *bytes = size_t(out - reinterpret_cast<unsigned char*>(text));
    return text;
}

// Text in the ANSI code page (scripts written for the first builders are) as
// UTF-8, on the heap; none when memory runs out.
char* ansiToUtf8(const char* text, size_t length, size_t* bytes)
{
    wchar_t* wide = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    int units = wide ? MultiByteToWideChar(CP_ACP, 0, text, int(length), wide, int(length) + 1) : 0;
    char* utf8 = units > 0 || length == 0 ? toUtf8(wide, size_t(units), bytes) : nullptr;
    free(wide);
    return utf8;
}

char* launcherScript(char* block)
{
    size_t length = strlen(block);
    if (isUtf8(block, length)) return block;
    char* decoded = ansiToUtf8(block, length, nullptr);
    return decoded ? decoded : block;
}

