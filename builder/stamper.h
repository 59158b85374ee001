#pragma once
#include <stddef.h>

#include "platform/platform.h"

// Copies input (the program file named programName) to outputName through a
// fixed window, writing script and its NUL over the start of every pristine
// block image on the way. Reports its own failures; the output appears only
// when complete, and only when the input held a block to write the script in.
int stampImage(Input* input, const char* programName, const char* outputName, const char* script, size_t length);
