// Throughput of stampImage over a long stream, against a plain copy through the
// same window, both writing to /dev/null so that only their own work is timed. Usage: bench_stamp MIB [image-file]
// The stream repeats the image file (a real executable, with its block), or
// holds pseudo-random bytes, or zeros (the plain search's worst case).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "builder/stamper.h"
#include "core/scriptblock.h"
#include "platform/platform.h"

namespace {

struct Source {
    std::string pattern;  // repeated to fill the stream
    size_t left;
    std::string head;     // sent once, first
    size_t at = 0;
};

// The stream as the program's reads see it: each read fills what it is asked for.
long produce(Input* input, char* into, size_t size)
{
    Source* source = reinterpret_cast<Source*>(input->handle);
    size_t n = size < source->left ? size : source->left;
    size_t done = 0;
    if (!source->head.empty()) {
        done = n < source->head.size() ? n : source->head.size();
        memcpy(into, source->head.data(), done);
        source->head.erase(0, done);
    }
    for (; done < n;) {
        size_t take = source->pattern.size() - source->at;
        if (take > n - done) take = n - done;
        memcpy(into + done, source->pattern.data() + source->at, take);
        done += take;
        source->at = (source->at + take) % source->pattern.size();
    }
    source->left -= n;
    return long(n);
}

Input openSource(Source* source) { return Input{produce, reinterpret_cast<intptr_t>(source)}; }

double seconds()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The same window and chunks as the stamper (fill to 8575 bytes, write 4288,
// keep the rest), without the search: what the search costs is the difference.
double plainCopy(const std::string& head, const std::string& pattern, size_t bytes)
{
    Source source{pattern, bytes, head};
    Input input = openSource(&source);
    OutputFile output;
    if (outputOpen(&output, "/dev/null") != 0) exit(1);
    static char window[kWindowSize];
    size_t held = 0;
    long got;
    double start = seconds();
    do {
        do {
            got = input.read(&input, window + held, kWindowSize - held);
            if (got > 0) held += size_t(got);
        } while (got > 0 && held < kWindowSize);
        size_t put = outputWrite(&output, window, held < kBlockSize ? held : kBlockSize);
        memmove(window, window + put, held - put);
        held -= put;
    } while (got > 0);
    outputWrite(&output, window, held);
    double elapsed = seconds() - start;
    outputCommit(&output);
    return elapsed;
}

double stamp(const std::string& head, const std::string& pattern, size_t bytes)
{
    Source source{pattern, bytes, head};
    Input input = openSource(&source);
    double start = seconds();
    int status = stampImage(&input, "bench", "/dev/null", "echoError x\n", 12);
    double elapsed = seconds() - start;
    if (status != 0) exit(1);
    return elapsed;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = argc > 1 ? size_t(atol(argv[1])) : 256;
    size_t bytes = mib << 20;
    struct Kind {
        const char* name;
        std::string pattern;
        std::string head;
    } kinds[3];
    // A program file once, block and all, then more of its bytes without the
    // block: a very large executable.
    kinds[0].name = "executable";
    if (argc > 2) {
        FILE* file = fopen(argv[2], "rb");
        char chunk[65536];
        for (size_t got; file && (got = fread(chunk, 1, sizeof chunk, file)) > 0;) kinds[0].head.append(chunk, got);
        if (file) fclose(file);
    }
    kinds[0].pattern = kinds[0].head;
    size_t block = kinds[0].pattern.find(std::string(scriptBlock, kBlockSize));
    if (block != std::string::npos) kinds[0].pattern.erase(block, kBlockSize);
    if (kinds[0].pattern.empty()) kinds[0].pattern.assign(1 << 20, 'x');
    kinds[1].name = "random";
    kinds[1].pattern.resize(1 << 20);
    unsigned state = 1;
    for (char& c : kinds[1].pattern) c = char((state = state * 1103515245u + 12345u) >> 24);
    kinds[2].name = "zeros";
    kinds[2].pattern.assign(1 << 20, '\0');
    // The stamper copies only what holds a block: the block first, then the rest.
    kinds[1].head = kinds[2].head = std::string(scriptBlock, kBlockSize);

    for (const auto& kind : kinds) {
        double copy = 1e9, stamped = 1e9;
        for (int run = 0; run < 3; ++run) {
            double c = plainCopy(kind.head, kind.pattern, bytes), s = stamp(kind.head, kind.pattern, bytes);
            if (c < copy) copy = c;
            if (s < stamped) stamped = s;
        }
        printf("%s %.1f %.1f %.3f\n", kind.name, double(mib) / copy, double(mib) / stamped, copy / stamped);
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("peak_kib %ld\n", usage.ru_maxrss);
    return 0;
}
