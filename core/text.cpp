#include "core/text.h"

#include <stdlib.h>
#include <string.h>

size_t findBytes(const char* data, size_t length, const char* pattern, size_t patternLength)
{
    if (patternLength == 0) return 0;
    if (patternLength > length) return kNotFound;
    // Plain search: every start position in order, compared byte by byte up to
    // the first difference. The comparison starts at the pattern's first byte
    // that is neither NUL nor 0xFF, the two commonest bytes of an executable, so
    // that memchr can pass over the positions where that byte differs; the
    // block's image begins with a NUL.
    size_t anchor = 0;
    while (anchor + 1 < patternLength && (pattern[anchor] == '\0' || pattern[anchor] == '\xff')) ++anchor;
    const char* first = data + anchor;
    const char* last = data + (length - patternLength) + anchor;
    for (const char* at = first; at <= last; ++at) {
        at = static_cast<const char*>(memchr(at, pattern[anchor], size_t(last - at) + 1));
        if (!at) return kNotFound;
        const char* start = at - anchor;
        size_t same = 0;
        while (same < patternLength && start[same] == pattern[same]) ++same;
        if (same == patternLength) return size_t(start - data);
    }
    return kNotFound;
}

const char* textFor(const char* packed, int code)
{
    for (; *packed; packed += strlen(packed) + 1)
        if (static_cast<unsigned char>(*packed) == code) return packed + 1;
    return nullptr;
}

static const char kLauncherDir[] = "<launcherDir>";
constexpr size_t kTokenLength = sizeof kLauncherDir - 1;

bool launcherDirAt(const char* at)
{
    for (size_t i = 0; i < kTokenLength; ++i)
        if (asciiLower(at[i]) != asciiLower(kLauncherDir[i])) return false;
    return true;
}

char* replaceLauncherDir(const char* text, bool anywhere, const char* (*value)())
{
    size_t count = 0, length = strlen(text);
    for (const char* at = text; *at && (anywhere || at == text); ++at) count += launcherDirAt(at);
    const char* directory = count ? value() : nullptr;
    if (!directory) return nullptr;
    size_t directoryLength = strlen(directory);
    char* expanded = static_cast<char*>(malloc(length + count * directoryLength + 1));
    if (!expanded) return nullptr;
    char* out = expanded;
    for (const char* at = text; *at;) {
        if (count && launcherDirAt(at)) {
            --count;
            memcpy(out, directory, directoryLength);
            out += directoryLength;
            at += kTokenLength;
        } else {
            *out++ = *at++;
        }
    }
    *out = '\0';
    return expanded;
}
