#pragma once

// Splits a Windows command line into an argument vector as the C runtime does
// for main. The vector and its texts are one heap allocation each, kept for the
// life of the process; none when memory runs out. An empty line gives one empty
// argument.
char** splitCommandLine(const char* line, int* count);
