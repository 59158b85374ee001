#include "script/exec.h"

#include <stdlib.h>
#include <string.h>

#include "platform/message.h"
#include "core/text.h"
#include "platform/platform.h"
#include "script/interpreter.h"

char** savedArgv = nullptr;
int startFailure = 0;

// Launchers that start each other (A starts B, B starts A) would go on for ever.
// Each hands its program its depth, the inherited one plus one; one that would
// be deeper than this starts nothing.
constexpr long kMaxDepth = 32;

// This launcher's depth: what LAUNCHSTAMP_DEPTH held when it started (absent
// or not a number: 0), plus one. Read before the script runs, and set again
// right before each start, so that no script can change what its program sees.
static long depth = 0;

void launcherStarts(char** argv)
{
    savedArgv = argv;
    const char* inherited = envLookup("LAUNCHSTAMP_DEPTH");
    for (const char* digit = inherited; digit && *digit; ++digit) {
        if (*digit < '0' || *digit > '9') {
            depth = 0;
            break;
        }
        if (depth <= kMaxDepth) depth = depth * 10 + (*digit - '0');
    }
    ++depth;
}

// What `arguments:` puts before the user's words, and the folder `workDir:`
// names, for every later start; none while unset.
static const char* launchArguments = nullptr;
static const char* workDirectory = nullptr;
// A workDir: whose variable is unset: its text as written and the variable's
// name, until the next workDir:. Every start meanwhile fails: the program would
// otherwise run in another folder than the one meant.
static const char* workUnsetText = nullptr;
static char* workUnset = nullptr;

static void reportStart(const char* program, const char* commandLine)
{
    trace("starting %s: %s", program, commandLine);
}

int execCommand(const char* sourceName, char* word)
{
    if (sameWord(word, "arguments:")) {
        // <launcherDir> is put in where the program's command line is made (on
        // POSIX inside each word, once the words are split): the trace of the
        // start shows it.
        launchArguments = restOfLine();
        if (traceOn()) {
            // Shown as the program will get it: the folder in place.
            char* shown = launchArguments ? expandLauncherDir(launchArguments, true) : nullptr;
            trace("%s %s", word, shown ? shown : launchArguments);
            free(shown);
        }
        return 0;
    }
    bool directory = sameWord(word, "workDir:");
    if (!directory && !sameWord(word, "exec")) {
        printError("%s: %s is not supported\n", sourceName, word);
        return -1;
    }
    const char* program = restOfLine();
    // The program may be named from a variable's folder or the launcher's own;
    // the guard and every message see the name so made.
    char* unset = nullptr;
    char* expanded = program ? expandPath(program, &unset) : nullptr;
    trace("%s %s", word, expanded ? expanded : program);
    if (directory) {
        // Kept for every later start, as long as the launcher runs.
        free(workUnset);
        workUnset = unset;
        workUnsetText = program;
        workDirectory = expanded ? expanded : program;
        return 0;
    }
    if (unset) {
        printEscaped("%s: %s is not set\n", program, unset);
        free(unset);
        startFailure = 127;
        return 0;
    }
    if (expanded) program = expanded;
    // The same file under any spelling (full path, other case, a link) would
    // start the launcher again, forever. The file decides where the launcher
    // knows its own; the name it was started by only where it does not (a caller
    // may choose any argv[0]).
    int own = program ? isOwnImage(program) : 0;
    if (own > 0 || (own < 0 && sameText(program, savedArgv[0]))) {
        printEscaped("%s won't run itself recursively\n", program);
        free(expanded);
        return -1;
    }
    if (depth > kMaxDepth) {
        printEscaped("%s: not starting %s: launchers nested too deep\n", sourceName, program);
        free(expanded);
        return -1;
    }
    if (workUnset) {
        printEscaped("%s: not starting %s: workDir: %s: %s is not set\n", sourceName, program, workUnsetText, workUnset);
        free(expanded);
        startFailure = 126;
        return 0;
    }
    // After the script, whatever it did to the variable (set anew only when it
    // differs: the environment keeps every text it takes). A depth it cannot
    // take is no reason not to start.
    char number[24];
    formatText(number, sizeof number, "%li", depth);
    const char* now = envLookup("LAUNCHSTAMP_DEPTH");
    if (!now || !sameText(now, number))
        if (char* entry = formatHeap("LAUNCHSTAMP_DEPTH=%s", number))
            if (envUpdate(entry) != 0) free(entry);
    // Returns only when the program failed to start; the script goes on. The
    // command line is shown only when traced: every launch passes here.
    startFailure = startProgram(sourceName, program, savedArgv, launchArguments, workDirectory,
                                traceOn() ? reportStart : nullptr);
    free(expanded);
    return 0;
}
