#pragma once

// The argument vector of a launcher, kept for the exec command's recursion guard.
extern char** savedArgv;

int entry(int argc, char** argv, char** envp);
