#pragma once

// Reads a launch script as a launcher would, without running anything, and
// warns on standard error, one line each with its line number, where a launcher
// would stop with a script error: a command word that is no command, an ifdef
// without its {, an addPath with fewer than 3 words. programName prefixes them.
// Returns the number of warnings.
int checkScript(const char* programName, const char* script);

// Whether this build's builder checks the scripts it stamps: every build but
// the ARM64 Windows one, which leaves the check out for its size.
#ifndef LS_SCRIPT_CHECK
#define LS_SCRIPT_CHECK 1
#endif
constexpr bool kScriptCheck = LS_SCRIPT_CHECK != 0;
