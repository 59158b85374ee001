#pragma once

// Builder mode: the builder's command line, the script from standard input, and
// the copy of the program with the script in it. Returns the exit status.
int builderRun(int argc, char** argv);
