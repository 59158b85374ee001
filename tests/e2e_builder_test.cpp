// Builder mode, end to end: the real tool writes real launchers.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <vector>

#include "core/scriptblock.h"
#include "e2e.h"
#include "pe.h"

namespace {

class Builder : public E2ETest {
protected:
    std::string argv0() const { return seenPath(target(), target().tool); }

    // The script a launcher holds: its block's bytes up to the first NUL.
    std::string embeddedScript(const std::string& launcher)
    {
        std::string tool = readFile(target().tool), copy = readFile(launcher);
        size_t at = blockOffset(tool);
        EXPECT_NE(at, std::string::npos);
        if (at == std::string::npos || copy.size() < at + kBlockSize) return "<no block>";
        return std::string(copy.c_str() + at);
    }

    // The copy equals the tool but for bytes 0..L of the block, and on Windows
    // the checksum that its new bytes make.
    void expectStampedCopy(const std::string& launcher, const std::string& script)
    {
        std::string tool = readFile(target().tool), copy = readFile(launcher);
        ASSERT_EQ(copy.size(), tool.size());
        size_t at = blockOffset(tool);
        ASSERT_NE(at, std::string::npos);
        std::string expected = tool;
        expected.replace(at, script.size() + 1, script.c_str(), script.size() + 1);
        if (target().windows) {
            PeInfo pe = readPe(copy);
            EXPECT_EQ(pe.checksum, expectedChecksum(copy, pe.checksumOffset));
            expected.replace(pe.checksumOffset, 4, copy, pe.checksumOffset, 4);
        }
        EXPECT_TRUE(copy == expected) << "copy differs outside bytes 0.." << script.size() << " of the block";
        EXPECT_EQ(blockCount(copy), 0u);
    }

    std::vector<std::string> strays(const std::string& dir, const std::string& keep)
    {
        std::vector<std::string> names;
        for (const auto& name : listDir(dir))
            if (name != keep) names.push_back(name);
        return names;
    }
};

TEST_F(Builder, UsageWithoutOutputName)
{
    Outcome outcome = run(target(), {target().tool}, {.input = "echoError x\n"});
    EXPECT_EQ(outcome.err, "usage: " + argv0() + " < script outfile\n");
    EXPECT_EQ(outcome.status, 22);
}

// The Windows start-up splits the command line itself: a quoted output name
// keeps its blanks, and the one argument after --show is read whole.
TEST_F(Builder, QuotedOutputNameOnWindows)
{
    if (!target().windows) GTEST_SKIP() << "Windows command lines";
    std::string out = dir_ + "/a  b" + target().exe;
    // Wine quotes the argument with blanks in the line it makes; the driver
    // starts the tool with the rest of that line as it stands.
    Outcome outcome = run(target(), {target().driver, seenPath(target(), target().tool), seenPath(target(), out)},
                          {.input = "echoError spaced\n"});
    EXPECT_EQ(outcome.out, "exit=0x00000000\n");
    expectStampedCopy(out, "echoError spaced\n");
    EXPECT_EQ(run(target(), {target().tool, "--show", out}).out, "echoError spaced\n");
}

// The builder reads its own command line as the runtime does: quotes inside
// its name (as cmd takes "C:\some dir"\launchstamp.exe) are part of the name,
// and the next word names the output.
TEST_F(Builder, QuotesInsideTheBuildersNameOnWindows)
{
    if (!target().windows) GTEST_SKIP() << "Windows command lines";
    Outcome outcome = run(target(), {target().driver, "--app", seenPath(target(), target().tool), "-"},
                          {.input = "echoError named\n",
                           .env = {"LS_DRIVER_LINE=\"C:\\no such dir\"\\x\\launchstamp.exe out.exe"},
                           .cwd = dir_});
    EXPECT_EQ(outcome.out, "exit=0x00000000\n") << outcome.err;
    expectStampedCopy(dir_ + "/out.exe", "echoError named\n");
}

// Through a symbolic link, or a chain of them with relative targets, the file
// at the end gets the launcher; the links stay as they were.
TEST_F(Builder, OutputThroughSymbolicLinks)
{
    if (target().windows) GTEST_SKIP() << "POSIX links";
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    writeFile(dir_ + "/real", "old");
    ASSERT_EQ(chmod((dir_ + "/real").c_str(), 0755), 0);  // kept by the launcher that replaces it
    ASSERT_EQ(symlink("../real", (dir_ + "/sub/inner").c_str()), 0);
    ASSERT_EQ(symlink("sub/inner", (dir_ + "/outer").c_str()), 0);
    Outcome outcome = run(target(), {target().tool, dir_ + "/outer"}, {.input = "echoError linked\n"});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    expectStampedCopy(dir_ + "/real", "echoError linked\n");
    char seen[64] = {};
    EXPECT_GT(readlink((dir_ + "/outer").c_str(), seen, sizeof seen - 1), 0);
    EXPECT_STREQ(seen, "sub/inner");
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"outer", "real", "sub"}));
    EXPECT_EQ(listDir(dir_ + "/sub"), std::vector<std::string>{"inner"});
    EXPECT_EQ(run(target(), {dir_ + "/outer"}).err, "?: linked\n");
}

// A chain of links that never reaches a file is refused with its error.
TEST_F(Builder, OutputThroughALinkLoopRefused)
{
    if (target().windows) GTEST_SKIP() << "POSIX links";
    ASSERT_EQ(symlink("b", (dir_ + "/a").c_str()), 0);
    ASSERT_EQ(symlink("a", (dir_ + "/b").c_str()), 0);
    Outcome outcome = run(target(), {target().tool, dir_ + "/a"}, {.input = "echoError x\n"});
    EXPECT_EQ(outcome.err, dir_ + "/a: Too many levels of symbolic links\n");
    EXPECT_EQ(outcome.status, ELOOP);
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"a", "b"}));
}

// Started with an empty command line, the program is named by its own file.
// (Wine hands such a child its quoted file name as the command line; Windows
// may hand it nothing, and the start-up then takes the name from the file.)
TEST_F(Builder, EmptyCommandLineOnWindows)
{
    if (!target().windows) GTEST_SKIP() << "Windows command lines";
    Outcome outcome = run(target(), {target().driver, "--empty", argv0()}, {.input = "echoError x\n"});
    EXPECT_EQ(outcome.err, "usage: " + argv0() + " < script outfile\n");
    EXPECT_EQ(outcome.out, "exit=0x00000016\n");
}

TEST_F(Builder, EmptyInputRefused)
{
    std::string out = dir_ + "/out" + target().exe;
    Outcome outcome = run(target(), {target().tool, out}, {.input = ""});
    EXPECT_EQ(outcome.err, argv0() + ": zero-length input\n");
    EXPECT_EQ(outcome.status, 22);
    EXPECT_FALSE(fileExists(out));
}

TEST_F(Builder, LongestScriptFillsTheBlock)
{
    std::string tail = "\nechoError full\n";
    std::string script = "#" + std::string(kMaxScript - 1 - tail.size(), 'x') + tail;
    ASSERT_EQ(script.size(), kMaxScript);
    std::string launcher = stamp(script);
    expectStampedCopy(launcher, script);
    EXPECT_EQ(embeddedScript(launcher), script);
    Outcome outcome = run(target(), {launcher});
    EXPECT_EQ(outcome.err, "?: full\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Builder, OneCharacterTooLongRefused)
{
    std::string out = dir_ + "/out" + target().exe;
    Outcome outcome = run(target(), {target().tool, out}, {.input = std::string(kBlockSize, 'x')});
    EXPECT_EQ(outcome.err, argv0() + ": 4288 input bytes won't fit into my 4288-byte buffer\n");
    EXPECT_EQ(outcome.status, 12);
    EXPECT_FALSE(fileExists(out));
}

TEST_F(Builder, ShortScriptKeepsTheRestOfTheFiller)
{
    std::string script = "source: s\n#" + std::string(116 - 24, '-') + "\nechoError ok";
    ASSERT_EQ(script.size(), 116u);
    std::string launcher = stamp(script);
    expectStampedCopy(launcher, script);
}

TEST_F(Builder, WordsAfterOutputIgnored)
{
    std::string out = dir_ + "/out" + target().exe;
    Outcome outcome = run(target(), {target().tool, out, "extra", "words"}, {.input = "echoError ok\n"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(embeddedScript(out), "echoError ok\n");
}

TEST_F(Builder, LauncherIgnoresInputAndArguments)
{
    std::string launcher = stamp("echoError mine\n");
    std::string other = dir_ + "/other" + target().exe;
    Outcome outcome = run(target(), {launcher, other}, {.input = "echoError theirs\n"});
    EXPECT_EQ(outcome.err, "?: mine\n");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_FALSE(fileExists(other));
}

TEST_F(Builder, RebuildReplacesLauncher)
{
    std::string launcher = stamp("echoError first\n");
    stamp("echoError second\n");
    EXPECT_EQ(run(target(), {launcher}).err, "?: second\n");
    EXPECT_EQ(strays(dir_, "launcher" + target().exe), std::vector<std::string>{});
}

TEST_F(Builder, MissingOutputDirectory)
{
    std::string out = dir_ + "/no/such/out" + target().exe;
    Outcome outcome = run(target(), {target().tool, out}, {.input = "echoError x\n"});
    EXPECT_EQ(outcome.err, out + ": No such file or directory\n");
    EXPECT_EQ(outcome.status, 2);
}

TEST_F(Builder, OutputIsADirectory)
{
    std::string out = dir_ + "/sub";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    Outcome outcome = run(target(), {target().tool, out}, {.input = "echoError x\n"});
    EXPECT_EQ(outcome.err, out + ": Is a directory\n");
    EXPECT_EQ(outcome.status, 21);
    EXPECT_EQ(strays(dir_, "sub"), std::vector<std::string>{});
    EXPECT_EQ(listDir(out), std::vector<std::string>{});
}

// A name the system will refuse, or one that names a folder, is refused with
// the system's reason, before anything is written.
TEST_F(Builder, OutputNamesRefusedForWhatTheyAre)
{
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    writeFile(dir_ + "/file", "a file");
    const char sep = target().windows ? '\\' : '/';
    struct {
        std::string name;
        std::string reason;
        int status;
    } cases[] = {
        {std::string("newname") + sep, "No such file or directory", 2},
        {std::string("sub") + sep, "Is a directory", 21},
        {std::string(256, 'n') + target().exe, target().windows ? "Filename too long" : "File name too long",
         target().windows ? 38 : ENAMETOOLONG},  // the C runtime's number
    };
    for (const auto& row : cases) {
        Outcome outcome = run(target(), {target().tool, row.name}, {.input = "echoError x\n", .cwd = dir_});
        EXPECT_EQ(outcome.err, row.name + ": " + row.reason + "\n");
        EXPECT_EQ(outcome.status, row.status) << row.name;
        EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"file", "sub"})) << row.name;
    }
    if (target().windows) {
        Outcome outcome = run(target(), {target().tool, "a<b.exe"}, {.input = "echoError x\n", .cwd = dir_});
        EXPECT_EQ(outcome.err, "a<b.exe: Invalid argument\n");
        EXPECT_EQ(outcome.status, 22);
        EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"file", "sub"}));
    } else {
        Outcome outcome = run(target(), {target().tool, "file/"}, {.input = "echoError x\n", .cwd = dir_});
        EXPECT_EQ(outcome.err, "file/: Not a directory\n");
        EXPECT_EQ(outcome.status, 20);
        // A socket is no file to write a launcher into.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string path = dir_ + "/socket";
        ASSERT_LT(path.size(), sizeof address.sun_path);
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int listening = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        outcome = run(target(), {target().tool, "socket"}, {.input = "echoError x\n", .cwd = dir_});
        close(listening);
        EXPECT_EQ(outcome.err, "socket: No such device or address\n");
        EXPECT_EQ(outcome.status, ENXIO);
    }
}

// A device is written into, never replaced by a file of the same name.
TEST_F(Builder, DeviceOutputWrittenInPlace)
{
    const std::string device = target().windows ? "NUL" : "/dev/null";
    Outcome outcome = run(target(), {target().tool, device}, {.input = "echoError x\n", .cwd = dir_});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(strays(dir_, ""), std::vector<std::string>{});
    struct stat info;
    ASSERT_EQ(stat("/dev/null", &info), 0);
    EXPECT_TRUE(S_ISCHR(info.st_mode)) << "/dev/null was replaced";
}

TEST_F(Builder, ReadOnlyOutputRefusedAndLeftAsItWas)
{
    // Root may write any file; natively the tool then runs as nobody. Wine needs
    // its prefix's owner, so under root there is nobody to run it as.
    bool asNobody = geteuid() == 0;
    if (asNobody && target().windows) GTEST_SKIP() << "root may write a read-only file";
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    std::string out = dir_ + "/out" + target().exe;
    writeFile(out, "old contents");
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    if (asNobody) ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
    std::string tool = asNobody ? toolForOthers() : target().tool;
    Outcome outcome = run(target(), {tool, out}, {.input = "echoError x\n", .uid = asNobody ? 65534 : -1});
    EXPECT_EQ(outcome.err, out + ": Permission denied\n");
    EXPECT_EQ(outcome.status, 13);
    EXPECT_EQ(readFile(out), "old contents");
    struct stat info;
    ASSERT_EQ(stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u) << "a refused build changes no mode";
}

// A build refused for any reason leaves an existing output as it was, its mode
// too: it never opened it.
TEST_F(Builder, RefusedBuildsTouchNoMode)
{
    std::string out = dir_ + "/out" + target().exe;
    writeFile(out, "old contents");
    ASSERT_EQ(chmod(out.c_str(), 0444), 0);
    struct Refusal {
        std::vector<std::string> words;
        std::string input;
        int status;
    };
    std::vector<Refusal> refusals = {
        {{out}, "", 22},                                  // empty script
        {{out}, std::string(kMaxScript + 1, 'x'), 12},    // too long
        {{"--from", dir_ + "/none", out}, "echoError x\n", 2},
    };
    if (!target().windows) {
        refusals.push_back({{"--gui", out}, "echoError x\n", 22});     // not a Windows program
        refusals.push_back({{"--from", "/bin/true", out}, "echoError x\n", 8});  // no block
    }
    for (const auto& row : refusals) {
        std::vector<std::string> argv = {target().tool};
        for (const auto& word : row.words) argv.push_back(seenPath(target(), word));
        Outcome outcome = run(target(), argv, {.input = row.input});
        EXPECT_EQ(outcome.status, row.status) << row.words[0] << ": " << outcome.err;
        struct stat info;
        ASSERT_EQ(stat(out.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0444u) << row.words[0];
        EXPECT_EQ(readFile(out), "old contents");
    }
}

TEST_F(Builder, CopyIsRunnableThroughTheUmask)
{
    if (target().windows) GTEST_SKIP() << "execute bits are a POSIX matter";
    mode_t old = umask(027);
    std::string launcher = stamp("echoError x\n");
    umask(old);
    struct stat info;
    ASSERT_EQ(stat(launcher.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0750u);
}

TEST_F(Builder, StartedThroughTheCommandSearch)
{
    std::string bin = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    std::string name = "launchstamp" + target().exe;
    writeFile(bin + "/" + name, readFile(target().tool));
    ASSERT_EQ(chmod((bin + "/" + name).c_str(), 0755), 0);
    std::string out = dir_ + "/out" + target().exe;
    RunOptions options{.input = "echoError found\n", .cwd = dir_};
    if (target().windows)
        options.env = {"WINEPATH=" + seenPath(target(), bin)};
    else
        options.env = {"PATH=" + bin};
    // Started by bare name: argv[0] is not a path to the file.
    Outcome outcome = run(target(), {"launchstamp", out}, options);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(run(target(), {out}).err, "?: found\n");
}

// A write that fails part-way, in the copy loop or at the final write, leaves
// the old launcher exactly as it was and no temporary file behind.
TEST_F(Builder, FailedWriteKeepsExistingOutput)
{
    // Under wine the failed write reaches the program as a system error that
    // the runtime has no closer number for than EIO.
    const std::string reason = target().windows ? "Input/output error" : "File too large";
    const int status = target().windows ? 5 : 27;
    // Under wine the limited runs follow at once on stamp()'s, so they find its
    // wine server still running rather than start one that would inherit the limit.
    std::string launcher = stamp("echoError old\n");
    std::string before = readFile(launcher);
    long size = long(before.size());
    // The limit also holds for the message on standard error, so it stays above it.
    for (long limit : {4288L, 10000L, size - 100}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        Outcome outcome =
            run(target(), {target().tool, launcher}, {.input = "echoError new\n", .fileSizeLimit = limit});
        EXPECT_EQ(outcome.err, launcher + ": " + reason + "\n");
        EXPECT_EQ(outcome.status, status);
        EXPECT_TRUE(readFile(launcher) == before);
        EXPECT_EQ(strays(dir_, "launcher" + target().exe), std::vector<std::string>{});
    }
    EXPECT_EQ(run(target(), {launcher}).err, "?: old\n");
}

// The program's own file cannot be read: the builder says so, names itself, and
// writes nothing.
TEST_F(Builder, OwnImageUnreadable)
{
    if (target().windows) GTEST_SKIP() << "a file that runs but cannot be read is a POSIX matter";
    bool asNobody = geteuid() == 0;
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    std::string tool = dir_ + "/launchstamp";
    writeFile(tool, readFile(target().tool));
    ASSERT_EQ(chmod(tool.c_str(), 0711), 0);  // may run, may not be read
    std::string out = dir_ + "/out";
    Outcome outcome = run(target(), {tool, out}, {.input = "echoError x\n", .uid = asNobody ? 65534 : -1});
    EXPECT_EQ(outcome.err, tool + ": Permission denied\n");
    EXPECT_EQ(outcome.status, 13);
    EXPECT_FALSE(fileExists(out));
    EXPECT_EQ(strays(dir_, "launchstamp"), std::vector<std::string>{});
}

// A huge script is refused with its exact length, and the memory the builder
// takes stays small whatever the input: under a memory limit too, where a
// script read whole would not fit.
TEST_F(Builder, HugeInputRefusedWithItsLength)
{
    if (target().windows) GTEST_SKIP() << "one platform suffices for the size; wine would only be slow";
    for (size_t size : {size_t(100) << 20, size_t(50) << 20}) {
        // The input is a file written a piece at a time: the test's own memory
        // stays out of the measure.
        std::string in = dir_ + "/in", out = dir_ + "/out";
        writeFile(in, "");
        int fd = open(in.c_str(), O_WRONLY);
        std::string piece(1 << 20, 'x');
        for (size_t done = 0; done < size; done += piece.size()) ASSERT_EQ(write(fd, piece.data(), piece.size()), ssize_t(piece.size()));
        close(fd);
        long limit = size == (size_t(50) << 20) ? 64L << 20 : -1;
        if (limit > 0 && target().sanitized) continue;  // the sanitizers reserve far more
        Outcome outcome = run(target(), {target().tool, out}, {.stdinKind = in, .memoryLimit = limit});
        EXPECT_EQ(outcome.err, argv0() + ": " + std::to_string(size) + " input bytes won't fit into my 4288-byte buffer\n");
        EXPECT_EQ(outcome.status, 12);
        EXPECT_LT(outcome.peakKb, memoryBoundKb(target(), 8 * 1024)) << "peak resident size, KiB";
        EXPECT_FALSE(fileExists(out));
        unlink(in.c_str());
    }
}

// Standard input that cannot be read is named, with the reason.
TEST_F(Builder, UnreadableStandardInputNamed)
{
    if (target().windows) GTEST_SKIP() << "standard input as POSIX gives it";
    struct {
        std::string kind;
        const char* reason;
        int status;
    } const cases[] = {
        {"closed", "Bad file descriptor", 9},
        {"write-only", "Bad file descriptor", 9},
        {dir_, "Is a directory", 21},
        {"socket", "Invalid argument", EINVAL},  // one that listens
    };
    for (const auto& row : cases) {
        std::string out = dir_ + "/out";
        Outcome outcome = run(target(), {target().tool, out}, {.stdinKind = row.kind});
        EXPECT_EQ(outcome.err, argv0() + ": standard input: " + row.reason + "\n") << row.kind;
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_FALSE(fileExists(out));
    }
}

// Standard input that does not block (a caller's choice) is waited for: the
// script comes when it comes.
TEST_F(Builder, NonBlockingStandardInputWaitedFor)
{
    if (target().windows) GTEST_SKIP() << "standard input as POSIX gives it";
    std::string out = dir_ + "/out";
    Outcome outcome = run(target(), {target().tool, out}, {.input = "echoError late\n", .stdinKind = "nonblocking"});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(run(target(), {out}).err, "?: late\n");
}

// A terminal is no script file: the builder says where it reads and how to end.
// (A Windows console as standard input is played by the emulator's model.)
TEST_F(Builder, TerminalInputIsExplained)
{
    if (target().windows && !target().emulated) GTEST_SKIP() << "wine gives no console here";
    std::string out = dir_ + "/out";
    Outcome outcome = target().windows
                          ? run(target(), {target().tool, out}, {.input = "echoError typed\n", .env = {"LS_EMU_CONSOLE=0"}})
                          : run(target(), {target().tool, out}, {.input = "echoError typed\n", .stdinKind = "terminal"});
    EXPECT_EQ(outcome.err, argv0() + ": reading the launch script from standard input; end it with " +
                               (target().windows ? "Ctrl-Z and Enter" : "Ctrl-D") + "\n");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(run(target(), {out}).err, "?: typed\n");
}

TEST_F(Builder, EmptyOutputNameGetsTheUsage)
{
    Outcome outcome = run(target(), {target().tool, ""}, {.input = "echoError x\n"});
    EXPECT_EQ(outcome.err, "usage: " + argv0() + " < script outfile\n");
    EXPECT_EQ(outcome.status, 22);
}

// A script that stops a launcher is still built, with a warning per line.
TEST_F(Builder, ScriptCheckedAtBuildTime)
{
    const std::string script =
        "source: checked\r\n"
        "exce /bin/true\r\n"
        "\n"
        "ifdef $HOME { } addPath $A ;\n"
        "ifdef $HOME echoError\n"
        "}else{ frobnicate\n"
        "# exce in a comment, exec and echoError with any words: none\n"
        "echoError exce ifdef\n";
    std::string launcher = stamp(script, "launcher",
                                 "line 2: exce is not a command: the launcher stops there\n"
                                 "line 4: addPath requires 3 parameters: the launcher stops there\n"
                                 "line 5: ifdef $HOME without {: the launcher stops there\n"
                                 "line 6: frobnicate is not a command: the launcher stops there");
    Outcome outcome = run(target(), {launcher});
    EXPECT_EQ(outcome.err, "checked: exce is not supported\n");
}

// Ended at any call of a build (the emulator ends the process as the system
// would, closing its handles), the output is the old launcher or the new one;
// the copy goes with its handle until it is in place, and one left by a build
// ended in the instant before that is taken away by the next build.
TEST_F(Builder, KilledAtEveryStepLeavesOldOrNewOnWindows)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator ends the process at a chosen call";
    std::string out = stamp("echoError old\n");
    std::string old = readFile(out);
    int killed = 0;
    for (const char* call : {"CreateFileW", "WriteFile", "SetFileInformationByHandle", "FlushFileBuffers",
                             "CloseHandle", "MoveFileExW"}) {
        for (int nth = 1; nth <= 3; ++nth) {
            std::string kill = std::string("LS_EMU_KILL=") + call + ":" + std::to_string(nth);
            Outcome outcome = run(target(), {target().tool, out}, {.input = "echoError new\n", .env = {kill}});
            killed += outcome.status == 9;
            std::string now = readFile(out);
            EXPECT_TRUE(now == old || run(target(), {out}).err == "?: new\n") << kill;
            // Ended before the system was told to delete its copy, a build
            // leaves it; the next build in the folder takes it away.
            for (const auto& name : listDir(dir_))
                if (name != "launcher" + target().exe) EXPECT_EQ(name.rfind(".ls-", 0), 0u) << kill << ": " << name;
        }
    }
    EXPECT_GT(killed, 8);
    ASSERT_EQ(run(target(), {target().tool, out}, {.input = "echoError last\n"}).status, 0);
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"launcher" + target().exe});
    EXPECT_EQ(run(target(), {out}).err, "?: last\n");
}

// Ended at any call of a build that moves the old launcher aside (the new copy
// held busy for a moment, as a scanner holds it), the build may leave the
// launcher's name empty; the old launcher is then in its ".old" file beside its
// copy, and no later build in the folder removes it.
TEST_F(Builder, KilledWhileMovingAsideKeepsTheOldLauncherOnWindows)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator ends the process at a chosen call";
    std::string out = stamp("echoError old\n");
    std::string old = readFile(out);
    int killed = 0;
    for (const char* call : {"MoveFileExW", "SetFileAttributesW", "DeleteFileW", "Sleep"}) {
        for (int nth = 1; nth <= 3; ++nth) {
            std::string kill = std::string("LS_EMU_KILL=") + call + ":" + std::to_string(nth);
            Outcome outcome = run(target(), {target().tool, out}, {.input = "echoError new\n", .env = {kill, "LS_EMU_BUSY=tmp:1"}});
            killed += outcome.status == 9;
            Outcome other = run(target(), {target().tool, dir_ + "/other" + target().exe}, {.input = "echoError other\n"});
            EXPECT_EQ(other.status, 0) << kill << ": " << other.err;
            bool kept = fileExists(out) && (readFile(out) == old || run(target(), {out}).err == "?: new\n");
            for (const auto& name : listDir(dir_)) {
                kept = kept || (name.rfind(".ls-", 0) == 0 && readFile(dir_ + "/" + name) == old);
                if (name.rfind(".ls-", 0) == 0) unlink((dir_ + "/" + name).c_str());
            }
            EXPECT_TRUE(kept) << kill << ": the old launcher is gone";
            writeFile(out, old);
        }
    }
    EXPECT_GT(killed, 4);
}

// A build that has moved the old launcher aside and waits for its busy copy
// keeps it: another build in the folder meanwhile (the first paused by the
// emulator before its third rename, through a pipe) leaves it, and the first
// build moves it back.
TEST_F(Builder, OldFileOfABuildUnderWayIsKeptOnWindows)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator's model holds files busy";
    std::string launcher = stamp("echoError old\n");
    std::string old = readFile(launcher);
    std::string pipe = dir_ + "/pause";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    auto first = std::async(std::launch::async, [&] {
        return run(target(), {target().tool, launcher},
                   {.input = "echoError new\n", .env = {"LS_EMU_BUSY=tmp:always", "LS_EMU_PAUSE=3:" + pipe}});
    });
    // Renames 1 and 2: the copy (busy), then the old launcher aside. The
    // first build says it paused and closes the pipe (a minute at most).
    int fd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string said;
    pollfd ready{fd, POLLIN, 0};
    for (char buffer[64]; poll(&ready, 1, 60000) > 0;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0 && (ready.revents & POLLHUP)) break;
        if (got > 0) said.append(buffer, size_t(got));
    }
    close(fd);
    ASSERT_EQ(said, "paused\n") << "the first build did not pause";
    std::vector<std::string> aside;
    for (const auto& name : listDir(dir_))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".old") == 0) aside.push_back(name);
    Outcome other = run(target(), {target().tool, dir_ + "/other" + target().exe}, {.input = "echoError other\n"});
    close(open(pipe.c_str(), O_WRONLY));  // the first build goes on
    Outcome outcome = first.get();
    EXPECT_EQ(aside.size(), 1u);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(outcome.status, 255) << outcome.err;
    EXPECT_EQ(outcome.err, launcher + ": Permission denied\n");
    EXPECT_TRUE(fileExists(launcher) && readFile(launcher) == old) << "the old launcher lost its name";
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"launcher" + target().exe, "other" + target().exe, "pause"}));
}

// The old files a build removes are its own alone: hidden, named ".ls-", eight
// of its letters, ".old", with no copy of the same letters beside them, and no
// link (wine shows a link as a plain file, and deleting it deletes its target).
TEST_F(Builder, OnlyItsOwnOldFilesAreRemovedOnWindows)
{
    if (!target().windows) GTEST_SKIP() << "Windows moves old launchers aside";
    ASSERT_EQ(mkdir((dir_ + "/keep").c_str(), 0755), 0);
    writeFile(dir_ + "/keep/precious", "precious");
    const char* kept[] = {".ls-ab cd ef.old", ".ls-AAAAAAAA.old", ".ls-aaaaaaa9.old", ".ls-aaaaaaa_.old",
                          ".ls-bbbbbbbb.old", ".ls-bbbbbbbb.tmp"};
    for (const char* name : kept) writeFile(dir_ + "/" + name, name);
    writeFile(dir_ + "/.ls-cccccccc.old", "old launcher");
    ASSERT_EQ(symlink("keep/precious", (dir_ + "/.ls-dddddddd.old").c_str()), 0);
    for (const auto& name : listDir(dir_))
        if (name.rfind(".ls-", 0) == 0) setxattr((dir_ + "/" + name).c_str(), "user.DOSATTRIB", "0x2", 3, 0);
    setxattr((dir_ + "/keep/precious").c_str(), "user.DOSATTRIB", "0x2", 3, 0);
    Outcome outcome = run(target(), {target().tool, dir_ + "/launcher" + target().exe}, {.input = "echoError new\n"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(readFile(dir_ + "/keep/precious"), "precious");
    EXPECT_FALSE(fileExists(dir_ + "/.ls-cccccccc.old")) << "the builder's own old file stayed";
    std::vector<std::string> left = {".ls-dddddddd.old", "keep", "launcher" + target().exe};
    for (const char* name : kept) left.push_back(name);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(listDir(dir_), left);
}

// A launcher lives as long as its program, and Windows lets no one write,
// replace or delete the file of a running program; it may be renamed. A build
// moves the running launcher aside (a name of the builder's own, beginning
// with a dot), the new one takes its place, and the running one goes on; the
// next build removes the old file once its program has ended.
TEST_F(Builder, RunningLauncherIsReplacedOnWindows)
{
    if (!target().windows) GTEST_SKIP() << "Windows holds the file of a running program";
    std::string child = seenPath(target(), target().child);
    std::string launcher = stamp("exec " + child + "\n");
    std::string started = dir_ + "/started", go = dir_ + "/go";
    // The fixture says it runs, then waits for the file "go" (20 s at most).
    auto running = std::async(std::launch::async, [&] {
        return run(target(), {launcher}, {.env = {"LS_CHILD_STARTED=" + seenPath(target(), started),
                                                  "LS_CHILD_CLOSE_WAIT=" + seenPath(target(), go)}});
    });
    for (int tick = 0; tick < 6000 && !fileExists(started); ++tick) usleep(10000);
    ASSERT_TRUE(fileExists(started));

    Outcome rebuilt = run(target(), {target().tool, launcher}, {.input = "echoError new\nexec " + child + "\n"});
    EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
    EXPECT_EQ(rebuilt.err, "");
    Outcome next = run(target(), {launcher}, {.env = {"LS_CHILD_EXIT=4"}});
    EXPECT_EQ(next.err, "?: new\n");
    EXPECT_EQ(next.status, 4);
    std::vector<std::string> left = listDir(dir_);
    EXPECT_LE(left.size(), 3u);  // launcher, started and the old file aside
    for (const auto& name : left)
        if (name != "launcher" + target().exe && name != "started") EXPECT_EQ(name.rfind(".ls-", 0), 0u) << name;

    writeFile(go, "");
    Outcome first = running.get();
    EXPECT_EQ(first.status, 0) << first.err;  // the old launcher went on to its program's end
    ASSERT_EQ(run(target(), {target().tool, launcher}, {.input = "echoError last\n"}).status, 0);
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"go", "launcher" + target().exe, "started"}));
    EXPECT_EQ(run(target(), {launcher}).err, "?: last\n");
}

// The old files moved aside are hidden, and every one whose program has ended
// is removed at the next build in the folder: a launcher rebuilt twice while two
// of its programs run (the second time by another spelling of its name), then
// once after they end, leaves no old file. (Wine keeps the hidden attribute in
// user.DOSATTRIB; so does the emulator's model.)
TEST_F(Builder, OldFilesOfRunningLaunchersAreHiddenAndRemovedOnWindows)
{
    if (!target().windows) GTEST_SKIP() << "Windows holds the file of a running program";
    std::string child = seenPath(target(), target().child);
    std::string launcher = stamp("exec " + child + "\n");
    std::string go = dir_ + "/go";
    std::vector<std::future<Outcome>> running;
    // The launcher's name as each rebuild spells it: as made, then in capitals
    // from its folder.
    const std::string spellings[] = {launcher, "LAUNCHER" + std::string(target().exe == ".exe" ? ".EXE" : "")};
    for (int number = 0; number < 2; ++number) {
        std::string started = dir_ + "/started" + std::to_string(number);
        // The fixture says it runs, then waits for the file "go" (20 s at most).
        running.push_back(std::async(std::launch::async, [&, started] {
            return run(target(), {launcher}, {.env = {"LS_CHILD_STARTED=" + seenPath(target(), started),
                                                      "LS_CHILD_CLOSE_WAIT=" + seenPath(target(), go)}});
        }));
        for (int tick = 0; tick < 6000 && !fileExists(started); ++tick) usleep(10000);
        ASSERT_TRUE(fileExists(started));
        Outcome rebuilt = run(target(), {target().tool, spellings[number]}, {.input = "exec " + child + "\n", .cwd = dir_});
        EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
        EXPECT_EQ(rebuilt.err, "");
    }
    size_t old = 0;
    for (const auto& name : listDir(dir_)) {
        if (name.rfind(".ls-", 0) != 0) continue;
        ++old;
        char value[32] = {};
        ssize_t got = getxattr((dir_ + "/" + name).c_str(), "user.DOSATTRIB", value, sizeof value - 1);
        EXPECT_TRUE(got > 0 && strtoul(value, nullptr, 16) & 0x2) << name << " is not hidden";
    }
    EXPECT_EQ(old, 2u) << "the files of the two running launchers";
    writeFile(go, "");
    for (auto& one : running) EXPECT_EQ(one.get().status, 0);
    ASSERT_EQ(run(target(), {target().tool, spellings[1]}, {.input = "echoError last\n", .cwd = dir_}).status, 0);
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"go", "launcher" + target().exe, "started0", "started1"}));
    EXPECT_EQ(run(target(), {launcher}).err, "?: last\n");
}

// The builder never writes its own file, whatever name it is given: it is
// refused as a running program is refused on POSIX, with the same status and
// words, and the tool stays as it was.
TEST_F(Builder, OwnFileAsOutputRefused)
{
    std::string tool = dir_ + "/tool" + target().exe;
    writeFile(tool, readFile(target().tool));
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    std::vector<std::string> spellings = {seenPath(target(), tool), "./tool" + target().exe};
    if (target().windows) spellings.push_back("TOOL.EXE");
    ASSERT_EQ(symlink(("tool" + target().exe).c_str(), (dir_ + "/link").c_str()), 0);
    spellings.push_back("link");
    for (const auto& name : spellings) {
        Outcome outcome = run(target(), {tool, name}, {.input = "echoError I am a launcher now\n", .cwd = dir_});
        EXPECT_EQ(outcome.status, 26) << name;
        EXPECT_EQ(outcome.err, name + ": Text file busy\n");
        EXPECT_TRUE(readFile(tool) == readFile(target().tool)) << name << ": the tool was changed";
    }
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"link", "tool" + target().exe}));
}

// A symbolic link named as output stays, and the file it leads to is written.
TEST_F(Builder, LinkAsOutputWritesItsTarget)
{
    ASSERT_EQ(mkdir((dir_ + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/links").c_str(), 0755), 0);
    std::string real = stamp("echoError old\n", "real/launcher");
    std::string link = dir_ + "/links/launcher" + target().exe;
    ASSERT_EQ(symlink(("../real/launcher" + target().exe).c_str(), link.c_str()), 0);
    Outcome outcome = run(target(), {target().tool, seenPath(target(), link)}, {.input = "echoError new\n"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    char held[256] = {};
    EXPECT_GT(readlink(link.c_str(), held, sizeof held - 1), 0) << "the link is gone";
    EXPECT_EQ(std::string(held), "../real/launcher" + target().exe);
    EXPECT_EQ(run(target(), {real}).err, "?: new\n");
    EXPECT_EQ(listDir(dir_ + "/real"), std::vector<std::string>{"launcher" + target().exe});
    EXPECT_EQ(listDir(dir_ + "/links"), std::vector<std::string>{"launcher" + target().exe});
}

// A link whose target's name Windows would read otherwise in its plain form
// (a trailing dot or blank, a folder ending in a dot, NUL in a folder): the
// target itself is written, never the file that the plain form names. (Wine
// gives such a target's full name trimmed: there the build is refused.)
TEST_F(Builder, LinkToANameWindowsWouldChangeWritesItsTarget)
{
    if (!target().windows) GTEST_SKIP() << "names that Windows trims or reads as devices";
    const struct {
        const char* target;   // where the link leads, from the test's folder
        const char* other;    // what the plain form would name
    } cases[] = {
        {"dot/launcher.exe.", "dot/launcher.exe"},
        {"blank/launcher.exe ", "blank/launcher.exe"},
        {"folder./launcher.exe", "folder/launcher.exe"},
        {"device/nul", nullptr},
    };
    for (const auto& one : cases) {
        std::string real = dir_ + "/" + one.target;
        std::string folder = real.substr(0, real.rfind('/'));
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
        std::string old = readFile(stamp("echoError old\n"));
        writeFile(real, old);
        if (one.other) {
            mkdir((dir_ + "/" + one.other).substr(0, (dir_ + "/" + one.other).rfind('/')).c_str(), 0755);
            writeFile(dir_ + "/" + one.other, "another file");
        }
        std::string link = dir_ + "/link" + target().exe;
        unlink(link.c_str());
        ASSERT_EQ(symlink(one.target, link.c_str()), 0);
        Outcome outcome = run(target(), {target().tool, seenPath(target(), link)}, {.input = "echoError new\n"});
        if (outcome.status != 0 && !target().emulated) {
            // Wine gives the target's full name without its trailing dot or
            // blank: the build is refused, and nothing is written.
            EXPECT_EQ(outcome.err, seenPath(target(), link) + ": Invalid argument\n") << one.target;
            EXPECT_TRUE(readFile(real) == old) << one.target;
        } else {
            EXPECT_EQ(outcome.status, 0) << one.target << ": " << outcome.err;
            EXPECT_EQ(outcome.err, "") << one.target;
            EXPECT_EQ(embeddedScript(real), "echoError new\n") << one.target;
        }
        if (one.other) EXPECT_EQ(readFile(dir_ + "/" + one.other), "another file") << one.target;
        char held[256] = {};
        EXPECT_GT(readlink(link.c_str(), held, sizeof held - 1), 0) << one.target << ": the link is gone";
        for (const auto& name : listDir(folder)) EXPECT_NE(name.rfind(".ls-", 0), 0u) << one.target << ": " << name;
    }
}

// A scanner may hold the new file for a moment: the rename is tried again, a
// few times over about a second. Held for good, the build fails and the old
// launcher keeps its name; if even the old file cannot go back, the message
// says where it is. (The emulator's model holds the files.)
TEST_F(Builder, BusyRenamesAreRetriedOnWindows)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator's model holds files busy";
    std::string launcher = stamp("echoError old\n");
    std::string renames = dir_ + "/renames";
    Outcome outcome = run(target(), {target().tool, launcher},
                          {.input = "echoError new\n", .env = {"LS_EMU_BUSY=tmp:2", "LS_EMU_RENAMES=" + renames}});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(run(target(), {launcher}).err, "?: new\n");
    unlink(renames.c_str());
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"launcher.exe"});

    outcome = run(target(), {target().tool, launcher},
                  {.input = "echoError newer\n", .env = {"LS_EMU_BUSY=tmp:always", "LS_EMU_RENAMES=" + renames}});
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.err, launcher + ": Permission denied\n");
    EXPECT_EQ(run(target(), {launcher}).err, "?: new\n");
    std::string tried = readFile(renames);
    size_t copies = 0;
    for (size_t at = tried.find(".tmp\n"); at != std::string::npos; at = tried.find(".tmp\n", at + 1)) ++copies;
    EXPECT_GE(copies, 3u) << tried;
    EXPECT_LE(copies, 10u) << tried;
    unlink(renames.c_str());
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"launcher.exe"});

    std::string old = readFile(launcher);
    outcome = run(target(), {target().tool, launcher}, {.input = "echoError newer\n", .env = {"LS_EMU_BUSY=tmp:always,old:always"}});
    EXPECT_EQ(outcome.status, 255);
    // The copy stays beside the old file, so that no later build removes it.
    std::vector<std::string> left = listDir(dir_);
    ASSERT_EQ(left.size(), 2u);
    ASSERT_EQ(left[0].rfind(".ls-", 0), 0u) << left[0];
    EXPECT_EQ(left[1], left[0].substr(0, 12) + ".tmp");
    EXPECT_EQ(outcome.err, seenPath(target(), launcher) + ": the old file could not be moved back; it is now " +
                               seenPath(target(), dir_ + "/" + left[0]) + "\n" + launcher + ": Permission denied\n");
    EXPECT_TRUE(readFile(dir_ + "/" + left[0]) == old) << "the old launcher is not where the message says";
    ASSERT_EQ(run(target(), {target().tool, dir_ + "/other" + target().exe}, {.input = "echoError other\n"}).status, 0);
    EXPECT_TRUE(fileExists(dir_ + "/" + left[0]) && readFile(dir_ + "/" + left[0]) == old) << "a later build removed it";
}

// A hidden or system launcher rebuilt stays hidden and system. (Wine keeps
// these attributes in the file's extended attribute user.DOSATTRIB, where the
// test sets and reads them; the emulator models no such attributes.)
TEST_F(Builder, HiddenLauncherStaysHiddenOnWindows)
{
    if (!target().windows || target().emulated) GTEST_SKIP() << "wine keeps the DOS attributes";
    std::string launcher = stamp("echoError a\n");
    if (setxattr(launcher.c_str(), "user.DOSATTRIB", "0x6", 3, 0) != 0) GTEST_SKIP() << "no extended attributes here";
    Outcome rebuilt = run(target(), {target().tool, launcher}, {.input = "echoError b\n"});
    ASSERT_EQ(rebuilt.status, 0) << rebuilt.err;
    char value[32] = {};
    ssize_t got = getxattr(launcher.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    EXPECT_EQ(std::string(value, got > 0 ? size_t(got) : 0), "0x6");
    EXPECT_EQ(run(target(), {launcher}).err, "?: b\n");
}

// A warning quotes the script's words with their control characters escaped:
// one line each, and nothing sent to the terminal.
TEST_F(Builder, WarningsShowControlCharactersEscaped)
{
    stamp("\x1b[2Jexce /bin/true\n", "launcher", "line 1: \\x1b[2Jexce is not a command: the launcher stops there");
}

// A template is a launchstamp program of a few dozen kilobytes: one without a
// block, a file too large, or a device that never ends, is refused before an
// output is opened, in memory bounded whatever it is.
TEST_F(Builder, TemplateCheckedBeforeAnythingIsWritten)
{
    if (target().windows) GTEST_SKIP() << "POSIX devices and programs";
    std::string out = dir_ + "/out";
    std::string sparse = dir_ + "/sparse";
    writeFile(sparse, "");
    ASSERT_EQ(truncate(sparse.c_str(), 300L << 20), 0);
    struct {
        std::string from;
        std::string message;
        int status;
    } cases[] = {
        {sparse, sparse + ": larger than 4194304 bytes: not a launchstamp program to copy", 27},
        {"/dev/zero", "/dev/zero: Invalid argument", 22},
        {"/bin/true", "/bin/true: holds no unconfigured script block: not a launchstamp program to copy", 8},
    };
    for (const auto& row : cases) {
        Outcome outcome = run(target(), {target().tool, "--from", row.from, out}, {.input = "echoError x\n"});
        EXPECT_EQ(outcome.err, row.message + "\n");
        EXPECT_EQ(outcome.status, row.status);
        EXPECT_LT(outcome.peakKb, memoryBoundKb(target(), 8 * 1024)) << row.from << ": peak resident size, KiB";
        EXPECT_EQ(listDir(dir_), std::vector<std::string>{"sparse"});  // no output
    }
}

// A NUL byte is never part of a script: the input is refused and nothing written,
// with a word on how to save a script written as UTF-16.
TEST_F(Builder, InputWithANulRefused)
{
    using namespace std::string_literals;
    struct {
        std::string input;
        std::string message;
    } const cases[] = {
        {"echoError a\0b\n"s, "holds a NUL byte at offset 11"},
        {"\xff\xfe" "e\0c\0h\0o\0"s, "is UTF-16 (a NUL byte at offset 3): save the script as UTF-8"},
        {"\xfe\xff\0e\0c"s, "is UTF-16 (a NUL byte at offset 2): save the script as UTF-8"},
        {"e\0x\0e\0c\0 \0/\0"s, "is UTF-16 (a NUL byte at offset 1): save the script as UTF-8"},
    };
    std::string out = stamp("echoError old\n", "out");
    std::string before = readFile(out);
    for (const auto& row : cases) {
        Outcome outcome = run(target(), {target().tool, out}, {.input = row.input});
        EXPECT_EQ(outcome.err, argv0() + ": standard input " + row.message + "\n");
        EXPECT_EQ(outcome.status, 22);
        EXPECT_TRUE(readFile(out) == before) << "the existing output is untouched";
    }
}

// Standard input that never ends but holds a NUL at once is refused at once.
TEST_F(Builder, EndlessInputWithANulRefusedAtOnce)
{
    if (target().emulated) GTEST_SKIP() << "POSIX devices: natively and under wine";
    std::string out = dir_ + "/out" + target().exe;
    std::vector<std::string> words = {"/usr/bin/timeout", "-s", "KILL", "20"};
    words.insert(words.end(), target().loader.begin(), target().loader.end());
    words.insert(words.end(), {target().tool, out});
    Outcome outcome = run(Target{}, words, {.stdinKind = "/dev/zero"});
    for (size_t at; (at = outcome.err.find("\r\n")) != std::string::npos;) outcome.err.erase(at, 1);
    EXPECT_EQ(outcome.err, argv0() + ": standard input holds a NUL byte at offset 0\n");
    EXPECT_EQ(outcome.status, 22);
    EXPECT_FALSE(fileExists(out));
}

// --from naming the output itself would turn the template into a launcher.
TEST_F(Builder, TemplateAsItsOwnOutputRefused)
{
    const Target& t = target();
    std::string name = dir_ + "/template" + t.exe;
    writeFile(name, readFile(t.tool));
    std::string before = readFile(name);
    for (const std::string& output : {name, dir_ + "/./template" + t.exe}) {
        Outcome outcome = run(t, {t.tool, "--from", seenPath(t, name), seenPath(t, output)}, {.input = "echoError x\n"});
        EXPECT_EQ(outcome.err, argv0() + ": " + seenPath(t, output) + ": the template is this file: name another outfile\n");
        EXPECT_EQ(outcome.status, 22);
        EXPECT_TRUE(readFile(name) == before) << "the template is untouched";
    }
}

// Without /proc the builder still copies its own file: by the name the kernel
// was given when it started, not by a file of the same name in the current
// directory.
TEST_F(Builder, StartedByNameWithoutProcCopiesItsOwnFile)
{
    if (target().windows) GTEST_SKIP() << "/proc is a Linux matter";
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    if (target().sanitized) GTEST_SKIP() << "the sanitizers need /proc";
    std::string bin = dir_ + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    writeFile(bin + "/launchstamp", readFile(target().tool));
    ASSERT_EQ(chmod((bin + "/launchstamp").c_str(), 0755), 0);
    writeFile(dir_ + "/launchstamp", "a decoy, no launchstamp at all\n");
    Outcome outcome = run(Target{}, {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                     "mount -t tmpfs none /proc && PATH=\"$1\" exec launchstamp out", "sh", bin},
                          {.input = "echoError found\n", .cwd = dir_});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(run(target(), {dir_ + "/out"}).err, "?: found\n");
}

struct IntakeCase {
    const char* name;
    std::string input;
    std::string stored;  // the script as the block holds it
    Where where;
};

class Intake : public Builder, public testing::WithParamInterface<IntakeCase> {};

TEST_P(Intake, StoresTheScript)
{
    const IntakeCase& row = GetParam();
    if (!runsOn(row.where)) GTEST_SKIP() << "not a case for " << target().name;
    std::string out = dir_ + "/out" + target().exe;
    Outcome outcome = run(target(), {target().tool, out}, {.input = row.input});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(embeddedScript(out), row.stored);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Builder, Intake,
    testing::Values(IntakeCase{"no_final_newline", "a\nlast", "a\nlast", Where::both},
                    IntakeCase{"invalid_utf8_kept", "echoError \xff\xfe\xc3(\n", "echoError \xff\xfe\xc3(\n", Where::both},
                    IntakeCase{"crlf_kept_natively", "a\r\nb\rc\n", "a\r\nb\rc\n", Where::native},
                    IntakeCase{"crlf_becomes_lf_lone_cr_stays", "a\r\nb\rc\r\n", "a\nb\rc\n", Where::windows},
                    IntakeCase{"ctrl_z_ends_redirected_input", "a\r\nb\n\x1a" "c\n", "a\nb\n", Where::windows},
                    // The pair split by the end of a read: the CR waits for what follows.
                    IntakeCase{"crlf_across_reads", std::string(511, 'a') + "\r\nb\r\r\n",
                               std::string(511, 'a') + "\nb\r\n", Where::windows},
                    IntakeCase{"lone_cr_before_ctrl_z", "a\r\x1a" "b", "a\r", Where::windows},
                    IntakeCase{"ctrl_z_is_a_byte_natively", "a\n\x1a" "c\n", "a\n\x1a" "c\n", Where::native},
                    IntakeCase{"utf8_mark_dropped", "\xef\xbb\xbf" "echoError x\n", "echoError x\n", Where::both}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
