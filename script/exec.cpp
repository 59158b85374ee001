#include "script/exec.h"

#include <string.h>

#include "core/message.h"
#include "core/text.h"
#include "platform/platform.h"
#include "script/interpreter.h"

char** savedArgv = nullptr;
int startFailure = 0;

int execCommand(const char* sourceName, char* word)
{
    if (!sameWord(word, "exec")) {
        printError("%s: %s is not supported\n", sourceName, word);
        return -1;
    }
    const char* program = restOfLine();
    // The same file under any spelling (full path, other case, a link) would
    // start the launcher again, forever. The file decides where the launcher
    // knows its own; the name it was started by only where it does not (a caller
    // may choose any argv[0]).
    int own = program ? isOwnImage(program) : 0;
    if (own > 0 || (own < 0 && sameText(program, savedArgv[0]))) {
        printError("%s won't run itself recursively\n", program);
        return -1;
    }
    // Returns only when the program failed to start; the script goes on.
    startFailure = startProgram(sourceName, program, savedArgv);
    return 0;
}
