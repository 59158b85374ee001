// The Windows start-up's splitting of a command line, on arbitrary bytes: no
// fault, at least the program's name, and the arguments come back whole when
// they are quoted as Windows programs quote them and split again.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/commandline.h"

namespace {

// An argument as a command line carries it: in quotes, with a backslash before
// each quote and doubled backslashes where a quote follows them.
std::string quote(const std::string& argument)
{
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        out.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
        out += c;
        slashes = 0;
    }
    out.append(2 * slashes, '\\');
    return out + "\"";
}

std::vector<std::string> split(const std::string& line)
{
    int count = -1;
    char** argv = splitCommandLine(line.c_str(), &count);
    if (!argv || count < 1 || argv[count] != nullptr) abort();
    std::vector<std::string> words(argv, argv + count);
    free(argv[0]);
    free(argv);
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\0'));
    std::vector<std::string> words = split(line);
    std::string again = "program";
    for (size_t i = 1; i < words.size(); ++i) again += " " + quote(words[i]);
    std::vector<std::string> back = split(again);
    if (back.size() != words.size()) abort();
    for (size_t i = 1; i < words.size(); ++i)
        if (back[i] != words[i]) abort();
    return 0;
}
