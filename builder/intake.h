#pragma once
#include <stddef.h>

#include "platform/platform.h"

// Reads input to its end into one NUL-terminated heap text, owned by the caller.
// Returns none after a read error (or when memory runs out), with errno set.
char* readAll(Input* input);

// Doubles a heap buffer of *capacity bytes. When memory runs out the buffer is
// released and none is returned, with errno ENOMEM.
char* doubleBuffer(char* buffer, size_t* capacity);
