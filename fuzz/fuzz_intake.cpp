// readAll on arbitrary streams, delivered in reads of a fuzzed size, against a
// model of the intake rules: a UTF-8 byte-order mark at the start is dropped;
// at most the limit's characters are kept and the rest counted; the first NUL
// is found wherever it stands; UTF-16 text is told by its mark or by NULs in
// every other byte of the start of what is kept; a NUL refuses the input, so
// reading may stop soon after it, once the bytes that tell UTF-16 are in.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "builder/intake.h"

namespace {

struct Expected {
    std::string text;
    size_t length, nulAt;
    bool wide;
};

Expected model(const std::string& input, size_t limit)
{
    std::string body = input.compare(0, 3, "\xef\xbb\xbf") == 0 ? input.substr(3) : input;
    size_t nul = input.find('\0');
    std::string head = body.substr(0, limit < 64 ? limit : 64);
    bool wide = head.compare(0, 2, "\xff\xfe") == 0 || head.compare(0, 2, "\xfe\xff") == 0;
    if (!wide && head.size() >= 4) {
        bool even = true, odd = true;
        for (size_t i = 0; i + 1 < head.size(); i += 2) {
            even = even && head[i] == 0 && head[i + 1] != 0;
            odd = odd && head[i + 1] == 0 && head[i] != 0;
        }
        wide = even || odd;
    }
    return {body.substr(0, limit), body.size(), nul == std::string::npos ? kNotFound : nul,
            nul != std::string::npos && wide};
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
    if (size < 2) return 0;
    // The first byte sets how much each read delivers, the second the limit.
    Feed source{data + 2, size - 2, 0, size_t(data[0]) * 16 + 1};
    size_t limit = data[1] < 128 ? size_t(data[1]) * 64 + 3 : 4287;
    Input input{feed, reinterpret_cast<intptr_t>(&source)};
    ScriptText script;
    if (readAll(&input, limit, &script) != 0) abort();
    std::string bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    Expected expected = model(bytes, limit);
    if (script.nulAt != expected.nulAt || script.wide != expected.wide) abort();
    size_t kept = expected.text.size();
    if (expected.nulAt == kNotFound) {
        if (script.length != expected.length || kept != strnlen(script.text, limit + 1)) abort();
    } else {
        // Read at least through the NUL and the first 64 bytes kept (or to the end), at most to the end.
        size_t mark = bytes.size() - expected.length;
        size_t least = std::max(expected.nulAt + 1 - mark, std::min(size_t(64), limit));
        if (least > expected.length) least = expected.length;
        if (script.length < least || script.length > expected.length) abort();
        kept = std::min(kept, script.length);
    }
    if (memcmp(script.text, expected.text.data(), kept) != 0 || script.text[kept] != '\0') abort();
    free(script.text);
    return 0;
}
