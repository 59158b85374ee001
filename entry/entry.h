#pragma once

// The program's entry: a configured program runs its script, an unconfigured
// one is the builder. Returns the exit status.
int entry(int argc, char** argv, char** envp);
