#pragma once
#include <stddef.h>

constexpr size_t kNotFound = static_cast<size_t>(-1);

// First position p with p + patternLength <= length where pattern stands in data.
size_t findBytes(const char* data, size_t length, const char* pattern, size_t patternLength);

// text with every "<launcherDir>" in it (any letter case), or with anywhere
// false only one at its very start, replaced by what value() gives; value is
// asked only when the token stands there. On the heap; none when nothing was
// replaced (or memory ran out).
char* replaceLauncherDir(const char* text, bool anywhere, const char* (*value)());

// Whether "<launcherDir>" (any letter case) starts at at.
bool launcherDirAt(const char* at);

// ASCII letters compare without regard to case, every other byte exactly.
inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Byte for byte.
inline bool sameText(const char* a, const char* b)
{
    for (; *a == *b; ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

inline bool sameWord(const char* a, const char* b)
{
    for (; asciiLower(*a) == asciiLower(*b); ++a, ++b)
        if (*a == '\0') return true;
    return false;
}

// How an environment entry "NAME=value" matches name[0..length): 2 by its exact
// spelling, 1 when the two differ only in ASCII case, 0 not at all.
inline int entryMatch(const char* entry, const char* name, size_t length)
{
    int match = 2;
    for (size_t i = 0; i < length; ++i, ++entry) {
        if (*entry == name[i]) continue;
        if (*entry == '=' || asciiLower(*entry) != asciiLower(name[i])) return 0;
        match = 1;
    }
    return *entry == '=' ? match : 0;
}

// A text for each of a few codes (error numbers, from 1 to 255), packed when
// the program is compiled into one array of bytes: a code, its text, a NUL,
// and so on, a NUL code at the end. The image holds no table of pointers.
struct CodeText {
    int code;
    const char* text;
};

template <size_t Size>
struct PackedTexts {
    char bytes[Size];
};

template <size_t Count>
constexpr size_t packedSize(const CodeText (&table)[Count])
{
    size_t size = 1;
    for (const CodeText& entry : table)
        for (const char* at = entry.text; size += 1, *at; ++at) {
        }
    return size + Count;
}

template <size_t Size, size_t Count>
constexpr PackedTexts<Size> packTexts(const CodeText (&table)[Count])
{
    PackedTexts<Size> packed{};
    size_t at = 0;
    for (const CodeText& entry : table) {
        packed.bytes[at++] = char(entry.code);
        for (const char* text = entry.text; *text;) packed.bytes[at++] = *text++;
        packed.bytes[at++] = '\0';
    }
    return packed;
}

// The text for code in packed texts, or none.
const char* textFor(const char* packed, int code);
