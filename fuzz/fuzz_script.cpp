// runScript on arbitrary bytes, with a handler that behaves as exec does (takes
// the rest of the line, refuses to start itself) but starts nothing. Run it with
// -close_fd_mask=2: the scripts' messages would only slow the run.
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
    // The next input starts from the same environment. The texts addPath handed
    // to it are the environment's now; those it still holds go back to the heap.
    std::vector<char*> added;
    for (char** entry = environ; *entry; ++entry)
        if (std::find(savedEnvironment.begin(), savedEnvironment.end(), *entry) == savedEnvironment.end())
            added.push_back(*entry);
    clearenv();
    for (char* entry : added) free(entry);
    for (char* entry : savedEnvironment) putenv(entry);
    return 0;
}
