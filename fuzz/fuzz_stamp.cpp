// stampImage on synthetic program files holding zero, one or two pristine block
// images at fuzzed offsets, across the window's chunk boundaries and up to the
// file's end: the copy has the input's length and differs only in bytes 0..L of
// each image, which hold the script and its NUL; a file without an image is not
// copied at all; no temporary file stays; and the heap it takes is bounded
// whatever the file's size. Run it with -close_fd_mask=2.
#include <dirent.h>
#include <sanitizer/allocator_interface.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "builder/intake.h"
#include "builder/stamper.h"

#include <errno.h>
#include "core/scriptblock.h"
#include "tests/stream_input.h"

namespace {

std::string directory;

// The heap the stamper takes while it runs: room for the program file it reads
// (64 KiB, the files here fit), and the output's names and the input's stream
// buffer beside it. Every allocation counts, freed or not.
bool watching = false;
size_t allocated = 0;

void onMalloc(const volatile void*, size_t size)
{
    if (watching) allocated += size;
}

void onFree(const volatile void*) {}

size_t take(const uint8_t*& data, size_t& size, size_t bytes)
{
    size_t value = 0;
    for (size_t i = 0; i < bytes && size > 0; ++i, ++data, --size) value = value << 8 | *data;
    return value;
}

std::string readBack(const std::string& path)
{
    std::string text;
    if (FILE* file = fopen(path.c_str(), "rb")) {
        char chunk[65536];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
        fclose(file);
    }
    return text;
}

size_t entries(const std::string& dir)
{
    size_t count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // In memory where the system has it: the builder syncs its output.
    char name[] = "/dev/shm/launchstamp-fuzz-XXXXXX";
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
    if (!mkdtemp(name)) {
        memcpy(name, "/tmp/", 5);
        memcpy(name + 5, "launchstamp-fuzz-XXXXXX", 24);
        if (!mkdtemp(name)) abort();
    }
    directory = name;
    atexit([] { rmdir(directory.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t length = take(data, size, 2) % 40000;
    size_t images = take(data, size, 1) % 3;
    std::vector<size_t> offsets;
    for (size_t i = 0; i < images; ++i) {
        size_t wanted = take(data, size, 2);
        size_t from = offsets.empty() ? 0 : offsets.back() + kBlockSize;
        if (from + kBlockSize > length) break;
        offsets.push_back(from + wanted % (length - kBlockSize - from + 1));
    }
    size_t scriptLength = take(data, size, 2) % kMaxScript + 1;

    std::string input(length, '\0');
    unsigned state = unsigned(take(data, size, 4)) | 1u;
    for (char& c : input) c = char((state = state * 1103515245u + 12345u) >> 24);
    for (size_t at : offsets) input.replace(at, kBlockSize, scriptBlock, kBlockSize);
    std::string script(scriptLength, 'S');
    for (size_t i = 0; i < scriptLength && size > 0; ++i, ++data, --size) script[i] = char(*data ? *data : 'z');

    FILE* stream = tmpfile();
    if (!stream || fwrite(input.data(), 1, input.size(), stream) != input.size()) abort();
    rewind(stream);
    std::string out = directory + "/out";
    allocated = 0;
    watching = true;
    Input in = streamInput(stream);
    int status = stampImage(&in, "fuzz", out.c_str(), script.c_str(), script.size());
    watching = false;
    fclose(stream);
    if (allocated > (size_t(64) << 10) + 16 * 1024) abort();
    if (offsets.empty()) {
        if (status != ENOEXEC || entries(directory) != 0) abort();
        return 0;
    }
    if (status != 0) abort();

    std::string copy = readBack(out), expected = input;
    for (size_t at : offsets) expected.replace(at, scriptLength + 1, script.c_str(), scriptLength + 1);
    if (copy.size() != input.size() || copy != expected) abort();
    if (entries(directory) != 1) abort();  // the copy alone: no temporary file
    unlink(out.c_str());
    return 0;
}
