// runScript on arbitrary bytes, with a handler that behaves as exec does (takes
// the rest of the line, refuses to start itself) but starts nothing. Run it with
// -close_fd_mask=2: the scripts' messages would only slow the run.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "core/message.h"
#include "core/text.h"
#include "script/interpreter.h"

extern char** environ;

namespace {

std::vector<char*> savedEnvironment;
std::vector<char*> handedToEnvironment;

int pretendExec(const char* sourceName, char* word)
{
    if (!sameWord(word, "exec")) {
        printError("%s: %s is not supported\n", sourceName, word);
        return -1;
    }
    const char* program = restOfLine();
    if (program && sameText(program, "self")) {
        printError("%s won't run itself recursively\n", program);
        return -1;
    }
    return 0;  // as a program that failed to start: the script goes on
}

}  // namespace

// Every text addPath hands to the environment passes here, so that the next input
// can give them all back, those that later updates replaced as well: over millions
// of inputs they would fill the memory.
extern "C" int putenv(char* text)
{
    using Putenv = int (*)(char*);
    static Putenv system = reinterpret_cast<Putenv>(dlsym(RTLD_NEXT, "putenv"));
    if (std::find(savedEnvironment.begin(), savedEnvironment.end(), text) == savedEnvironment.end())
        handedToEnvironment.push_back(text);
    return system(text);
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (char** entry = environ; *entry; ++entry) savedEnvironment.push_back(*entry);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> script(data, data + size);
    script.push_back('\0');
    int status = runScript(script.data(), pretendExec);
    if (status != 0 && status != -1) abort();  // no other status exists
    // The next input starts from the same environment.
    clearenv();
    for (char* entry : savedEnvironment) putenv(entry);
    for (char* text : handedToEnvironment) free(text);
    handedToEnvironment.clear();
    return 0;
}
