// Throughput of the stamper within the template bound: many launchers made
// with stampImage from a template in memory, against plain copies of the same
// bytes through the same output (read whole, written unchanged), both writing
// to /dev/null so that only their own work is timed. Usage: bench_stamp MIB
// [template-file]. Three templates: the real one; the real one filled up to
// the bound (a full-size template, its block at the start); and the bound of
// zeros with the block at the end (the plain search's worst case). Each is
// copied as often as MIB mebibytes take.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "builder/intake.h"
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

// The same bytes read whole and written unchanged, as the stamper reads and
// writes them: what stamping costs on top is the difference.
double plainCopies(const std::string& image, size_t copies)
{
    double start = seconds();
    for (size_t i = 0; i < copies; ++i) {
        Source source{image, image.size(), ""};
        Input input = openSource(&source);
        char* data = nullptr;
        size_t length = 0;
        OutputFile output{};
        if (readImage(&input, &data, &length) != 0 || outputOpen(&output, "/dev/null") != 0) exit(1);
        if (outputWrite(&output, data, length) != length || outputCommit(&output) != 0) exit(1);
        free(data);
    }
    return seconds() - start;
}

double stamps(const std::string& image, size_t copies)
{
    double start = seconds();
    for (size_t i = 0; i < copies; ++i) {
        Source source{image, image.size(), ""};
        Input input = openSource(&source);
        if (stampImage(&input, "bench", "/dev/null", "echoError x\n", 12) != 0) exit(1);
    }
    return seconds() - start;
}

}  // namespace

int main(int argc, char** argv)
{
    size_t mib = argc > 1 ? size_t(atol(argv[1])) : 256;
    size_t bytes = mib << 20;
    std::string real;
    if (argc > 2) {
        FILE* file = fopen(argv[2], "rb");
        char chunk[65536];
        for (size_t got; file && (got = fread(chunk, 1, sizeof chunk, file)) > 0;) real.append(chunk, got);
        if (file) fclose(file);
    }
    std::string block(scriptBlock, kBlockSize);
    if (real.find(block) == std::string::npos) real = block;  // no template given: the block alone
    struct Kind {
        const char* name;
        std::string image;
    } kinds[3];
    kinds[0] = {"template", real};
    kinds[1] = {"full-size", real};
    unsigned state = 1;
    while (kinds[1].image.size() < kImageLimit) kinds[1].image += char((state = state * 1103515245u + 12345u) >> 24);
    kinds[2] = {"zeros", std::string(kImageLimit - kBlockSize, '\0') + block};

    for (const auto& kind : kinds) {
        size_t copies = bytes / kind.image.size();
        if (copies == 0) copies = 1;
        double copy = 1e9, stamped = 1e9;
        for (int run = 0; run < 3; ++run) {
            double c = plainCopies(kind.image, copies), s = stamps(kind.image, copies);
            if (c < copy) copy = c;
            if (s < stamped) stamped = s;
        }
        double total = double(copies) * double(kind.image.size()) / double(1 << 20);
        // name, bytes, copies, plain MiB/s, stamped MiB/s, ratio, launchers a second
        printf("%s %zu %zu %.1f %.1f %.3f %.0f\n", kind.name, kind.image.size(), copies, total / copy, total / stamped,
               copy / stamped, double(copies) / stamped);
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("peak_kib %ld\n", usage.ru_maxrss);
    return 0;
}
