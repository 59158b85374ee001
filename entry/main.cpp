/*
 * Starts the program by handing the standard main arguments to entry.
 */
#include "entry/entry.h"

int main(int argc, char** argv, char** envp) { return entry(argc, argv, envp); }
