#include "builder/intake.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

char* doubleBuffer(char* buffer, size_t* capacity)
{
    char* grown = static_cast<char*>(realloc(buffer, *capacity * 2));
    if (!grown) {
        free(buffer);
        errno = ENOMEM;
        return nullptr;
    }
    *capacity *= 2;
    return grown;
}

char* readAll(FILE* stream)
{
    size_t capacity = 1024;
    size_t used = 0;
    char* text = static_cast<char*>(malloc(capacity));
    if (!text) return nullptr;
    text[0] = '\0';

    for (;;) {
        size_t room = capacity - used;
        // fgets takes an int; a huge buffer is filled a slice at a time.
        int ask = room > INT_MAX ? INT_MAX : int(room);
        if (!fgets(text + used, ask, stream)) break;
        // A NUL inside a line hides the rest of that read: it is overwritten next.
        used += strlen(text + used);
        if (used + 1 >= capacity && !(text = doubleBuffer(text, &capacity))) return nullptr;
    }
    if (feof(stream) && !ferror(stream)) return text;
    int error = errno ? errno : EIO;
    free(text);
    errno = error;
    return nullptr;
}
