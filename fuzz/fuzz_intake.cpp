// readAll on arbitrary streams, against a model of the intake rules: lines are
// read into the room left in a buffer that starts at 1024 bytes and doubles when
// full, and a NUL hides the rest of the read it arrived in.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "builder/intake.h"

namespace {

std::string model(const std::string& input)
{
    size_t capacity = 1024, at = 0;
    std::string text;
    while (at < input.size()) {
        size_t room = capacity - text.size();  // counts the NUL
        size_t take = 0;
        while (take < room - 1 && at + take < input.size())
            if (input[at + take++] == '\n') break;
        std::string read = input.substr(at, take);
        at += take;
        text += read.substr(0, read.find('\0'));
        if (text.size() + 1 >= capacity) capacity *= 2;
    }
    return text;
}

struct Feed {
    const uint8_t* data;
    size_t size, at, chunk;
};

long feed(Input* input, char* into, size_t size)
{
    Feed* f = reinterpret_cast<Feed*>(input->handle);
    size_t n = f->size - f->at;
    if (n > size) n = size;
    if (n > f->chunk) n = f->chunk;  // short reads, as a pipe gives them
    memcpy(into, f->data + f->at, n);
    f->at += n;
    return long(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte sets how much each read of the stream delivers.
    Feed source{data + 1, size - 1, 0, size_t(data[0]) * 16 + 1};
    Input input{feed, reinterpret_cast<intptr_t>(&source)};
    char* text = readAll(&input);
    if (!text) abort();
    std::string expected = model(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (expected != text) abort();
    free(text);
    return 0;
}
