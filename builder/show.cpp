#include "builder/show.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "core/message.h"
#include "core/scriptblock.h"
#include "builder/pe.h"
#include "core/text.h"
#include "platform/platform.h"

// The filler's tail that must stay behind a script for its block to be found in
// a file of any build. Shorter tails match too easily by chance.
constexpr size_t kSureTail = 40;

// A launcher is a copy of a launchstamp program, a few dozen kilobytes: a file
// read this far without a block is none (and /dev/zero ends).
constexpr unsigned long long kReadLimit = 1ull << 30;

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

namespace {

// A file read through a window that advances a block at a time and keeps the
// block's size less one: every stretch of a block's size lies wholly inside it
// at one step.
struct Scan {
    Input file;
    char* window;
    size_t held = 0;
    unsigned long long offset = 0;  // of the window's first byte in the file
    bool ended = false;

    // Fills the window; 0, or an error number.
    int fill()
    {
        while (!ended && held < kWindowSize) {
            long got = file.read(&file, window + held, kWindowSize - held);
            if (got < 0) return errno ? errno : EIO;
            if (got == 0) ended = true;
            held += size_t(got > 0 ? got : 0);
        }
        return 0;
    }

    void advance()
    {
        size_t step = held < kBlockSize ? held : kBlockSize;
        memmove(window, window + step, held - step);
        held -= step;
        offset += step;
    }
};

// A script too long to leave filler enough behind it is still found in a launcher
// of this very build: the file equals the running program's outside the block.
// Returns 0 with the script in block, 1 when the files differ, or an error number.
int sameBuildScript(const char* fileName, const char* programName, char* window, char* block)
{
    Input own, file;
    if (selfImageOpen(&own, programName, nullptr) != 0) return 1;
    if (inputOpen(&file, fileName) != 0) {
        inputClose(&own);
        return 1;
    }
    // Where the running program's block stands in its file.
    Scan scan{own, window};
    unsigned long long ownAt = ~0ull;
    for (int error; (error = scan.fill()) == 0 && scan.held > 0; scan.advance()) {
        size_t at = findBytes(window, scan.held, scriptBlock, kBlockSize);
        if (at != kNotFound) {
            ownAt = scan.offset + at;
            break;
        }
        if (scan.ended) break;
    }
    inputClose(&own);
    int status = 1;
    if (ownAt != ~0ull && selfImageOpen(&own, programName, nullptr) == 0) {
        // Both files side by side, a window's half each.
        char* mine = window;
        char* theirs = window + kBlockSize;
        unsigned long long at = 0;
        bool same = true;
        for (;;) {
            long got = own.read(&own, mine, kBlockSize - 1);
            long other = got > 0 ? file.read(&file, theirs, size_t(got)) : file.read(&file, theirs, 1);
            if (got <= 0 || other != got) {
                same = got == 0 && other == 0;
                break;
            }
            for (long i = 0; i < got && same; ++i, ++at) {
                if (at >= ownAt && at < ownAt + kBlockSize)
                    block[at - ownAt] = theirs[i];
                else
                    same = mine[i] == theirs[i];
            }
            if (!same) break;
        }
        inputClose(&own);
        if (same && at >= ownAt + kBlockSize && block[0] != '\0' && memchr(block, '\0', kBlockSize)) status = 0;
    }
    inputClose(&file);
    return status;
}

}  // namespace

int showScript(const char* programName, const char* fileName)
{
    Input file;
    int error = inputOpen(&file, fileName);
    if (error != 0) {
        reportError(fileName, error);
        return error;
    }
    char* window = static_cast<char*>(malloc(kWindowSize + kBlockSize));
    if (!window) {
        inputClose(&file);
        reportError(programName, ENOMEM);
        return ENOMEM;
    }
    char* block = window + kWindowSize;
    Scan scan{file, window};
    int found = 0;  // 1 a script, 2 a pristine block
    bool gui = false;
    while (found == 0 && scan.offset < kReadLimit) {
        if ((error = scan.fill()) != 0) break;
        if (scan.offset == 0) {
            size_t field = subsystemField(window, scan.held);
            gui = field != kNotFound && littleEndian(window + field, 2) == kGuiSubsystem;
        }
        bool pristine = false;
        size_t at = locateBlock(window, scan.held, &pristine);
        if (at != kNotFound) {
            memcpy(block, window + at, kBlockSize);
            found = pristine ? 2 : 1;
        } else if (scan.ended) {
            break;
        }
        scan.advance();
    }
    inputClose(&file);
    int status = 0;
    if (error != 0) {
        reportError(fileName, error);
        status = error;
    } else if (found == 0 && sameBuildScript(fileName, programName, window, block) != 0) {
        // A script within a few dozen bytes of the block's size leaves too little
        // of the filler to find it by; only the build that made it can tell.
        printError("%s: %s: not a launcher made by launchstamp, or one whose script fills its block: "
                   "show that with the launchstamp build that made it\n",
                   programName, fileName);
        status = 2;
    } else if (found == 2) {
        printError("%s: %s: holds no script (an unconfigured launchstamp)\n", programName, fileName);
        status = 1;
    } else {
        status = putStored(1, block, strlen(block));
        // Said beside the script, which stays as it is stored.
        if (gui) printError("%s: %s: a Windows launcher without a console window (--gui)\n", programName, fileName);
    }
    free(window);
    return status;
}
