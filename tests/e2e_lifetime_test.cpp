// A launcher lives and dies with its program: killed, it takes the program's
// whole tree along (Windows: a job); a program that ends leaves what it started
// on purpose running; launchers that start each other stop at a depth; a GUI
// launcher opens no console window.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e.h"
#include "pe.h"

namespace {

class Lifetime : public E2ETest {
protected:
    // Wine runs a real process tree; the emulator has none to kill.
    bool processTree() const { return target().windows && !target().emulated; }

    // The environment that makes the child fixture start a grandchild (itself,
    // asleep) and say so.
    std::vector<std::string> treeEnvironment(bool childSleeps)
    {
        std::string child = seenPath(target(), target().child);
        std::string event = "ls-ready-" + dir_.substr(dir_.rfind('/') + 1);
        std::vector<std::string> env = {"LS_CHILD_GRANDCHILD=" + child, "LS_CHILD_PIDS=" + seenPath(target(), dir_ + "/pids"),
                                        "LS_CHILD_READY=" + event};
        env.push_back(childSleeps ? "LS_CHILD_SLEEP=1" : "LS_CHILD_SLEEP");
        return env;
    }

    static std::string lastLine(const std::string& text)
    {
        size_t end = text.size() && text.back() == '\n' ? text.size() - 1 : text.size();
        size_t start = text.rfind('\n', end ? end - 1 : 0);
        return text.substr(start == std::string::npos ? 0 : start + 1);
    }

    // Where the subsystem field of a Windows image stands.
    static size_t subsystemAt(const std::string& image)
    {
        size_t header = uint8_t(image[0x3c]) | uint8_t(image[0x3d]) << 8 | uint8_t(image[0x3e]) << 16;
        return header + 4 + 20 + 68;
    }
};

TEST_F(Lifetime, KilledLauncherTakesTheProgramTreeAlong)
{
    if (!processTree()) GTEST_SKIP() << "a Windows process tree, under wine";
    std::string launcher = stamp("exec " + seenPath(target(), target().child) + "\n");
    Outcome outcome = run(target(), {target().driver, "--kill", seenPath(target(), launcher)},
                          {.env = treeEnvironment(true)});
    EXPECT_EQ(lastLine(outcome.out), "child=ended grandchild=ended\n") << outcome.out << outcome.err;
}

TEST_F(Lifetime, WhatTheProgramLeftRunningOutlivesTheLauncher)
{
    if (!processTree()) GTEST_SKIP() << "a Windows process tree, under wine";
    std::string launcher = stamp("exec " + seenPath(target(), target().child) + "\n");
    Outcome outcome = run(target(), {target().driver, "--outlive", seenPath(target(), launcher)},
                          {.env = treeEnvironment(false)});
    EXPECT_NE(outcome.out.find("grandchild=alive\nexit=0x00000000\n"), std::string::npos) << outcome.out << outcome.err;
}

// Inside a job that lets nothing break away, the launcher may not make a job of
// its own where nesting is not allowed; it starts its program all the same.
TEST_F(Lifetime, LauncherInARestrictiveJobStillStartsItsProgram)
{
    if (!processTree()) GTEST_SKIP() << "Windows jobs, under wine";
    std::string launcher = stamp("exec " + seenPath(target(), target().child) + "\n");
    Outcome outcome = run(target(), {target().driver, "--in-job", seenPath(target(), launcher)},
                          {.env = {"LS_CHILD_EXIT=5"}});
    EXPECT_EQ(lastLine(outcome.out), "exit=0x00000005\n") << outcome.out << outcome.err;
}

// A starts B, B starts A: each passes its depth on, and the launcher past 32
// starts nothing.
// A reader of the program's output sees its end when the program closes it,
// not when the program ends: the launcher keeps no copy of a pipe once the
// program runs. The fixture closes its output, then waits for the file that
// this test makes on seeing the end (exit 0), or gives up after 20 s (93).
TEST_F(Lifetime, ReaderSeesTheEndWhenTheProgramClosesItsOutput)
{
    // Wine keeps a process's own descriptors open whatever it does with its
    // handles, so only the emulator's model of Windows can show this.
    if (!target().emulated) GTEST_SKIP() << "Windows handles, as the emulator models them";
    std::string launcher = stamp("exec " + seenPath(target(), target().child) + "\n");
    std::string seen = dir_ + "/seen";
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::vector<std::string> words = target().loader;
    words.push_back(launcher);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(ends[1], 1);
        dup2(ends[1], 2);
        close(ends[0]);
        close(ends[1]);
        setenv("LS_CHILD_CLOSE_WAIT", seenPath(target(), seen).c_str(), 1);
        std::vector<char*> args;
        for (auto& word : words) args.push_back(&word[0]);
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(ends[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(got));
    close(ends[0]);
    writeFile(seen, "");
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << out;
    EXPECT_NE(out.find("cmdline=["), std::string::npos) << out;
}

TEST_F(Lifetime, LaunchersStartingEachOtherStop)
{
    if (target().emulated) GTEST_SKIP() << "33 emulators in a row: natively and under wine it is quick";
    std::string a = dir_ + "/a" + target().exe, b = dir_ + "/b" + target().exe;
    stamp("source: a\nexec " + seenPath(target(), b) + "\n", "a");
    stamp("source: b\nexec " + seenPath(target(), a) + "\n", "b");
    Outcome outcome = run(target(), {a});
    // The 33rd launcher is a (odd ones are), and refuses to start b.
    EXPECT_EQ(outcome.err, "a: not starting " + seenPath(target(), b) +
                               ": launchers nested too deep\n");
    EXPECT_EQ(outcome.status, 255);
}

// The script cannot reset the depth: the launcher sets it after the script,
// right before the start. Bounded: a launcher that loses count execs for ever.
TEST_F(Lifetime, ScriptsCannotResetTheDepth)
{
    if (target().emulated) GTEST_SKIP() << "33 emulators in a row: natively and under wine it is quick";
    std::string a = dir_ + "/a" + target().exe, b = dir_ + "/b" + target().exe;
    const char* warning = "line 2: unsetEnv LAUNCHSTAMP_DEPTH ...: the launcher sets it: the change is lost";
    stamp("source: a\nunsetEnv LAUNCHSTAMP_DEPTH\nexec " + seenPath(target(), b) + "\n", "a", warning);
    stamp("source: b\nsetEnv LAUNCHSTAMP_DEPTH 0\nexec " + seenPath(target(), a) + "\n", "b",
          "line 2: setEnv LAUNCHSTAMP_DEPTH ...: the launcher sets it: the change is lost");
    std::vector<std::string> words = {"/usr/bin/timeout", "-s", "KILL", "60"};
    words.insert(words.end(), target().loader.begin(), target().loader.end());
    words.push_back(a);
    Outcome outcome = run(Target{}, words);
    // Run through timeout, the Windows line ends are not folded for us.
    for (size_t at; (at = outcome.err.find("\r\n")) != std::string::npos;) outcome.err.erase(at, 1);
    EXPECT_EQ(outcome.err, "a: not starting " + seenPath(target(), b) + ": launchers nested too deep\n");
    EXPECT_EQ(outcome.status, 255);
}

TEST_F(Lifetime, DepthIsPassedOn)
{
    std::string child = seenPath(target(), target().child);
    std::string third = stamp("exec " + child + "\n", "third");
    std::string second = stamp("exec " + seenPath(target(), third) + "\n", "second");
    std::string first = stamp("exec " + seenPath(target(), second) + "\n", "first");
    struct {
        std::string inherited;
        const char* shown;  // what the program sees; none: refused
        std::string launcher;
    } const cases[] = {
        {"", "3", first}, {"LAUNCHSTAMP_DEPTH=7", "10", first}, {"LAUNCHSTAMP_DEPTH=abc", "1", third},
        {"LAUNCHSTAMP_DEPTH=-4", "1", third}, {"LAUNCHSTAMP_DEPTH=31", "32", third}, {"LAUNCHSTAMP_DEPTH=32", nullptr, third},
        {"LAUNCHSTAMP_DEPTH=99999999999999999999", nullptr, third},
    };
    for (const auto& row : cases) {
        std::vector<std::string> env = {"LS_CHILD_SHOW=LAUNCHSTAMP_DEPTH"};
        env.push_back(row.inherited.empty() ? "LAUNCHSTAMP_DEPTH" : row.inherited);
        Outcome outcome = run(target(), {row.launcher}, {.env = env});
        if (row.shown) {
            EXPECT_NE(outcome.out.find("LAUNCHSTAMP_DEPTH=[" + std::string(row.shown) + "]\n"), std::string::npos)
                << row.inherited << ": " << outcome.out;
            EXPECT_EQ(outcome.status, 0) << outcome.err;
        } else {
            EXPECT_NE(outcome.err.find(": launchers nested too deep"), std::string::npos) << row.inherited;
            EXPECT_EQ(outcome.status, 255);
        }
    }
}

// --gui makes the same launcher but for one field: the subsystem, 2 (a Windows
// program of its own windows) in place of 3 (a console one).
TEST_F(Lifetime, GuiLauncherDiffersOnlyInItsSubsystem)
{
    if (!target().windows) GTEST_SKIP() << "a Windows matter";
    const std::string script = "echoError from the gui launcher\nexec " + seenPath(target(), target().child) + "\n";
    std::string console = stamp(script, "console");
    std::string gui = dir_ + "/gui.exe";
    Outcome built = run(target(), {target().tool, "--gui", gui}, {.input = script});
    EXPECT_EQ(built.err, "");
    ASSERT_EQ(built.status, 0);
    std::string consoleImage = readFile(console), guiImage = readFile(gui);
    ASSERT_EQ(guiImage.size(), consoleImage.size());
    size_t field = subsystemAt(consoleImage);
    EXPECT_EQ(consoleImage.substr(field, 2), std::string("\x03\0", 2));
    EXPECT_EQ(guiImage.substr(field, 2), std::string("\x02\0", 2));
    guiImage[field] = 3;
    PeInfo pe = readPe(readFile(gui));
    EXPECT_EQ(pe.checksum, expectedChecksum(readFile(gui), pe.checksumOffset));
    guiImage.replace(pe.checksumOffset, 4, consoleImage, pe.checksumOffset, 4);
    EXPECT_TRUE(guiImage == consoleImage) << "only the subsystem and the checksum differ";

    // It runs, says what it has to say where standard error is usable, and
    // passes the program's exit code.
    Outcome outcome = run(target(), {gui}, {.env = {"LS_CHILD_EXIT=5"}});
    EXPECT_EQ(outcome.err, "?: from the gui launcher\n");
    EXPECT_EQ(outcome.status, 5);

    // --show prints the script as it is, and says beside it what kind it is.
    Outcome shown = run(target(), {target().tool, "--show", gui});
    EXPECT_EQ(shown.out, script);
    EXPECT_EQ(shown.err, seenPath(target(), target().tool) + ": " + gui +
                             ": a Windows launcher without a console window (--gui)\n");
    EXPECT_EQ(run(target(), {target().tool, "--show", console}).err, "");
}

// A GUI program's children inherit no standard handles unless it passes them:
// a GUI launcher whose standard output is a file (started from a script with
// > out.txt, or by a parent that passes handles) passes it to its program,
// whose output lands there.
TEST_F(Lifetime, GuiLauncherPassesItsStandardHandles)
{
    if (!target().windows) GTEST_SKIP() << "Windows GUI launchers";
    std::string gui = dir_ + "/gui.exe";
    std::string script = "exec " + seenPath(target(), target().child) + "\n";
    ASSERT_EQ(run(target(), {target().tool, "--gui", gui}, {.input = script}).status, 0);
    // Started with a hotkey or a monitor (the emulator's model), which share
    // the handles' fields: the launcher drops those flags as it passes handles.
    std::vector<std::string> flags = {""};
    if (target().emulated) flags.insert(flags.end(), {"LS_EMU_STARTUP_FLAGS=0x200", "LS_EMU_STARTUP_FLAGS=0x400"});
    for (const std::string& flag : flags) {
        Outcome outcome = run(target(), {gui, "x"}, {.env = {"LS_CHILD_EXIT=5", flag}});
        EXPECT_EQ(outcome.out, "cmdline=[\"" + seenPath(target(), gui) + "\" x]\n") << flag;
        EXPECT_EQ(outcome.err, "") << flag;
        EXPECT_EQ(outcome.status, 5) << flag;
    }
}

// Started from the desktop, a GUI launcher has no standard error: a message box
// shows its messages (played by the emulator's model; wine has no display here).
// user32 comes from the system's folder alone, named so on a system that does
// not know the flag that says it (the model faults on any other search).
TEST_F(Lifetime, GuiLauncherWithoutStandardErrorShowsABox)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator's model shows the box";
    std::string gui = dir_ + "/gui.exe";
    ASSERT_EQ(run(target(), {target().tool, "--gui", gui}, {.input = "source: job\nechoError no console here\n"}).status, 0);
    for (std::string loader : {"LS_EMU_LOADER=", "LS_EMU_LOADER=2010"}) {
        std::string messages = dir_ + "/messages";
        unlink(messages.c_str());
        Outcome outcome = run(target(), {gui}, {.env = {"LS_EMU_NO_STD=2", "LS_EMU_MESSAGES=" + messages, loader}});
        EXPECT_EQ(outcome.status, 0) << loader << outcome.err;
        EXPECT_EQ(readFile(messages), "[gui.exe] job: no console here\n") << loader;
    }
}

// A launcher without standard error holds its messages and shows them all in
// one box when it ends without starting a program; a fallback chain that
// reaches a working program shows none, and its program starts at once.
TEST_F(Lifetime, GuiLauncherShowsOneBoxOrNone)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator's model shows the box";
    std::string first = seenPath(target(), dir_ + "/none1.exe"), second = seenPath(target(), dir_ + "/none2.exe");
    std::string missing = "exec " + first + "\nexec " + second + "\n";
    std::string chain = dir_ + "/chain.exe", dead = dir_ + "/dead.exe";
    ASSERT_EQ(run(target(), {target().tool, "--gui", chain}, {.input = missing + "exec " + seenPath(target(), target().child) + "\n"}).status, 0);
    ASSERT_EQ(run(target(), {target().tool, "--gui", dead}, {.input = missing}).status, 0);

    std::string none = dir_ + "/none", one = dir_ + "/one";
    Outcome outcome = run(target(), {chain}, {.env = {"LS_EMU_NO_STD=2", "LS_EMU_MESSAGES=" + none, "LS_CHILD_EXIT=3"}});
    EXPECT_EQ(outcome.status, 3);
    EXPECT_FALSE(fileExists(none)) << readFile(none);

    outcome = run(target(), {dead}, {.env = {"LS_EMU_NO_STD=2", "LS_EMU_MESSAGES=" + one}});
    EXPECT_EQ(outcome.status, 127);
    std::string boxes = readFile(one);
    size_t shown = 0;
    for (size_t at = boxes.find("[dead.exe] "); at != std::string::npos; at = boxes.find("[dead.exe] ", at + 1)) ++shown;
    EXPECT_EQ(shown, 1u) << boxes;
    EXPECT_NE(boxes.find("CreateProcess(" + first + ")"), std::string::npos) << boxes;
    EXPECT_NE(boxes.find("CreateProcess(" + second + ")"), std::string::npos) << boxes;
}

// --gui where it does not apply: a POSIX program stamping itself.
TEST_F(Lifetime, GuiRefusedForAProgramThatIsNoWindowsProgram)
{
    if (target().windows) GTEST_SKIP() << "the POSIX build";
    std::string out = dir_ + "/out";
    Outcome outcome = run(target(), {target().tool, "--gui", out}, {.input = "echoError x\n"});
    EXPECT_EQ(outcome.err, target().tool +
                               ": --gui: not a Windows console program\n");
    EXPECT_EQ(outcome.status, 22);
    EXPECT_FALSE(fileExists(out));
    EXPECT_EQ(run(target(), {target().tool, "--gui"}, {.input = "echoError x\n"}).status, 22);
}

}  // namespace
