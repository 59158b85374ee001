// relayIdentity (--verify's read-back of a launcher's icon and version
// information) on fuzzed launchers: with a first byte that is even, the rest is
// the resource section of a well-formed image; otherwise the whole file. The
// template is the win64 build when it is there (read once), else a small
// image of one manifest. What it lays out, read back and laid out again, must
// give the same bytes; reads and writes out of bounds and long loops are the
// sanitizers' and libFuzzer's to find (-timeout).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "builder/resources.h"
#include "tests/resource_image.h"

namespace {

std::string templateImage;

// *image laid out with the launcher's identity: the status, the bytes.
int relay(const std::string& launcher, std::string* out)
{
    size_t length = templateImage.size();
    char* copy = static_cast<char*>(malloc(length));
    if (!copy) abort();
    memcpy(copy, templateImage.data(), length);
    int status = relayIdentity(launcher.data(), launcher.size(), &copy, &length);
    out->assign(copy, length);
    free(copy);
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
#ifdef LS_WIN64_TEMPLATE
    if (FILE* file = fopen(LS_WIN64_TEMPLATE, "rb")) {
        char chunk[65536];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) templateImage.append(chunk, got);
        fclose(file);
    }
#endif
    if (templateImage.empty())
        templateImage = resource_image::image(resource_image::section({{24, 1, "<assembly>manifest</assembly>"}}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string launcher = data[0] % 2 == 0 ? resource_image::image(rest) : rest;
    std::string once, twice;
    int status = relay(launcher, &once);
    if (status < -1 || status > 1) abort();
    if (status == 0 && once != templateImage) abort();
    if (status == 1) {
        // What was laid out holds the same identity, in the same order.
        if (relay(once, &twice) != 1 || twice != once) abort();
    }
    return 0;
}
