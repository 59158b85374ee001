#pragma once
#include <stddef.h>

#include "platform/platform.h"

// Copies input (the program file named programName) to outputName through a
// fixed window, writing script and its NUL over the start of every pristine
// block image on the way. Reports its own failures; the output appears only
// when complete, and only when the input held a block to write the script in.
// gui: the copy is a Windows program that opens no console window (the input
// must be a Windows console program: 22 otherwise, nothing written).
int stampImage(Input* input, const char* programName, const char* outputName, const char* script, size_t length,
               bool gui = false);
