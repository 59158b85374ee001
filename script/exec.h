#pragma once

// The launcher's handler for command words the interpreter does not know: `exec`
// starts the program named by the rest of the line with the launcher's own command
// line and never returns when it starts; every other word is refused with -1.
int execCommand(const char* sourceName, char* word);

// The launcher's argument vector, kept for the guard against starting itself.
extern char** savedArgv;

// Before the script runs: keeps argv as savedArgv and reads the depth the
// launcher inherits (LAUNCHSTAMP_DEPTH), which the script cannot change.
void launcherStarts(char** argv);

// 0 while no program has failed to start; otherwise the status of the last
// failure: 127 when the program was not found, 126 when it could not run.
extern int startFailure;
