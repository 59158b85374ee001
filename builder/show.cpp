#include "builder/show.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "builder/intake.h"
#include "builder/stamper.h"
#include "core/message.h"
#include "core/scriptblock.h"
#include "platform/platform.h"

// The filler's tail that must stay behind a script for its block to be found in
// a file of any build. Shorter tails match too easily by chance.
constexpr size_t kSureTail = 40;

// The whole file, or none with errno set.
static char* readWhole(Input* file, size_t* length)
{
    size_t capacity = 65536, used = 0;
    char* data = static_cast<char*>(malloc(capacity));
    if (!data) errno = ENOMEM;
    for (long got; data && (got = file->read(file, data + used, capacity - used)) != 0;) {
        if (got < 0) {
            int error = errno ? errno : EIO;
            free(data);
            errno = error;
            return nullptr;
        }
        used += size_t(got);
        if (used == capacity && !(data = doubleBuffer(data, &capacity))) return nullptr;
    }
    *length = used;
    return data;
}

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

size_t locateBlock(const char* data, size_t length, const char* own, size_t ownLength, bool* pristine)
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
    // A script that leaves too little filler is still found in a file of this
    // very build: it equals the running image outside the block.
    size_t ownBlock = own ? findBytes(own, ownLength, scriptBlock, kBlockSize) : kNotFound;
    if (ownBlock != kNotFound && length == ownLength && memcmp(data, own, ownBlock) == 0 &&
        memcmp(data + ownBlock + kBlockSize, own + ownBlock + kBlockSize, length - ownBlock - kBlockSize) == 0 &&
        data[ownBlock] != '\0' && memchr(data + ownBlock, '\0', kBlockSize))
        return ownBlock;
    return kNotFound;
}

int showScript(const char* programName, const char* fileName)
{
    Input file;
    int error = inputOpen(&file, fileName);
    if (error != 0) {
        reportError(fileName, error);
        return error;
    }
    size_t length = 0;
    char* data = readWhole(&file, &length);
    error = errno;
    inputClose(&file);
    if (!data) {
        reportError(fileName, error);
        return error;
    }
    size_t ownLength = 0;
    char* own = nullptr;
    Input self;
    if (selfImageOpen(&self, programName) == 0) {
        own = readWhole(&self, &ownLength);
        inputClose(&self);
    }
    bool pristine = false;
    size_t block = locateBlock(data, length, own, ownLength, &pristine);
    int status = 0;
    if (block == kNotFound) {
        // A script within a few dozen bytes of the block's size leaves too little
        // of the filler to find it by; only the build that made it can tell.
        printError("%s: %s: not a launcher made by launchstamp, or one whose script fills its block: "
                   "show that with the launchstamp build that made it\n",
                   programName, fileName);
        status = 2;
    } else if (pristine) {
        printError("%s: %s: holds no script (an unconfigured launchstamp)\n", programName, fileName);
        status = 1;
    } else {
        const char* script = data + block;
        status = putStandard(1, script, strlen(script));
    }
    free(own);
    free(data);
    return status;
}
