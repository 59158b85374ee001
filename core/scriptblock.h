#pragma once
#include <stddef.h>

// The launcher's whole configuration lives in this block of initialised data.
// Byte 0 NUL: the program is a builder. Anything else: it is a launcher and the
// block holds its script, NUL-terminated.
constexpr size_t kBlockSize = 4288;
constexpr size_t kMaxScript = kBlockSize - 1;       // the script's NUL must fit too
constexpr size_t kWindowSize = 2 * kBlockSize - 1;  // every 4288-byte stretch fits once

extern char scriptBlock[kBlockSize];
