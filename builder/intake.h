#pragma once
#include <stddef.h>

#include "core/text.h"
#include "platform/platform.h"

// A launch script as the builder read it from standard input.
struct ScriptText {
    char* text = nullptr;      // its first characters, up to the limit, NUL-terminated; the caller frees it
    size_t length = 0;         // the whole script's length, however much of it was kept
    size_t nulAt = kNotFound;  // the input offset of its first NUL byte
    bool wide = false;         // it looks like UTF-16 text
};

// Reads input to its end, keeping at most limit characters and counting the
// rest, so that memory stays bounded whatever the input. A UTF-8 byte-order
// mark at the start is not part of the script. 0, or an error number after a
// read error or when memory runs out.
int readAll(Input* input, size_t limit, ScriptText* script);

// A launchstamp program of any build, and so any launcher, is a few dozen
// kilobytes; a program file is read whole, and one larger than this is none.
constexpr size_t kImageLimit = size_t(4) << 20;

// Reads input whole, or up to limit and one byte more, into *data (on the
// heap; the caller frees it) and its length into *length. 0, or an error number.
int readImage(Input* input, char** data, size_t* length, size_t limit = kImageLimit);

// The same for the file of that name, opened and closed here; a failure is
// reported on standard error by the file's name.
int readFile(const char* name, char** data, size_t* length);
