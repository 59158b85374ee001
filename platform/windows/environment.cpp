// Windows: the environment.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "core/text.h"
#include "platform/platform.h"
#include "platform/windows/internal.h"

// The environment. Lookups read a copy of the process's environment block,
// taken when first needed and dropped at every update, so a value found stays
// valid until the environment changes. Names compare without regard to case,
// as Windows does; where an inherited block holds one name in two spellings
// (PATH and Path), the first entry is the variable a lookup finds, as
// GetEnvironmentVariableW finds it, and an update leaves one entry of the name,
// in the first's spelling (unsetEnv none).
static char* environmentCopy = nullptr;

// The process's environment block, in UTF-8.
static char* environmentBlock()
{
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return nullptr;
    size_t units = 0;
    while (block[units] || block[units + 1]) ++units;
    char* copy = toUtf8(block, units + 2);
    FreeEnvironmentStringsW(block);
    return copy;
}

// Whether the entry's name is name as Windows compares names: ignoring case in
// Unicode, letter by letter (ÄPFEL is äpfel).
static bool sameName(const char* entry, const wchar_t* name)
{
    const char* equals = strchr(entry + 1, '=');  // a name may start with "=" (=C:)
    wchar_t* own = equals ? toWide(entry, size_t(equals - entry)) : nullptr;
    bool same = own && CompareStringOrdinal(own, -1, name, -1, TRUE) == CSTR_EQUAL;
    free(own);
    return same;
}

static char* findEntry(const char* name, size_t length)
{
    if (!environmentCopy) environmentCopy = environmentBlock();
    // A name beyond ASCII is compared by the system's rule as well.
    unsigned bits = 0;
    for (size_t i = 0; i < length; ++i) bits |= static_cast<unsigned char>(name[i]);
    wchar_t* wide = bits >= 0x80 ? toWide(name, length) : nullptr;
    char* found = nullptr;
    for (char* entry = environmentCopy; entry && *entry; entry += strlen(entry) + 1) {
        if (entryMatch(entry, name, length) || (wide && sameName(entry, wide))) {
            found = entry;
            break;
        }
    }
    free(wide);
    return found;
}

const char* envLookup(const char* name)
{
    size_t length = strlen(name);
    if (length == 0 || memchr(name, '=', length)) return nullptr;
    char* entry = findEntry(name, length);
    return entry ? entry + length + 1 : nullptr;
}

int envUpdate(char* text)
{
    char* equals = strchr(text, '=');
    if (!equals || equals == text) return -1;
    // Keep the spelling of the variable a lookup finds: "path=..." updates PATH.
    size_t length = size_t(equals - text);
    if (const char* entry = findEntry(text, length)) memcpy(text, entry, length);
    bool removal = equals[1] == '\0';
    wchar_t* name = toWide(text, length);
    wchar_t* value = removal ? nullptr : toWide(equals + 1);
    bool done = name && (removal || value);
    // Every entry of the name goes (the system removes the first at each call),
    // then the value is set once, in the first's spelling: one variable, as on
    // POSIX. A bound, should the system keep an entry this finds.
    for (int left = 64; done && left > 0 && findEntry(text, length); --left) {
        done = SetEnvironmentVariableW(name, nullptr);
        free(environmentCopy);
        environmentCopy = nullptr;
    }
    if (done && !removal) done = SetEnvironmentVariableW(name, value);
    free(name);
    free(value);
    if (!done) return -1;
    free(environmentCopy);
    environmentCopy = nullptr;
    free(text);  // the system keeps a copy of its own
    return 0;
}

