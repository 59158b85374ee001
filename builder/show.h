#pragma once
#include <stddef.h>

// `launchstamp --show FILE`: prints the script of launcher FILE on standard
// output. 0: shown; 1: FILE holds an unconfigured block; 2: no launcher, or
// not sure; an error number when FILE cannot be read. Reads a launcher's worth
// of the file at most.
int showScript(const char* programName, const char* fileName);

// Where the block of a launcher stands in data, found from the filler that
// stays behind its script's NUL, so that it works across builds. Returns the
// block's offset, or kNotFound; *pristine is set for an unconfigured block.
size_t locateBlock(const char* data, size_t length, bool* pristine);
