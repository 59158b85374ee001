#pragma once
// What differs between Windows and POSIX. Portable code calls these names;
// the build picks one implementation file.
#include <stddef.h>
#include <stdint.h>

// Windows has no main: its start-up (entry/windows_main.cpp) takes the argument
// vector from here, made of the command line as the C runtime would split it
// (UTF-8), and ends the process with the entry's status. Standard streams need
// no setting up: every write goes straight to the system's handle.
char** startArguments(int* argc);
[[noreturn]] void endProcess(int status);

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
// for it; argv0 only where no such service exists (searched along PATH when it
// holds no slash, as the shell found it). *name (when asked for) is set to the
// name to report the file by.
int selfImageOpen(Input* input, const char* argv0, const char** name);
void inputClose(Input* input);
// Standard input as text: on Windows CR LF arrives as LF and Ctrl-Z ends it.
Input standardInput();
// When standard input is a terminal, the keys that end the input there; none
// otherwise.
const char* terminalEndOfInput();

// Writes all of a text to standard output (1) or standard error (2), at once:
// 0, or an error number. Texts are UTF-8 inside the program; on Windows a
// console shows every character, and a file or pipe gets the ANSI code page.
int putStandard(int stream, const char* data, size_t length);
// The same for bytes that a file or pipe must receive unchanged (a script as it
// is stored); a console shows them decoded as a launcher decodes its script.
int putStored(int stream, const char* data, size_t length);

// The text a launcher runs, from its block: the block itself, or on Windows,
// where a script not in UTF-8 is in the ANSI code page, the block decoded to
// UTF-8 (once, at the start).
char* launcherScript(char* block);

// The system's text for an error number.
const char* errorText(int error);

// The builder's output. A regular file is written under a temporary name in its
// directory (or as an unnamed file, where the system has them) and moved into
// place only when complete, so a failed build leaves the old file; where the
// directory takes no new file but the file itself may be written, the copy is
// made aside and written over it at the end. A device or pipe is written as it
// stands. Every write goes straight through the system's handle: a failing one
// is seen at once.
struct OutputFile {
    intptr_t handle;         // what the copy is written to: a file descriptor, or a Windows HANDLE
    bool open;
    intptr_t directory;      // POSIX: the output's directory, held from the start to the end
    intptr_t target;         // POSIX: the existing file, when the copy is written over it in place
    char* tempName;          // the copy's name until it takes the output's, or none
    char* finalName;         // the output's name in its directory (POSIX) or its path (Windows)
    bool replacing;          // an existing file is replaced: it keeps its mode and owner
    bool inPlace;            // the copy is made aside and written over the existing file
    unsigned mode;
    long owner, group;
    char* problem;           // what a failure concerns, when not the output: its directory
};

// 0, or an error number with nothing printed. Refuses an existing output that
// may not be written, as opening it would.
int outputOpen(OutputFile* output, const char* name);
// Writes all of data or fails; the count written, with errno set when short.
size_t outputWrite(OutputFile* output, const char* data, size_t length);
// Closes and moves the file into place; 0, or -1 with errno set.
int outputCommit(OutputFile* output);
// Removes what builds killed before their end left in the output's directory:
// files of the builder's own temporary naming, the user's own, older than a
// minute, of the very size of the copy written (whole launchers of the same
// template). Best effort, silent; after the copy is written.
void removeLeftovers(OutputFile* output);
// Closes and removes the unfinished file; after a failed open, releases what
// the open left for its message.
void outputDiscard(OutputFile* output);

// Starts program (none: a program that is not found) with the launcher's own
// command line, inheriting handles and environment, and ends the process with
// the program's exit code. arguments (may be none): words put into that command
// line after its first, before the ones the user typed: on Windows as written,
// on POSIX split at blanks and tabs, double quotes grouping a word; in either,
// <launcherDir> stands for the launcher's own directory wherever it stands (on
// POSIX inside the word it is in, whatever the directory holds). On POSIX the
// program gets its own path as written as its first argument, as from a shell.
// directory (may be none): the working directory the program starts in; a
// relative program counts from the current one all the same (on POSIX it is
// then named by its full path).
// report (may be none) is told the program and the command line it gets, just
// before it starts. Returns only when it failed to start, after printing why:
// 127 when the program was not found, 126 otherwise.
using StartReport = void (*)(const char* program, const char* commandLine);
int startProgram(const char* sourceName, const char* program, char** argv, const char* arguments,
                 const char* directory, StartReport report);

// Whether path names an existing file or directory.
bool pathExists(const char* path);

// The running program's own file name, without its directory; "" when the
// system does not say.
const char* ownName();

// The directory of the running program's own file, links resolved, without a
// separator at its end (empty for the root); none when the system does not say.
const char* ownDirectory();

// A file of the installation the running program belongs to: relative (with
// "/" between its parts) to the directory above the program's own. On the heap;
// none when the program cannot tell its file.
char* installedFile(const char* relative);

// Whether path names the file of the running program: 1 it does, 0 it does
// not, -1 the program cannot tell its own file.
int isOwnImage(const char* path);

// Whether name is the file that standard input reads.
bool isStandardInput(const char* name);

// Whether both names lead to one existing file (links and other spellings too).
bool isSameFile(const char* first, const char* second);
