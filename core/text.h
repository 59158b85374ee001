#pragma once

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
