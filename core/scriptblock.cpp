#include "core/scriptblock.h"

// The pristine image: NUL, a 121-character header ending in a newline, then 49
// filler lines of 85 characters that end one byte before the block's last NUL.
// The header opens with '#', a byte rare in executables, where the builder's
// search looks first.
// The builder finds the block in its own file by these 4288 bytes, so they must
// stand verbatim in the executable, exactly once.
#define LS_FILLER "The rest of its initial value is merely unlikely to appear elsewhere in the program.\n"
#define LS_FILLER7 LS_FILLER LS_FILLER LS_FILLER LS_FILLER LS_FILLER LS_FILLER LS_FILLER
#define LS_HEADER                                                                   \
    "# launchstamp script block, unconfigured: a launch script written here makes " \
    "this program a launcher. See launchstamp(1)\n"

#define LS_PRISTINE                                                                       \
    "\0" LS_HEADER LS_FILLER7 LS_FILLER7 LS_FILLER7 LS_FILLER7 LS_FILLER7 LS_FILLER7 LS_FILLER7

static_assert(sizeof(LS_HEADER) - 1 == 121, "header must be 121 characters");
static_assert(sizeof(LS_FILLER) - 1 == 85, "filler line must be 85 characters");
static_assert(sizeof(LS_PRISTINE) == kBlockSize, "pristine image must fill the block exactly");

// Writable and with external linkage, so the compiler can neither fold byte 0
// nor move the image to read-only data; "used" keeps it through section GC.
__attribute__((used)) char scriptBlock[kBlockSize] = LS_PRISTINE;
