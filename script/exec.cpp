#include "script/exec.h"

#include <stdio.h>
#include <string.h>

#include "core/entry.h"
#include "core/message.h"
#include "core/text.h"
#include "platform/platform.h"
#include "script/interpreter.h"

int startFailure = 0;

int execCommand(const char* sourceName, char* word)
{
    if (!sameWord(word, "exec")) {
        printError("%s: %s is not supported\n", sourceName, word);
        return -1;
    }
    const char* program = restOfLine();
    // By the same text, or the same file under another spelling (full path,
    // other case, a link): either way the launcher would start itself forever.
    if (program && (sameText(program, savedArgv[0]) || isOwnImage(program))) {
        printError("%s won't run itself recursively\n", program);
        return -1;
    }
    // Returns only when the program failed to start; the script goes on.
    startFailure = startProgram(sourceName, program, savedArgv);
    return 0;
}
