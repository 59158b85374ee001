#include "script/check.h"

#include <stdlib.h>
#include <string.h>

#include "core/message.h"
#include "core/text.h"
#include "script/interpreter.h"

// The commands whose words the check knows: the rest of the line is theirs.
static bool takesTheLine(const char* word)
{
    return word[0] == '#' || sameWord(word, "source:") || sameWord(word, "arguments:") || sameWord(word, "exec") ||
           sameWord(word, "echoError");
}

// Checks the command words of one line, in place; returns the warnings printed.
static int checkLine(const char* programName, unsigned number, char* line)
{
    char* position = nullptr;
    for (char* word = nextLine(line, kWordDelimiters, &position); word;
         word = nextLine(nullptr, kWordDelimiters, &position)) {
        // echoError's words after an unset variable run as commands; whether one
        // will be unset cannot be known here, so its line is not read further.
        if (takesTheLine(word)) return 0;
        if (sameWord(word, "ifdef")) {
            const char* variable = nextLine(nullptr, kWordDelimiters, &position);
            const char* brace = nextLine(nullptr, kWordDelimiters, &position);
            if (brace && sameText(brace, "{")) continue;
            printEscaped("%s: warning: line %u: %s %s without {: the launcher stops there\n", programName, number, word,
                       variable);
            return 1;
        }
        if (sameWord(word, "}else{") || sameText(word, "}")) continue;
        if (sameWord(word, "addPath")) {
            int words = 0;
            while (words < 3 && nextLine(nullptr, kWordDelimiters, &position)) ++words;
            if (words == 3) continue;
            printEscaped("%s: warning: line %u: %s requires 3 parameters: the launcher stops there\n", programName,
                       number, word);
            return 1;
        }
        printEscaped("%s: warning: line %u: %s is not a command: the launcher stops there\n", programName, number, word);
        return 1;
    }
    return 0;
}

int checkScript(const char* programName, const char* script)
{
    size_t length = strlen(script);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (!copy) return 0;  // a check, not a condition of the build
    memcpy(copy, script, length + 1);
    int warnings = 0;
    unsigned number = 1;
    for (char* line = copy; *line;) {
        // A line ends at LF, CR or CR LF, as the launcher reads it.
        char* end = line;
        while (*end && *end != '\r' && *end != '\n') ++end;
        char* next = end;
        if (*next == '\r') ++next;
        if (*next == '\n' && (next == end || *end == '\r')) ++next;
        *end = '\0';
        warnings += checkLine(programName, number++, line);
        line = next;
    }
    free(copy);
    return warnings;
}
