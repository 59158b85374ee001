#include "builder/show.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "platform/message.h"
#include "core/scriptblock.h"
#include "builder/intake.h"
#include "builder/pe.h"
#include "core/text.h"
#include "platform/platform.h"

// The filler's tail that must stay behind a script for its block to be found in
// a file of any build. Shorter tails match too easily by chance.
constexpr size_t kSureTail = 40;

// The script length L of a block at data, when its bytes from L on are a NUL and
// then the pristine image's: -1 when they are not, kBlockSize when the whole
// block is pristine.
static long scriptLength(const char* block)
{
    size_t same = kBlockSize;
    while (same > 0 && block[same - 1] == scriptBlock[same - 1]) --same;
    if (same == 0) return long(kBlockSize);
    size_t end = same - 1;  // the first byte, from the back, that differs
    if (block[end] != '\0' || end == 0) return -1;
    if (memchr(block, '\0', end)) return -1;
    return long(end);
}

size_t locateBlock(const char* data, size_t length, bool* pristine)
{
    *pristine = false;
    const char* tail = scriptBlock + kBlockSize - kSureTail;
    for (size_t from = 0; from + kSureTail <= length;) {
        size_t at = findBytes(data + from, length - from, tail, kSureTail);
        if (at == kNotFound) break;
        size_t end = from + at + kSureTail;
        from += at + 1;
        if (end < kBlockSize) continue;
        size_t block = end - kBlockSize;
        long script = scriptLength(data + block);
        if (script < 0) continue;
        *pristine = script == long(kBlockSize);
        return block;
    }
    return kNotFound;
}

// A script too long to leave filler enough behind it is still found in a launcher
// of this very build: the file equals the running program's outside the block.
// Returns the script in data, or none.
static const char* sameBuildScript(const char* data, size_t length, const char* programName)
{
    Input own;
    char* image = nullptr;
    size_t ownLength = 0;
    if (selfImageOpen(&own, programName, nullptr) != 0) return nullptr;
    // A byte more than the file is enough to tell that the two differ.
    int error = readImage(&own, &image, &ownLength, length);
    inputClose(&own);
    if (error != 0) return nullptr;
    size_t at = findBytes(image, ownLength, scriptBlock, kBlockSize);
    const char* script = at != kNotFound ? data + at : data;
    // The fields a stamper sets may differ too: the checksum and the subsystem
    // behind it.
    size_t fields = peFields(image, ownLength).checksum;
    if (fields != kNotFound && ownLength == length) memcpy(image + fields, data + fields, 6);
    bool same = at != kNotFound && ownLength == length && memcmp(image, data, at) == 0 &&
                memcmp(image + at + kBlockSize, script + kBlockSize, length - at - kBlockSize) == 0 &&
                script[0] != '\0' && memchr(script, '\0', kBlockSize);
    free(image);
    return same ? script : nullptr;
}

int showScript(const char* programName, const char* fileName)
{
    char* data = nullptr;
    size_t length = 0;
    if (int error = readFile(fileName, &data, &length)) return error;
    bool pristine = false;
    const char* script = nullptr;
    if (length <= kImageLimit) {
        size_t at = locateBlock(data, length, &pristine);
        script = at != kNotFound ? data + at : sameBuildScript(data, length, programName);
    }
    int status;
    if (!script) {
        // A script within a few dozen bytes of the block's size leaves too little
        // of the filler to find it by; only the build that made it can tell.
        printError("%s: %s: not a launcher, or one whose script fills its block (show it with its own build)\n",
                   programName, fileName);
        status = kNoLauncher;
    } else if (pristine) {
        printError("%s: %s: holds no script (an unconfigured launchstamp)\n", programName, fileName);
        status = 1;
    } else {
        status = reportOutput(1, putStored(1, script, strlen(script)));
        // Said beside the script, which stays as it is stored.
        size_t field = peFields(data, length).subsystem;
        if (field != kNotFound && littleEndian(data + field, 2) == kGuiSubsystem)
            printError("%s: %s: a Windows launcher without a console window (--gui)\n", programName, fileName);
    }
    free(data);
    return status;
}
