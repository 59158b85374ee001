#pragma once
// Runs the real binaries of one build, natively or under wine, for the
// end-to-end tests. The build is chosen by the environment (see loadTarget).
#include <string>
#include <vector>

struct Outcome {
    int status = -1;  // exit status as the caller sees it (8 bits); -1 when killed
    int signal = 0;
    long peakKb = 0;  // the process's peak resident size
    std::string out;
    std::string err;
};

struct Target {
    std::string name;              // "native", "win64", or an emulated Windows build
    bool windows = false;
    bool emulated = false;         // a Windows build run by the emulator rather than wine
    bool sanitized = false;        // built with the sanitizers, which need /proc and much address space
    std::string tool;              // the unconfigured launchstamp
    std::string child;             // fixture: prints its command line, exits with a chosen code
    std::string driver;            // Windows fixture: prints a started program's full exit code
    std::vector<std::string> loader;  // prefix that runs the build's programs ({} natively)
    std::string exe;               // file name suffix of programs
    bool checksScripts = true;     // its builder warns of a script's faults (not the ARM64 Windows build)
};

// LS_TARGET, LS_SANITIZED, LS_TOOL, LS_CHILD, LS_DRIVER, LS_WINE, LS_WINEPREFIX, LS_EMULATOR
// (the words that run a program of an emulated build), and LS_WRAP (words put
// before every native program, valgrind for one). Sets a failure reason when
// the target cannot run here.
const Target& loadTarget(std::string* problem);

struct RunOptions {
    std::string input;                 // standard input
    std::vector<std::string> env;      // "NAME=value" sets, "NAME" removes
    std::string cwd;                   // working directory, or the current one
    long fileSizeLimit = -1;           // RLIMIT_FSIZE for the child, SIGXFSZ ignored unless killed
    bool stderrToOut = false;          // standard error into the same file as standard output
    long uid = -1;                     // run as this user and group (from root)
    std::vector<std::string> rawEnv;   // entries added as they stand, "=x" or "A=B=C" too
    // Standard input otherwise: "closed", "write-only" (a file opened for
    // writing), "terminal" (a pseudo-terminal that gives input and then its end),
    // "nonblocking" (a pipe that does not block, the input written once the
    // program waits in poll), "socket" (a listening socket), or a path to open
    // for reading (a directory, say).
    std::string stdinKind;
    std::string argv0;                 // the program's argv[0], when not its path
    bool killedByFileSize = false;     // SIGXFSZ left to end the program
    long memoryLimit = -1;             // RLIMIT_AS, in bytes
};

Outcome run(const Target& target, const std::vector<std::string>& argv, const RunOptions& options = {});

// The bound for a program that may take programKb of memory itself: under the
// sanitizers, whose runtime takes a fixed share of its own, that share (the
// peak of a run that does next to nothing) is added.
long memoryBoundKb(const Target& target, long programKb);

// The argv[0] a program of the target sees when started by this absolute path.
std::string seenPath(const Target& target, const std::string& path);

std::string makeTempDir();
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
std::vector<std::string> listDir(const std::string& dir);  // sorted, without . and ..
