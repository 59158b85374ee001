#pragma once
#include <stddef.h>

#include "platform/platform.h"

constexpr size_t kNotFound = static_cast<size_t>(-1);

// First position p with p + patternLength <= length where pattern stands in data.
size_t findBytes(const char* data, size_t length, const char* pattern, size_t patternLength);

// Copies input to outputName through a fixed window, writing script and its NUL
// over the start of every pristine block image on the way. Reports its own
// failures; the output appears only when complete.
int stampImage(Input* input, const char* programName, const char* outputName, const char* script, size_t length);

int builderRun(int argc, char** argv);
