// showScript on synthetic files holding zero, one or two block images at fuzzed
// offsets, pristine or stamped with a script of fuzzed length: what it prints
// and the status it returns must agree with a search of the whole file at once
// (locateBlock over all of it), its same-build fallback included. Run it with
// -close_fd_mask=2.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "builder/show.h"
#include "core/scriptblock.h"
#include "core/text.h"

namespace {

std::string directory;

size_t take(const uint8_t*& data, size_t& size, size_t bytes)
{
    size_t value = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) value = value << 8 | *data;
    return value;
}

std::string readBack(int fd)
{
    std::string text;
    lseek(fd, 0, SEEK_SET);
    char chunk[65536];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(got));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // In memory where the system has it: on a disk's file system, a file cut
    // short and written again is flushed at every close (ext4), a disk write
    // every run.
    char name[] = "/dev/shm/launchstamp-fuzz-show-XXXXXX";
    if (!mkdtemp(name)) {
        memcpy(name, "/tmp/", 5);
        memcpy(name + 5, "launchstamp-fuzz-show-XXXXXX", 29);
        if (!mkdtemp(name)) abort();
    }
    directory = name;
    atexit([] {
        unlink((directory + "/file").c_str());
        unlink((directory + "/shown").c_str());
        rmdir(directory.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t length = take(data, size, 2) % 40000;
    std::string file(length, '\0');
    unsigned state = unsigned(take(data, size, 4)) | 1u;
    for (char& c : file) c = char((state = state * 1103515245u + 12345u) >> 24);
    size_t images = take(data, size, 1) % 3;
    for (size_t i = 0, from = 0; i < images && from + kBlockSize <= length; ++i) {
        size_t at = from + take(data, size, 2) % (length - kBlockSize - from + 1);
        file.replace(at, kBlockSize, scriptBlock, kBlockSize);
        // A script of fuzzed length written over it, as the stamper writes one.
        size_t script = take(data, size, 2) % (kMaxScript + 1);
        for (size_t j = 0; j < script; ++j) file[at + j] = char('a' + j % 26);
        if (script > 0) file[at + script] = '\0';
        from = at + kBlockSize;
    }
    std::string path = directory + "/file";
    unlink(path.c_str());  // a new file, not one cut short (see above)
    FILE* out = fopen(path.c_str(), "wb");
    if (!out || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0) abort();

    bool pristine = false;
    size_t at = locateBlock(file.data(), file.size(), &pristine);
    // What standard output receives.
    unlink((directory + "/shown").c_str());
    int shown = open((directory + "/shown").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    int saved = dup(1);
    if (shown < 0 || saved < 0 || dup2(shown, 1) < 0) abort();
    int status = showScript("fuzz", path.c_str());
    dup2(saved, 1);
    close(saved);
    std::string printed = readBack(shown);
    close(shown);

    if (at == kNotFound) {
        // Only the fuzzer's own file could settle a block found by no filler.
        if (status != kNoLauncher || !printed.empty()) abort();
    } else if (pristine) {
        if (status != 1 || !printed.empty()) abort();
    } else {
        if (status != 0 || printed != std::string(file.c_str() + at)) abort();
    }
    return 0;
}
