#pragma once
// What differs between Windows and POSIX. Portable code calls these names;
// the build picks one implementation file.
#include <stddef.h>
#include <stdint.h>

// Environment lookup: names compare without regard to ASCII case, and an exact
// match wins where several names differ only in case. The empty name is never set.
const char* envLookup(const char* name);

// Environment update with one heap "NAME=value" text. "NAME=" removes the
// variable; an empty NAME is refused with -1. On success the environment owns
// the text (it may be the variable's entry from now on); on failure the caller does.
int envUpdate(char* text);

// A byte source read in blocks: a file, standard input, or whatever a test
// supplies. The program keeps no stream buffers of its own: the builder reads
// whole windows, and the intake reads lines out of its own block.
struct Input {
    // Up to size bytes into buffer: the count, 0 at the end, or -1 with errno set.
    long (*read)(Input* input, char* buffer, size_t size);
    intptr_t handle;  // a file descriptor, or a Windows HANDLE
};

// Opens a file for binary reading: 0, or an error number with nothing printed.
int inputOpen(Input* input, const char* name);
// The file holding the running program's image, by the path the system reports
// for it; argv0 only where no such service exists.
int selfImageOpen(Input* input, const char* argv0);
void inputClose(Input* input);
// Standard input as text: on Windows CR LF arrives as LF and Ctrl-Z ends it.
Input standardInput();

// Writes all of data to standard output (1) or standard error (2), at once:
// 0, or an error number.
int putStandard(int stream, const char* data, size_t length);

// The system's text for an error number.
const char* errorText(int error);

// The builder's output: written under a temporary name beside the final one and
// moved into place only when complete, so a failed build leaves the old file.
// Written straight through the system's handle: every write is final, and a
// failing one is seen at once.
struct OutputFile {
    intptr_t handle;  // a file descriptor, or a Windows HANDLE
    bool open;
    char* tempName;   // none when the output is written in place (a device)
    char* finalName;
};

// 0, or an error number with nothing printed. Refuses an existing output that
// may not be written, as opening it would.
int outputOpen(OutputFile* output, const char* name);
// Writes all of data or fails; the count written, with errno set when short.
size_t outputWrite(OutputFile* output, const char* data, size_t length);
// Closes and moves the file into place; 0, or -1 with errno set.
int outputCommit(OutputFile* output);
// Closes and removes the unfinished file.
void outputDiscard(OutputFile* output);

// Starts program (none: a program that is not found) with the launcher's own
// command line, inheriting handles and environment, and ends the process with
// the program's exit code. Returns only when it failed to start, after printing
// why: 127 when the program was not found, 126 otherwise.
int startProgram(const char* sourceName, const char* program, char** argv);

// Whether path names the file of the running program.
bool isOwnImage(const char* path);

// Owner read and write; keeps any execute permission.
void makeOwnerWritable(const char* name);
