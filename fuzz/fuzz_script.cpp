// runScript on arbitrary bytes, with a handler that behaves as exec does (takes
// the rest of the line, refuses to start itself) but starts nothing. Run it with
// -close_fd_mask=2: the scripts' messages would only slow the run.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "platform/message.h"
#include "core/text.h"
#include "script/check.h"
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

// Every text addPath hands to the environment passes here (the build links the
// interpreter's calls to this wrapper), so that the next input can give back the
// texts the environment kept, those that later updates replaced as well: over
// millions of inputs they would fill the memory.
int realEnvUpdate(char* text) __asm__("__real__Z9envUpdatePc");
extern "C" int wrappedEnvUpdate(char* text) __asm__("__wrap__Z9envUpdatePc");

extern "C" int wrappedEnvUpdate(char* text)
{
    const char* equals = strchr(text, '=');
    bool removal = equals && equals[1] == '\0';  // a removal's text is freed at once
    int status = realEnvUpdate(text);
    if (status == 0 && !removal) handedToEnvironment.push_back(text);
    return status;
}

// Each input starts from the same entries, in a table the harness owns; the
// environment is put back before the texts it may still point to are freed.
std::vector<char*> table;

void restoreEnvironment()
{
    table = savedEnvironment;
    table.push_back(nullptr);
    environ = table.data();
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (char** entry = environ; *entry; ++entry) savedEnvironment.push_back(*entry);
    restoreEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> script(data, data + size);
    script.push_back('\0');
    checkScript("fuzz", script.data());
    int status = runScript(script.data(), pretendExec);
    if (status != 0 && status != -1) abort();  // no other status exists
    restoreEnvironment();
    for (char* text : handedToEnvironment) free(text);
    handedToEnvironment.clear();
    return 0;
}
