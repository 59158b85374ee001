/*
 * Runs a build's programs for the end-to-end tests and gathers what they did. loadTarget reads the
 * environment once into a shared Target that every later call gets back. run forks a child whose
 * standard streams are files, a terminal, a pipe or a socket in a fresh temporary directory. It
 * then collects the exit status, signal, peak memory and output, strips the CR of Windows line
 * ends, and retries a start that wine itself broke. The file helpers serve both the harness and
 * the tests.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

// Swapped in the child when raw environment entries must be added.
extern char** environ;

// Only an unset variable gives the fallback; one set to an empty value gives "".
static std::string envOr(const char* name, const char* fallback = "")
{
    const char* value = getenv(name);
    return value ? value : fallback;
}

// Programs run as another user read the leak checker's suppressions too: the
// file is copied where anyone may read it (the build tree may be private).
static void shareSanitizerSuppressions()
{
    std::string options = envOr("LSAN_OPTIONS");
    size_t at = options.find("suppressions=");
    if (at == std::string::npos) return;
    // start skips the 13 characters of "suppressions="; the path runs to the next ':' or the end,
    // so "a=1:suppressions=/b/s.txt:c=2" gives "/b/s.txt".
    size_t start = at + 13, end = options.find(':', start);
    std::string path = options.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Static so the capture-less atexit lambda can reach the name that mkstemp writes into it in
    // place.
    static std::string shared = envOr("TMPDIR", "/tmp") + "/launchstamp-lsan-XXXXXX";
    int fd = mkstemp(shared.data());
    if (fd < 0) return;
    std::string data = readFile(path);
    bool written = write(fd, data.data(), data.size()) == ssize_t(data.size()) && fchmod(fd, 0644) == 0;
    close(fd);
    if (!written) return;
    atexit([] { unlink(shared.c_str()); });
    // Only the path is swapped; the other options keep their places.
    options.replace(start, path.size(), shared);
    setenv("LSAN_OPTIONS", options.c_str(), 1);
}

// Filled on the first call only; later calls return the same Target and reason, and problem may be
// null.
const Target& loadTarget(std::string* problem)
{
    static Target target;
    static std::string reason;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        target.name = envOr("LS_TARGET", "native");
        // Any name but "native" is taken for a Windows build.
        target.windows = target.name != "native";
        target.emulated = target.name.find("emulated") != std::string::npos;
        target.sanitized = envOr("LS_SANITIZED") == "1";
        target.tool = envOr("LS_TOOL");
        target.child = envOr("LS_CHILD");
        target.driver = envOr("LS_DRIVER");
        target.exe = target.windows ? ".exe" : "";
        // rfind at position 0 is a prefix test: names starting with "winarm64" do not check
        // scripts.
        target.checksScripts = target.name.rfind("winarm64", 0) != 0;
        std::string wrap = envOr(target.emulated ? "LS_EMULATOR" : "LS_WRAP");
        // Splits on single spaces and drops empty words, so "valgrind  -q" gives {"valgrind",
        // "-q"}; wine builds set their loader below instead.
        for (size_t at = 0; (!target.windows || target.emulated) && at < wrap.size();) {
            size_t end = wrap.find(' ', at);
            if (end == std::string::npos) end = wrap.size();
            if (end > at) target.loader.push_back(wrap.substr(at, end - at));
            at = end + 1;
        }
        if (target.emulated && target.loader.empty()) reason = "no emulator given (LS_EMULATOR)";
        if (target.windows && !target.emulated) {
            std::string wine = envOr("LS_WINE", "/usr/lib/wine/wine64");
            target.loader = {wine};
            if (access(wine.c_str(), X_OK) != 0) reason = "wine loader not found: " + wine;
            std::string prefix = envOr("LS_WINEPREFIX");
            if (!prefix.empty()) setenv("WINEPREFIX", prefix.c_str(), 1);
            setenv("WINEDEBUG", "-all", 1);
        }
        if (target.windows) {
            // Wine takes its ANSI code page and its file names' encoding from
            // the locale: Windows-1252 and UTF-8 under C.UTF-8, which every
            // machine has.
            setenv("LC_ALL", "C.UTF-8", 1);
        }
        // Checked only when nothing failed earlier, so the first reason found is the one reported.
        if (reason.empty() && access(target.tool.c_str(), R_OK) != 0) reason = "tool not built: " + target.tool;
        shareSanitizerSuppressions();
    }
    if (problem) *problem = reason;
    return target;
}

// mkdtemp rewrites the XXXXXX in place, hence the writable, NUL-terminated copy; a test cannot go
// on without the directory, so failure aborts.
std::string makeTempDir()
{
    std::string base = envOr("TMPDIR", "/tmp") + "/launchstamp-test-XXXXXX";
    std::vector<char> name(base.begin(), base.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) abort();
    return name.data();
}

// A file that cannot be opened reads as empty; reading stops at end of file or at the first error.
std::string readFile(const std::string& path)
{
    std::string data;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return data;
    char buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, size_t(got));
    close(fd);
    return data;
}

// Loops because write may take only part of the data.
void writeFile(const std::string& path, const std::string& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    for (size_t done = 0; done < data.size();) {
        ssize_t put = write(fd, data.data() + done, data.size() - done);
        if (put <= 0) abort();
        done += size_t(put);
    }
    close(fd);
}

bool fileExists(const std::string& path)
{
    struct stat info;
    // lstat, so a dangling symbolic link still counts as present.
    return lstat(path.c_str(), &info) == 0;
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
        closedir(d);
    }
    // Sorted because readdir returns entries in no set order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string seenPath(const Target& target, const std::string& path)
{
    if (!target.windows || path.empty() || path[0] != '/') return path;
    // Wine maps the Unix root to drive Z:, so "/tmp/a/b" is seen as "Z:\tmp\a\b"; relative paths
    // pass unchanged.
    std::string seen = "Z:" + path;
    for (char& c : seen)
        if (c == '/') c = '\\';
    return seen;
}

static Outcome runOnce(const Target& target, const std::vector<std::string>& argv, const RunOptions& options);

// Wine itself now and then fails to start a program on a loaded machine: its
// client loses the server, or the process ends with 1 before any of the
// program's code ran. The program under test never ends with 1 in silence, so
// such a run is wine's, and is made again.
static bool wineFailed(const Outcome& outcome)
{
    return outcome.err.find("wine client error") != std::string::npos ||
           (outcome.status == 1 && outcome.out.empty() && outcome.err.empty());
}

// Retries only under wine, not the emulator: at most three starts. The last outcome is returned
// even when wine failed every time.
Outcome run(const Target& target, const std::vector<std::string>& argv, const RunOptions& options)
{
    Outcome outcome = runOnce(target, argv, options);
    for (int retry = 0; target.windows && !target.emulated && retry < 2 && wineFailed(outcome); ++retry)
        outcome = runOnce(target, argv, options);
    return outcome;
}

static Outcome runOnce(const Target& target, const std::vector<std::string>& argv, const RunOptions& options)
{
    // Each run gets its own directory holding the input, output and error files.
    std::string dir = makeTempDir();
    std::string inPath = dir + "/in", outPath = dir + "/out", errPath = dir + "/err";
    writeFile(inPath, options.input);

    // The loader words go first, so the program's own argv[0] sits at index loader.size().
    std::vector<std::string> words = target.loader;
    words.insert(words.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (auto& word : words) args.push_back(word.data());
    args.push_back(nullptr);

    // A terminal for standard input: the script and the end-of-input key are
    // typed ahead, and the terminal hands them over as it would.
    int terminal = -1;
    std::string terminalName;
    if (options.stdinKind == "terminal") {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) abort();
        terminalName = ptsname(terminal);
        // The end-of-input key (Ctrl-D) is written to the master before the child opens the slave,
        // so all input waits in the terminal.
        std::string typed = options.input + "\x04";
        if (write(terminal, typed.data(), typed.size()) != ssize_t(typed.size())) abort();
    }

    // A pipe that does not block its reader, the input written only once the
    // program waits for it; or a socket that takes connections but sends nothing.
    int pipeEnds[2] = {-1, -1};
    // Only the read end is non-blocking; the parent writes through a blocking end.
    if (options.stdinKind == "nonblocking" && (pipe(pipeEnds) != 0 || fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK) != 0))
        abort();
    int listening = -1;
    if (options.stdinKind == "socket") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string socketPath = dir + "/socket";
        // Copies the terminating NUL too.
        memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        listening = socket(AF_UNIX, SOCK_STREAM, 0);
        if (listening < 0 || bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listening, 1) != 0)
            abort();
    }

    pid_t pid = fork();
    if (pid == 0) {
        if (pipeEnds[1] >= 0) close(pipeEnds[1]);
        // The pipe, the socket and the named kinds come first; an empty or "closed" kind reads the
        // input file, and any other kind is a path.
        int in = pipeEnds[0] >= 0 ? pipeEnds[0] : listening >= 0 ? listening
                 : options.stdinKind == "write-only" ? open(inPath.c_str(), O_WRONLY)
                 : options.stdinKind == "terminal"  ? open(terminalName.c_str(), O_RDWR | O_NOCTTY)
                 : options.stdinKind.empty() || options.stdinKind == "closed" ? open(inPath.c_str(), O_RDONLY)
                                                                               : open(options.stdinKind.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Sharing one descriptor keeps the order in which the two streams were written.
        int err = options.stderrToOut ? out : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Descriptor 0 is made and then closed, so the program starts with no standard input.
        if (options.stdinKind == "closed") close(0);
        for (const auto& change : options.env) {
            size_t equals = change.find('=');
            if (equals == std::string::npos)
                unsetenv(change.c_str());
            else
                setenv(change.substr(0, equals).c_str(), change.substr(equals + 1).c_str(), 1);
        }
        // 126 marks a failed setup, 127 a failed exec.
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        // The group must change while still root, since setuid gives up the right to setgid; the
        // same number serves as user and group.
        if (options.uid >= 0 && (setgid(gid_t(options.uid)) != 0 || setuid(uid_t(options.uid)) != 0)) _exit(126);
        if (options.memoryLimit >= 0) {
            rlimit limit{rlim_t(options.memoryLimit), rlim_t(options.memoryLimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (!options.argv0.empty()) args[target.loader.size()] = const_cast<char*>(options.argv0.c_str());
        if (options.fileSizeLimit >= 0) {
            // An ignored SIGXFSZ stays ignored across exec, so writes past the limit fail with
            // EFBIG instead of ending the program.
            if (!options.killedByFileSize) signal(SIGXFSZ, SIG_IGN);
            rlimit limit{rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Entries are appended directly, so "=x" or "A=B=C" reach the program as they stand,
        // unparsed.
        if (!options.rawEnv.empty()) {
            std::vector<char*> entries;
            for (char** entry = environ; *entry; ++entry) entries.push_back(*entry);
            for (const auto& entry : options.rawEnv) entries.push_back(const_cast<char*>(entry.c_str()));
            entries.push_back(nullptr);
            environ = entries.data();
            execvp(words[0].c_str(), args.data());
            _exit(127);
        }
        execvp(words[0].c_str(), args.data());
        _exit(127);
    }
    int wstatus = 0;
    struct rusage usage {};
    if (pipeEnds[0] >= 0) {
        close(pipeEnds[0]);
        // Waiting: blocked in poll (7) or ppoll (271), as /proc tells; or gone.
        for (bool waiting = false; !waiting;) {
            // A child that ends before it waits is reaped here, and its input is then never
            // written.
            if (wait4(pid, &wstatus, WNOHANG, &usage) == pid) {
                pid = -1;
                break;
            }
            std::string call = readFile("/proc/" + std::to_string(pid) + "/syscall");
            // /proc's syscall file starts with the number of the call the thread is blocked in,
            // followed by a space.
            waiting = call.rfind("7 ", 0) == 0 || call.rfind("271 ", 0) == 0;
            if (!waiting) sched_yield();
        }
        if (pid > 0 && write(pipeEnds[1], options.input.data(), options.input.size()) != ssize_t(options.input.size()))
            abort();
        close(pipeEnds[1]);
    }
    if (listening >= 0) close(listening);
    // Skipped when the loop above already reaped the child and filled wstatus and usage.
    if (pid > 0) wait4(pid, &wstatus, 0, &usage);
    // Closed only after the child ends, so typed-ahead input stays readable throughout.
    if (terminal >= 0) close(terminal);
    Outcome outcome;
    // Linux reports ru_maxrss in kilobytes.
    outcome.peakKb = usage.ru_maxrss;
    // status stays -1 for a killed program, and signal stays 0 for one that exited.
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
    outcome.out = readFile(outPath);
    outcome.err = options.stderrToOut ? "" : readFile(errPath);
    if (target.windows) {
        // The runtime's text mode writes every "\n" of a message as CR LF.
        for (std::string* text : {&outcome.out, &outcome.err})
            for (size_t at = 0; (at = text->find("\r\n", at)) != std::string::npos;) text->erase(at, 1);
    }
    if (target.windows && !target.emulated) {
        // Now and then, on a loaded machine, Linux's dynamic loader complains
        // on its way out of a wine process ("Inconsistency detected by ld.so:
        // dl-fini.c: ..."): wine's own noise, after the program ended.
        const std::string noise = "Inconsistency detected by ld.so: ";
        for (size_t at = 0; (at = outcome.err.find(noise, at)) != std::string::npos;) {
            // Only a match at the start of a line is noise; elsewhere the search moves past it.
            if (at > 0 && outcome.err[at - 1] != '\n') {
                at += noise.size();
                continue;
            }
            size_t end = outcome.err.find('\n', at);
            // Removes the whole line with its newline, or to the end when no newline follows.
            outcome.err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
        }
    }
    unlink(inPath.c_str());
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    rmdir(dir.c_str());
    return outcome;
}

long memoryBoundKb(const Target& target, long programKb)
{
    // idle is static: measured once, by the first sanitized call's run of the tool with --version,
    // and reused after.
    if (!target.sanitized) return programKb;
    static const long idle = run(target, {target.tool, "--version"}).peakKb;
    return programKb + idle;
}
