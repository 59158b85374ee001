#include "script/check.h"

#include <stdlib.h>
#include <string.h>

#include "core/text.h"
#include "platform/message.h"
#include "platform/platform.h"
#include "script/interpreter.h"

// The first of text's characters that is one of set's; none when there is none.
static const char* firstOf(const char* text, const char* set)
{
    for (; *text; ++text)
        if (strchr(set, *text)) return text;
    return nullptr;
}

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
    // Named as it stands: no folder of a variable's or the launcher's, which
    // the launcher fills in only where it runs.
    bool literal = length > 0 && program[0] != '$' && program[0] != '<';
    bool folder = !literal || firstOf(program, "/\\:");
    const char* problem = length == 0 ? "names no program"
                          : program[0] == ' ' || program[0] == '\t' ? "...: the blank before it is part of its name (write one blank after exec)"
                          : program[0] == '"' ? "...: quotes are part of its name"
                          : program[length - 1] == ' ' || program[length - 1] == '\t'
                              ? "...: blanks at its end are part of its name"
                          // (Windows opens the name without them: run.bat. is run.bat.)
                          : program[length - 1] == '.' ? "...: Windows drops dots at its end"
                          : !folder ? "...: exec never searches PATH: write the program's full path"
                              : nullptr;
    if (problem) {
        scriptWarning(word, length ? program : "", problem, false);
        return 0;
    }
    // "exec /usr/bin/python3 -m http.server": the whole line is the program's
    // name. When no such file is here but its first word is, the other words
    // were meant for the program.
    const char* blank = literal ? firstOf(program, " \t") : nullptr;
    if (blank && !pathExists(program)) {
        char* first = static_cast<char*>(malloc(size_t(blank - program) + 1));
        if (!first) return 0;
        memcpy(first, program, size_t(blank - program));
        first[blank - program] = '\0';
        if (pathExists(first)) {
            char* why = formatHeap("...: no program of that whole name; %s is: its words after it go in an arguments: line", first);
            scriptWarning(word, program, why ? why : "", false);
            free(why);
        }
        free(first);
    }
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
