// Launchers for real programs: fixed arguments before the user's, programs
// found from the launcher's own directory wherever its folder moves, launchers
// of every build made by any build, and a trace of what a launcher does.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

class Programs : public E2ETest {
protected:
    // The path separator of the target's programs.
    std::string sep() const { return target().windows ? "\\" : "/"; }

    void copyChild(const std::string& to)
    {
        writeFile(to, readFile(target().child));
        ASSERT_EQ(chmod(to.c_str(), 0755), 0);
    }
};

// The interpreter gets the script to run and its options from the launcher;
// the user's arguments follow, exactly as typed.
TEST_F(Programs, ArgumentsBeforeTheUsersForAnInterpreter)
{
    if (target().windows || access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3, natively";
    writeFile(dir_ + "/show.py", "import sys, json\nprint(json.dumps(sys.argv))\n");
    std::string launcher = stamp("arguments: <launcherDir>/show.py \"two words\" -x\nexec /usr/bin/python3\n");
    struct {
        std::vector<std::string> typed;
        std::string argv;
    } const cases[] = {
        {{"a", "b c"}, "[\"" + dir_ + "/show.py\", \"two words\", \"-x\", \"a\", \"b c\"]\n"},
        {{}, "[\"" + dir_ + "/show.py\", \"two words\", \"-x\"]\n"},
        {{""}, "[\"" + dir_ + "/show.py\", \"two words\", \"-x\", \"\"]\n"},
    };
    for (const auto& row : cases) {
        std::vector<std::string> argv = {launcher};
        argv.insert(argv.end(), row.typed.begin(), row.typed.end());
        Outcome outcome = run(target(), argv, {.env = {"PYTHONDONTWRITEBYTECODE=1"}});
        EXPECT_EQ(outcome.out, row.argv);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
    }
}

// On Windows the text goes in as written, behind the first word as the user
// typed it, quoted or not; the rest of the line follows byte for byte.
TEST_F(Programs, ArgumentsInsertedIntoTheCommandLine)
{
    if (!target().windows) GTEST_SKIP() << "Windows command lines";
    std::string child = seenPath(target(), target().child);
    std::string launcher = seenPath(target(), stamp("arguments: \"C:\\app dir\\main.py\" -v\nexec " + child + "\n"));
    for (const std::string typed : {"\"C:\\a b\\t.exe\" x", "t.exe x", "t x", "t", "\"t\"  x  \"y z\" "}) {
        // The driver starts the launcher with this very command line.
        Outcome outcome = run(target(), {target().driver, "--app", launcher, "-"}, {.env = {"LS_DRIVER_LINE=" + typed}});
        std::string first = typed.substr(0, typed[0] == '"' ? typed.find('"', 1) + 1 : typed.find(' '));
        std::string rest = first.size() < typed.size() ? typed.substr(first.size()) : "";
        EXPECT_EQ(outcome.out, "cmdline=[" + first + " \"C:\\app dir\\main.py\" -v" + rest + "]\nexit=0x00000000\n")
            << typed;
    }
}

// A later arguments: replaces an earlier one; one with nothing behind it clears.
TEST_F(Programs, ArgumentsReplacedAndCleared)
{
    std::string child = seenPath(target(), target().child);
    std::string replaced = stamp("arguments: one\narguments: two\nexec " + child + "\n", "replaced");
    std::string cleared = stamp("arguments: one\narguments:\nexec " + child + "\n", "cleared");
    std::string launcher = seenPath(target(), replaced);
    EXPECT_EQ(run(target(), {replaced, "typed"}).out,
              target().windows ? "cmdline=[\"" + launcher + "\" two typed]\n" : "argv=[" + child + "][two][typed]\n");
    launcher = seenPath(target(), cleared);
    EXPECT_EQ(run(target(), {cleared, "typed"}).out,
              target().windows ? "cmdline=[\"" + launcher + "\" typed]\n" : "argv=[" + child + "][typed]\n");
}

// An application folder, moved elsewhere, still works from any directory: its
// launcher finds the program from its own place.
TEST_F(Programs, FolderMovedAndRunFromElsewhere)
{
    std::string app = dir_ + "/app";
    ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((app + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((app + "/lib").c_str(), 0755), 0);
    copyChild(app + "/lib/child" + target().exe);
    std::string script = "addPath <LauncherDir>" + sep() + "tools : $LS_P\nexec <launcherDir>" + sep() + ".." + sep() +
                         "lib" + sep() + "child" + target().exe + "\n";
    ASSERT_EQ(run(target(), {target().tool, app + "/bin/launcher" + target().exe}, {.input = script}).status, 0);
    ASSERT_EQ(rename(app.c_str(), (dir_ + "/moved").c_str()), 0);
    std::string bin = seenPath(target(), dir_ + "/moved/bin");
    std::string launcher = dir_ + "/moved/bin/launcher" + target().exe;
    Outcome outcome = run(target(), {launcher}, {.env = {"LS_P=old", "LS_CHILD_SHOW=LS_P", "LS_CHILD_EXIT=4"}, .cwd = "/"});
    EXPECT_NE(outcome.out.find("LS_P=[" + bin + sep() + "tools:old]\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 4);

    // Through a symbolic link elsewhere the program is found beside the real file.
    if (target().windows) return;
    ASSERT_EQ(mkdir((dir_ + "/links").c_str(), 0755), 0);
    ASSERT_EQ(symlink(launcher.c_str(), (dir_ + "/links/tool").c_str()), 0);
    outcome = run(target(), {dir_ + "/links/tool"}, {.env = {"LS_CHILD_EXIT=6"}});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 6);
}

// A launcher in a folder deeper than MAX_PATH (260 characters): it is built
// there, finds its own folder and tests the files in it, as Windows allows for
// such names with the long-name prefix whatever the machine's long-path
// setting (the emulator refuses them without it). Starting a program from
// there is for the system to allow; wine does not, so the program here lies
// elsewhere.
TEST_F(Programs, FolderDeeperThanMaxPath)
{
    std::string app = dir_;
    while (seenPath(target(), app).size() < 300) {
        app += "/" + std::string(50, 'd');
        ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
    }
    copyChild(app + "/child" + target().exe);
    std::string script = "ifexist <launcherDir>" + sep() + "child" + target().exe + " { echoError found\n" +
                         "ifexist <launcherDir>" + sep() + "none { echoError wrong\nexec " +
                         seenPath(target(), target().child) + "\n";
    Outcome built = run(target(), {target().tool, app + "/launcher" + target().exe}, {.input = script});
    ASSERT_EQ(built.status, 0) << built.err;
    Outcome outcome = run(target(), {app + "/launcher" + target().exe}, {.env = {"LS_CHILD_EXIT=5"}});
    EXPECT_EQ(outcome.err.substr(outcome.err.find(':') + 1), " found\n");
    EXPECT_EQ(outcome.status, 5);
    Outcome shown = run(target(), {target().tool, "--show", app + "/launcher" + target().exe});
    EXPECT_EQ(shown.out, script);
}

// Windows takes a 32-bit program named like an installer (setup, install,
// update, patch) whose manifest does not say how it is to run for one that must
// be elevated, and CreateProcess refuses to start it (740). A launcher's
// manifest says it runs as its caller: one named setup.exe starts as any other.
// (Wine has no such detection; the emulator models it.)
TEST_F(Programs, LauncherNamedLikeAnInstallerStarts)
{
    if (!target().windows) GTEST_SKIP() << "Windows installer detection";
    std::string setup = dir_ + "/setup" + target().exe;
    std::string inner = "exec " + seenPath(target(), target().child) + "\n";
    ASSERT_EQ(run(target(), {target().tool, setup}, {.input = inner}).status, 0);
    std::string launcher = stamp("exec " + seenPath(target(), setup) + "\n");
    Outcome outcome = run(target(), {launcher}, {.env = {"LS_CHILD_EXIT=5"}});
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find("cmdline=["), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.status, 5);
}

// How a program built with today's C runtime splits its command line: 2n
// backslashes and a quote give n and open or close a quoted part, 2n+1 give n
// and a quote, "" inside a quoted part gives a quote and keeps it open.
static std::vector<std::string> runtimeWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t at = 0;
    std::string first;
    if (line[0] == '"') {
        size_t end = line.find('"', 1);
        first = line.substr(1, end - 1);
        at = end == std::string::npos ? line.size() : end + 1;
    } else {
        at = line.find_first_of(" \t");
        first = line.substr(0, at);
        if (at == std::string::npos) at = line.size();
    }
    words.push_back(first);
    for (;;) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at >= line.size()) break;
        std::string word;
        bool quoted = false;
        for (; at < line.size(); ++at) {
            size_t slashes = 0;
            while (at < line.size() && line[at] == '\\') ++slashes, ++at;
            if (at < line.size() && line[at] == '"') {
                word.append(slashes / 2, '\\');
                if (slashes % 2) {
                    word += '"';
                } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
                    word += '"';
                    ++at;
                } else {
                    quoted = !quoted;
                }
                continue;
            }
            word.append(slashes, '\\');
            if (at >= line.size() || (!quoted && (line[at] == ' ' || line[at] == '\t'))) break;
            word += line[at];
        }
        words.push_back(word);
    }
    return words;
}

// A batch file runs in cmd.exe, which reads its command line as commands. The
// launcher hands cmd each of its arguments quoted so that cmd sees plain
// words, and the batch file passes on with %* what a program started directly
// would have got: blanks, quotes, cmd's own characters, percent signs and
// non-ASCII text arrive as typed; an argument written to inject a command runs
// nothing, and the launcher does not start itself again through cmd. A line
// break cannot be kept from cmd: the start is refused, naming the argument.
TEST_F(Programs, BatchFileGetsItsArgumentsAsTyped)
{
    if (!target().windows) GTEST_SKIP() << "Windows batch files";
    std::string folder = dir_ + "/my & dir";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string child = seenPath(target(), target().child);
    std::vector<std::string> arguments = {"a b", "say \"hi\" now", "", "^", "&", "|", "<", ">", "(x)", "!x!",
                                          "\xc3\xbc\xe2\x82\xac", "tail\\", "two\\\\ \"three\\\"",
                                          "x\\\"&echo INJECTED>pwned.txt&\\\""};
    // Wine's cmd expands variables again in the text %* gives: there only the
    // emulator's model shows the percent signs kept.
    if (target().emulated)
        for (const char* percent : {"%PATH%", "100%", "%cd:~,%", "%%"}) arguments.push_back(percent);
    for (const char* name : {"tool.BAT", "tool.cmd"}) {
        writeFile(folder + "/" + name, "@echo off\r\n@\"" + child + "\" %*\r\n");
        std::string launcher = folder + "/launcher" + target().exe;
        std::string script = std::string("source: s\narguments: --first\nexec <launcherDir>\\") + name + "\n";
        ASSERT_EQ(run(target(), {target().tool, launcher}, {.input = script}).status, 0);
        std::vector<std::string> words = {launcher};
        words.insert(words.end(), arguments.begin(), arguments.end());
        Outcome outcome = run(target(), words, {.env = {"LS_CHILD_EXIT=7"}, .cwd = dir_});
        EXPECT_EQ(outcome.status, 7) << name << "\n" << outcome.err;
        EXPECT_EQ(outcome.err, "");
        size_t start = outcome.out.find("cmdline=["), end = outcome.out.rfind("]");
        ASSERT_NE(start, std::string::npos) << outcome.out;
        std::vector<std::string> got = runtimeWords(outcome.out.substr(start + 9, end - start - 9));
        std::vector<std::string> expected = {child, "--first"};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(got, expected) << outcome.out;
        for (const std::string& left : {dir_ + "/pwned.txt", folder + "/pwned.txt"})
            EXPECT_FALSE(fileExists(left)) << left;

        outcome = run(target(), {launcher, "one", "line\nbreak"}, {.cwd = dir_});
        EXPECT_EQ(outcome.status, 126);
        EXPECT_EQ(outcome.err, "s: CreateProcess(" + seenPath(target(), folder) + "\\" + name +
                                   "): a line break in an argument: line\\nbreak\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// A program that must run as administrator is started by the shell's runas,
// which asks the user; the launcher waits for it and ends with its code. When
// the user says no, the launcher says so and ends with 126. (Wine has no
// elevation: the emulator's model gives the program that wants it error 740,
// and logs what the shell is asked.)
TEST_F(Programs, ProgramThatNeedsElevationStartsThroughTheShell)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator models elevation";
    std::string admin = dir_ + "/admin" + target().exe;
    writeFile(admin, readFile(target().child));
    std::string launcher = stamp("source: s\narguments: -x\nexec " + seenPath(target(), admin) + "\n");
    std::string log = dir_ + "/shell";
    Outcome outcome = run(target(), {launcher, "a b"},
                          {.env = {"LS_EMU_ELEVATE=admin.exe", "LS_EMU_SHELL=" + log, "LS_CHILD_EXIT=9"}});
    EXPECT_EQ(outcome.status, 9) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");  // the program's console is its own
    EXPECT_EQ(readFile(log), "[runas] " + seenPath(target(), admin) + "| -x \"a b\"||1\n");

    outcome = run(target(), {launcher}, {.env = {"LS_EMU_ELEVATE=admin.exe", "LS_EMU_ELEVATION=decline"}});
    EXPECT_EQ(outcome.status, 126);
    EXPECT_EQ(outcome.err, "s: CreateProcess(" + seenPath(target(), admin) +
                               "): The operation was canceled by the user.\r\n\n");
}

// In a program's name the token stands for the directory only at its start;
// in arguments: wherever it stands (-Dapp.home=<launcherDir>), and on POSIX
// inside its word whatever the directory holds: blanks, quotes.
TEST_F(Programs, TokenInArgumentsWhereverItStands)
{
    std::string child = seenPath(target(), target().child);
    std::string folder = dir_ + (target().windows ? "/my tool" : "/my \"tool");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string missing = seenPath(target(), folder) + sep() + "x<launcherDir>";
    std::string script = "arguments: a<launcherDir>b \"c<launcherDir>\" -Dapp.home=<launcherDir>\nexec " + missing +
                         "\nexec " + child + "\n";
    ASSERT_EQ(run(target(), {target().tool, folder + "/launcher" + target().exe}, {.input = script}).status, 0);
    Outcome outcome = run(target(), {folder + "/launcher" + target().exe});
    EXPECT_NE(outcome.err.find("(" + missing + "): "), std::string::npos) << outcome.err;
    std::string seen = seenPath(target(), folder + "/launcher" + target().exe), dir = seenPath(target(), folder);
    EXPECT_EQ(outcome.out, target().windows
                               ? "cmdline=[\"" + seen + "\" a" + dir + "b \"c" + dir + "\" -Dapp.home=" + dir + "]\n"
                               : "argv=[" + child + "][a" + dir + "b][c" + dir + "][-Dapp.home=" + dir + "]\n");
}

// The native tool makes launchers of every build from that build's file; this
// target's runs. A file that holds no unconfigured block makes none.
TEST_F(Programs, AnyBuildMakesThisBuildsLaunchers)
{
    const char* native = getenv("LS_NATIVE_TOOL");
    if (!native) GTEST_SKIP() << "no native tool given";
    std::string out = dir_ + "/made" + target().exe;
    Target host;
    host.tool = native;
    Outcome outcome = run(host, {native, "--from", target().tool, out},
                          {.input = "exec " + seenPath(target(), target().child) + "\n"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(run(target(), {out}, {.env = {"LS_CHILD_EXIT=3"}}).status, 3);
    if (target().windows) {
        std::string gui = dir_ + "/gui" + target().exe;
        ASSERT_EQ(run(host, {native, "--from", target().tool, "--gui", gui}, {.input = "echoError x\n"}).status, 0);
        EXPECT_EQ(run(target(), {target().tool, "--show", gui}).err,
                  seenPath(target(), target().tool) + ": " + gui + ": a Windows launcher without a console window (--gui)\n");
    }
    for (const std::string& from : {out, dir_ + "/plain"}) {
        writeFile(dir_ + "/plain", std::string(30000, 'p'));
        std::string refused = dir_ + "/refused";
        outcome = run(host, {native, "--from", from, refused}, {.input = "echoError x\n"});
        EXPECT_EQ(outcome.err, from + ": holds no unconfigured script block: not a launchstamp program to copy\n");
        EXPECT_EQ(outcome.status, 8);
        EXPECT_FALSE(fileExists(refused));
    }
}

// With LAUNCHSTAMP_TRACE set, a launcher says what it does, then does it.
TEST_F(Programs, TraceOfAFallbackChain)
{
    std::string child = seenPath(target(), target().child);
    std::string none = seenPath(target(), dir_) + sep() + "none" + target().exe;
    std::string launcher = stamp("source: s\nifdef $LS_UNSET { echoError never\naddPath $LS_P ; <launcherDir>\nexec " +
                                 none + "\nexec " + child + "\n");
    std::string seen = seenPath(target(), launcher), dir = seenPath(target(), dir_);
    std::string notFound = target().windows ? "s: CreateProcess(" + none + "): File not found.\r\n\n"
                                            : "s: execv(" + none + "): No such file or directory\n";
    auto commandLine = [&](const std::string& program) {
        return target().windows ? "\"" + seen + "\" typed" : "[" + program + "][typed]";
    };
    // Each line names the launcher that wrote it.
    std::string prefix = "launchstamp[launcher" + target().exe + "]: ";
    Outcome outcome = run(target(), {launcher, "typed"}, {.env = {"LAUNCHSTAMP_TRACE=1", "LS_UNSET", "LS_P=a"}});
    EXPECT_EQ(outcome.err, prefix + "source: s\n" +
                           prefix + "ifdef $LS_UNSET {: unset, skipped\n" +
                           prefix + "addPath a ; " + dir + "\n" +
                           prefix + "LS_P=a;" + dir + "\n" +
                           prefix + "exec " + none + "\n" +
                           prefix + "starting " + none + ": " + commandLine(none) + "\n" +
                           notFound +
                           prefix + "exec " + child + "\n" +
                           prefix + "starting " + child + ": " + commandLine(child) + "\n");
    EXPECT_EQ(outcome.status, 0);
    // Unset or empty, nothing changes.
    for (const char* setting : {"LAUNCHSTAMP_TRACE", "LAUNCHSTAMP_TRACE="})
        EXPECT_EQ(run(target(), {launcher, "typed"}, {.env = {setting, "LS_UNSET", "LS_P=a"}}).err, notFound) << setting;
}

// The trace shows arguments: as the program gets them: the launcher's folder
// in place of <launcherDir>.
TEST_F(Programs, TraceShowsArgumentsWithTheLauncherDir)
{
    std::string launcher = stamp("arguments: -x <launcherDir>" + sep() + "app\nexec " + seenPath(target(), target().child) + "\n");
    Outcome outcome = run(target(), {launcher}, {.env = {"LAUNCHSTAMP_TRACE=1"}});
    std::string line = "launchstamp[launcher" + target().exe + "]: arguments: -x " + seenPath(target(), dir_) + sep() + "app\n";
    EXPECT_EQ(outcome.err.rfind(line, 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.status, 0);
}

// A trace line is one line whatever a value holds: control characters in
// arguments, variables and scripts are shown escaped, so that nothing can forge
// a line of its own or send the terminal a command.
TEST_F(Programs, TraceShowsControlCharactersEscaped)
{
    std::string child = seenPath(target(), target().child);
    std::string launcher = stamp("addPath $LS_P ; x\nexec " + child + "\n");
    std::vector<std::string> argv = {launcher};
    if (!target().windows) argv.push_back("x\nlaunchstamp: exec /opt/evil");
    Outcome outcome = run(target(), argv, {.env = {"LAUNCHSTAMP_TRACE=1", "LS_P=\x1b[2J\t"}});
    EXPECT_NE(outcome.err.find("]: LS_P=\\x1b[2J\\t;x\n"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;
    if (!target().windows) {
        EXPECT_NE(outcome.err.find("[x\\nlaunchstamp: exec /opt/evil]\n"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.find("\nlaunchstamp: exec /opt/evil"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.rfind("launchstamp[launcher]: ", 0), 0u) << outcome.err;
    }
}

// A launcher started by a relative name where /proc cannot say where its file
// is still knows its folder as an absolute path.
TEST_F(Programs, LauncherDirAbsoluteWithoutProc)
{
    if (target().windows) GTEST_SKIP() << "/proc is a Linux matter";
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    if (target().sanitized) GTEST_SKIP() << "the sanitizers need /proc";
    std::string launcher = stamp("arguments: <launcherDir>/app\nexec " + target().child + "\n");
    Outcome outcome = run(Target{}, {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                     "mount -t tmpfs none /proc && exec ./launcher typed", "sh"},
                          {.cwd = dir_});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "argv=[" + target().child + "][" + dir_ + "/app][typed]\n");
}

// Python through a launcher finds itself as it would through a shebang: its
// own path, its virtual environment, and a multiprocessing pool that starts
// fresh interpreters by sys.executable (a launcher there would start the
// application again, without end). Run in a process group of its own, with a
// time bound that ends the whole group.
TEST_F(Programs, PythonFindsItselfThroughALauncher)
{
    if (target().windows || access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3, natively";
    std::string venv = dir_ + "/venv";
    ASSERT_EQ(run(Target{}, {"/usr/bin/python3", "-m", "venv", "--without-pip", venv}).status, 0);
    writeFile(dir_ + "/app.py",
              "import multiprocessing, sys\n"
              "def square(n):\n"
              "    return n * n\n"
              "if __name__ == '__main__':\n"
              "    print(sys.executable, sys.prefix)\n"
              "    multiprocessing.set_start_method('spawn')\n"
              "    with multiprocessing.Pool(2) as pool:\n"
              "        print(pool.map(square, [1, 2, 3]))\n");
    for (const std::string& python : {std::string("/usr/bin/python3"), venv + "/bin/python"}) {
        std::string launcher = stamp("arguments: <launcherDir>/app.py\nexec " + python + "\n");
        Outcome outcome = run(Target{}, {"/usr/bin/timeout", "-s", "KILL", "120", launcher},
                              {.env = {"PYTHONDONTWRITEBYTECODE=1", "VIRTUAL_ENV", "PYTHONHOME"}});
        std::string prefix = python == venv + "/bin/python" ? venv : "/usr";
        EXPECT_EQ(outcome.out, python + " " + prefix + "\n[1, 4, 9]\n") << outcome.err;
        EXPECT_EQ(outcome.status, 0);
    }
}

// Launchers that start launchers: each trace line says whose it is.
TEST_F(Programs, NestedTracesNameTheirLaunchers)
{
    std::string child = seenPath(target(), target().child);
    std::string inner = stamp("exec " + child + "\n", "inner");
    std::string outer = stamp("exec " + seenPath(target(), inner) + "\n", "outer");
    Outcome outcome = run(target(), {outer}, {.env = {"LAUNCHSTAMP_TRACE=1"}});
    std::string exe = target().exe;
    EXPECT_EQ(outcome.err.rfind("launchstamp[outer" + exe + "]: exec " + seenPath(target(), inner) + "\n", 0), 0u)
        << outcome.err;
    EXPECT_NE(outcome.err.find("\nlaunchstamp[inner" + exe + "]: exec " + child + "\n"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.status, 0);
}

}  // namespace
