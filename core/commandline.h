#pragma once

// Where a Windows command line's first word (the program's name) ends, as the
// C runtime finds it: at the first blank outside double quotes; the quotes
// are dropped and backslashes are plain characters. The name goes to out
// (room for the line), NUL-terminated, when out is given.
const char* programNameEnd(const char* line, char* out);

// Splits a Windows command line into an argument vector as the C runtime does
// for main. The vector and its texts are one heap allocation each, kept for the
// life of the process; none when memory runs out. An empty line gives one empty
// argument.
char** splitCommandLine(const char* line, int* count);
