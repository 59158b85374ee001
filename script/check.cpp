#include "script/check.h"

#include <stdlib.h>
#include <string.h>

#include "core/text.h"
#include "script/interpreter.h"

// The words the interpreter leaves to the launcher: exec and what it reads.
static int checkCommand(const char*, char* word)
{
    if (sameWord(word, "arguments:") || sameWord(word, "workDir:")) {
        const char* text = restOfLine();
        // A quote left open or escaped (^"): cmd would read what a batch file's
        // user types as commands (the launcher refuses that start), and a
        // program's runtime would take every argument after it as one.
        bool open = false;
        bool escaped = false;
        for (const char* at = text; at && *at; ++at) {
            open ^= *at == '"';
            escaped |= *at == '^' && at[1] == '"';
        }
        if ((open || escaped) && sameWord(word, "arguments:")) scriptWarning(word, text, "...: a quote left open or escaped", false);
        return 0;
    }
    if (!sameWord(word, "exec")) {
        scriptWarning(word, "", "is not a command", true);
        return -1;
    }
    const char* program = restOfLine();
    size_t length = program ? strlen(program) : 0;
    const char* problem = length == 0 ? "names no program"
                          : program[0] == '"' ? "...: quotes are part of its name"
                          : program[length - 1] == ' ' || program[length - 1] == '\t'
                              ? "...: blanks at its end are part of its name"
                          // (Windows opens the name without them: run.bat. is run.bat.)
                          : program[length - 1] == '.' ? "...: Windows drops dots at its end"
                                                       : nullptr;
    if (problem) scriptWarning(word, length ? program : "", problem, false);
    return 0;
}

int checkScript(const char* programName, const char* script)
{
    size_t length = strlen(script);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return 0;  // a check, not a condition of the build
    memcpy(copy, script, length + 1);
    int warnings = runScript(copy, checkCommand, programName, script);
    free(copy);
    return warnings;
}
