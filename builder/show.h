#pragma once
#include <stddef.h>

// --show's status for a file that is no launcher (or one whose script cannot
// be told): one that no error of reading the file has (ESRCH's number).
constexpr int kNoLauncher = 3;

// `launchstamp --show FILE`: prints the script of launcher FILE on standard
// output. 0: shown; 1: FILE holds an unconfigured block; kNoLauncher: no
// launcher, or not sure; an error number when FILE cannot be read (2 when it
// does not exist). Reads a launcher's worth
// of the file at most.
int showScript(const char* programName, const char* fileName);

// Where the block of a launcher stands in data, found from the filler that
// stays behind its script's NUL, so that it works across builds. Returns the
// block's offset, or kNotFound; *pristine is set for an unconfigured block.
size_t locateBlock(const char* data, size_t length, bool* pristine);
