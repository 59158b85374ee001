#pragma once
// Inputs for tests, fuzzers and benchmarks: over a C stream, or one that fails.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include "platform/platform.h"

inline long readStream(Input* input, char* buffer, size_t size)
{
    FILE* stream = reinterpret_cast<FILE*>(input->handle);
    size_t got = fread(buffer, 1, size, stream);
    if (got == 0 && ferror(stream)) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    return long(got);
}

inline Input streamInput(FILE* stream) { return Input{readStream, reinterpret_cast<intptr_t>(stream)}; }

inline long readFailing(Input*, char*, size_t)
{
    errno = EIO;
    return -1;
}

inline Input failingInput() { return Input{readFailing, 0}; }
