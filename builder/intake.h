#pragma once
#include <stdio.h>

// Reads stream to its end into one NUL-terminated heap text, owned by the caller.
// Returns none after a read error (or when memory runs out), with errno set.
char* readAll(FILE* stream);
