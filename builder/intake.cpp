#include "builder/intake.h"

#include <errno.h>
#include <stdlib.h>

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

char* readAll(Input* input)
{
    size_t capacity = 1024;
    size_t used = 0;
    char* text = static_cast<char*>(malloc(capacity));
    if (!text) {
        errno = ENOMEM;
        return nullptr;
    }
    char block[512];
    size_t at = 0, held = 0;
    for (;;) {
        // One line at a time into the room left (a line read, as fgets does it):
        // it ends after a newline or when the room is full, and a NUL hides the
        // rest of it.
        size_t room = capacity - used - 1;
        bool hidden = false;
        for (size_t taken = 0; taken < room; ++taken) {
            if (at == held) {
                long got = input->read(input, block, sizeof block);
                if (got <= 0) {
                    if (got == 0) {
                        text[used] = '\0';
                        return text;
                    }
                    int error = errno ? errno : EIO;
                    free(text);
                    errno = error;
                    return nullptr;
                }
                at = 0;
                held = size_t(got);
            }
            char c = block[at++];
            if (c == '\0') hidden = true;
            if (!hidden) text[used++] = c;
            if (c == '\n') break;
        }
        if (used + 1 >= capacity && !(text = doubleBuffer(text, &capacity))) return nullptr;
    }
}
