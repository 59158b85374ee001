#include "builder/intake.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/message.h"

// A script saved as UTF-16 holds a NUL in every other byte of its ASCII text,
// often behind a byte-order mark; its first bytes tell.
static bool looksWide(const unsigned char* head, size_t length)
{
    if (length >= 2 && ((head[0] == 0xff && head[1] == 0xfe) || (head[0] == 0xfe && head[1] == 0xff))) return true;
    if (length < 4) return false;
    bool evenNul = true, oddNul = true;
    for (size_t i = 0; i + 1 < length; i += 2) {
        evenNul = evenNul && head[i] == 0 && head[i + 1] != 0;
        oddNul = oddNul && head[i + 1] == 0 && head[i] != 0;
    }
    return evenNul || oddNul;
}

// The bytes the test for UTF-16 looks at.
constexpr size_t kWideSample = 64;

int readAll(Input* input, size_t limit, ScriptText* script)
{
    *script = ScriptText{};
    // Room for what is kept, a block's worth at most, whatever the input's size.
    char* text = static_cast<char*>(malloc(limit + 1));
    if (!text) return ENOMEM;
    size_t kept = 0, offset = 0, mark = 0;
    char block[1024];
    for (long got; (got = input->read(input, block, sizeof block)) != 0;) {
        if (got < 0) {
            int error = errno ? errno : EIO;
            free(text);
            return error;
        }
        for (long i = 0; i < got; ++i, ++offset) {
            char c = block[i];
            if (c == '\0' && script->nulAt == kNotFound) script->nulAt = offset;
            if (kept < limit) text[kept++] = c;
            if (offset == 2 && kept == 3 && memcmp(text, "\xef\xbb\xbf", 3) == 0) {
                kept = 0;
                mark = 3;
            }
        }
        // A NUL already refuses the input: the rest is not read (it may be
        // endless), once enough is there to tell UTF-16.
        if (script->nulAt != kNotFound && kept >= (limit < kWideSample ? limit : kWideSample)) break;
    }
    text[kept] = '\0';
    script->text = text;
    script->length = offset - mark;
    script->wide = script->nulAt != kNotFound && looksWide(reinterpret_cast<unsigned char*>(text), kept < kWideSample ? kept : kWideSample);
    return 0;
}

// The room a program file is first read into: a launcher's size and more.
constexpr size_t kFirstRoom = size_t(64) << 10;

int readImage(Input* input, char** data, size_t* length, size_t limit)
{
    // A file of a launcher's size costs a block of that size; a larger one
    // moves once into room for the limit and a byte more (only what is read of
    // it is ever touched).
    size_t room = limit + 1 < kFirstRoom ? limit + 1 : kFirstRoom;
    char* buffer = static_cast<char*>(malloc(room));
    if (!buffer) return ENOMEM;
    size_t used = 0;
    for (;;) {
        if (used == room) {
            if (room > limit) break;  // a byte past the limit: the caller tells the file too large
            char* whole = static_cast<char*>(malloc(limit + 1));
            if (whole) memcpy(whole, buffer, used);
            free(buffer);
            if (!whole) return ENOMEM;
            buffer = whole;
            room = limit + 1;
        }
        long got = input->read(input, buffer + used, room - used);
        if (got == 0) break;
        if (got < 0) {
            int error = errno ? errno : EIO;
            free(buffer);
            return error;
        }
        used += size_t(got);
    }
    *data = buffer;
    *length = used;
    return 0;
}

int readFile(const char* name, char** data, size_t* length)
{
    Input file;
    int error = inputOpen(&file, name);
    if (error == 0) {
        error = readImage(&file, data, length);
        inputClose(&file);
    }
    if (error != 0) reportError(name[0] ? name : "''", error);  // an empty name, shown as such
    return error;
}
