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

// Where the first word of a command line ends as today's C runtime finds it:
// at the first blank outside quotes.
static size_t programNameLength(const std::string& line)
{
    bool quoted = false;
    size_t at = 0;
    for (; at < line.size() && (quoted || (line[at] != ' ' && line[at] != '\t')); ++at)
        if (line[at] == '"') quoted = !quoted;
    return at;
}

// How a program built with today's C runtime splits its command line: its
// name up to the first blank outside quotes, the quotes dropped; then 2n
// backslashes and a quote give n and open or close a quoted part, 2n+1 give n
// and a quote, "" inside a quoted part gives a quote and keeps it open.
static std::vector<std::string> runtimeWords(const std::string& line)
{
    std::vector<std::string> words;
    size_t at = programNameLength(line);
    std::string first;
    for (char c : line.substr(0, at))
        if (c != '"') first += c;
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
// typed it, quoted or not (quotes inside it too, as the runtime reads them);
// the rest of the line follows byte for byte.
TEST_F(Programs, ArgumentsInsertedIntoTheCommandLine)
{
    if (!target().windows) GTEST_SKIP() << "Windows command lines";
    std::string child = seenPath(target(), target().child);
    std::string launcher = seenPath(target(), stamp("arguments: \"C:\\app dir\\main.py\" -v\nexec " + child + "\n"));
    for (const std::string typed : {"\"C:\\a b\\t.exe\" x", "t.exe x", "t x", "t", "\"t\"  x  \"y z\" ",
                                    "\"C:\\some dir\"\\t.exe x", "a\"b c\"d x"}) {
        // The driver starts the launcher with this very command line.
        Outcome outcome = run(target(), {target().driver, "--app", launcher, "-"}, {.env = {"LS_DRIVER_LINE=" + typed}});
        std::string first = typed.substr(0, programNameLength(typed));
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

// The batch file a name means is decided on the name the system opens: its
// full path, trailing dots and blanks dropped, the extension in any case (a
// name that is .bat alone included). Each such name runs through cmd.exe with
// the arguments as typed; any other is no batch file and starts as a program
// (which it is not). Nothing injected runs either way.
TEST_F(Programs, BatchDecidedOnTheNameTheSystemOpens)
{
    if (!target().windows) GTEST_SKIP() << "Windows batch files";
    std::string child = seenPath(target(), target().child);
    std::string batch = "@echo off\r\n@\"" + child + "\" %*\r\n";
    for (const char* file : {"x.bat", ".bat", "x.cmd", "x.exe"}) writeFile(dir_ + "/" + file, batch);
    const std::string injected = "a\"&echo INJECTED>pwned.txt";
    struct {
        const char* name;
        bool batch;
        const char* warning;
    } const cases[] = {
        {"x.bat.", true, "line 2: exec x.bat. ...: Windows drops dots at its end"},
        {"x.bat ", true, "line 2: exec x.bat  ...: blanks at its end are part of its name"},
        {"x.BAT..", true, "line 2: exec x.BAT.. ...: Windows drops dots at its end"},
        {".bat", true, "line 2: exec .bat ...: exec never searches PATH: write the program's full path"},
        {"x.cmd", true, "line 2: exec x.cmd ...: exec never searches PATH: write the program's full path"},
        {"x.bat::$DATA", false, ""},
        {"x.exe", false, "line 2: exec x.exe ...: exec never searches PATH: write the program's full path"},
    };
    for (const auto& row : cases) {
        std::string launcher = stamp(std::string("source: s\nexec ") + row.name + "\n", "launcher", row.warning);
        Outcome outcome = run(target(), {launcher, injected}, {.env = {"LS_CHILD_EXIT=7"}, .cwd = dir_});
        if (row.batch) {
            EXPECT_EQ(outcome.status, 7) << row.name << "\n" << outcome.err;
            EXPECT_EQ(outcome.err, "") << row.name;
            size_t start = outcome.out.find("cmdline=["), end = outcome.out.rfind("]");
            ASSERT_NE(start, std::string::npos) << row.name << "\n" << outcome.out;
            EXPECT_EQ(runtimeWords(outcome.out.substr(start + 9, end - start - 9)),
                      (std::vector<std::string>{child, injected}))
                << row.name << "\n" << outcome.out;
        } else {
            EXPECT_TRUE(outcome.status == 126 || outcome.status == 127) << row.name << ": " << outcome.status;
            EXPECT_EQ(outcome.err.rfind(std::string("s: CreateProcess(") + row.name + "): ", 0), 0u)
                << row.name << "\n" << outcome.err;
            EXPECT_EQ(outcome.out, "") << row.name;
        }
        EXPECT_FALSE(fileExists(dir_ + "/pwned.txt")) << row.name;
    }
}

// cmd gets the batch file's full path, so that it never looks for it itself
// (in the workDir: folder, along PATH), and /e:on, so that the escape of a %
// holds whatever the registry says. A relative name counts from the
// launcher's current folder, as a program's does; a batch file that is not
// there is a program that is not there: 127, and the next exec is tried.
TEST_F(Programs, BatchFileFoundAsAProgramIs)
{
    if (!target().windows) GTEST_SKIP() << "Windows batch files";
    std::string child = seenPath(target(), target().child);
    for (const char* folder : {"/work", "/onpath", "/here"}) ASSERT_EQ(mkdir((dir_ + folder).c_str(), 0755), 0);
    for (const char* folder : {"work", "onpath", "here"})
        writeFile(dir_ + "/" + folder + "/tool.bat",
                  std::string("@echo off\r\n@\"") + child + "\" " + folder + " %*\r\n");
    std::string launcher = stamp("source: s\nsetEnv PATH " + seenPath(target(), dir_ + "/onpath") +
                                 ";C:\\windows\\system32;C:\\windows\nworkDir: " + seenPath(target(), dir_ + "/work") +
                                 "\nexec tool.bat\nexec " + child + "\n",
                                 "launcher", "line 4: exec tool.bat ...: exec never searches PATH: write the program's full path");
    std::vector<std::string> env = {"LS_CHILD_EXIT=7", "LAUNCHSTAMP_TRACE=1"};
    // From a folder without one: none of the others runs; the program does.
    Outcome outcome = run(target(), {launcher, "x"}, {.env = env, .cwd = dir_});
    EXPECT_EQ(outcome.status, 7) << outcome.err;
    EXPECT_NE(outcome.err.find("s: CreateProcess(tool.bat): File not found.\n"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, "cmdline=[\"" + seenPath(target(), launcher) + "\" x]\n");
    // From the folder that has one: that one, by its full path, under /e:on.
    outcome = run(target(), {launcher, "x"}, {.env = env, .cwd = dir_ + "/here"});
    EXPECT_EQ(outcome.status, 7) << outcome.err;
    std::string full = seenPath(target(), dir_ + "/here/tool.bat");
    EXPECT_NE(outcome.err.find(": starting tool.bat: cmd.exe /e:on /d /v:off /s /c \"\"" + full + "\" \"x\"\"\n"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(outcome.out, "cmdline=[\"" + child + "\" here \"x\"]\n");
}

// The launcher's folder is not the script's author's to write for cmd: in the
// arguments text it is escaped as an argument is, so that a folder named with
// cmd's characters and percent signs reaches the program as it is named, and
// nothing else runs. (Wine's cmd expands variables again in what %* gives:
// there only the emulator's model shows the name kept.)
TEST_F(Programs, LauncherDirInABatchFilesArguments)
{
    if (!target().windows) GTEST_SKIP() << "Windows batch files";
    std::string folder = dir_ + "/a&x INJ&b %OS% 50%";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string child = seenPath(target(), target().child);
    writeFile(folder + "/tool.bat", "@echo off\r\n@\"" + child + "\" %*\r\n");
    std::string launcher = folder + "/launcher" + target().exe;
    std::string script = "arguments: \"<launcherDir>\\data\"\nexec <launcherDir>\\tool.bat\n";
    ASSERT_EQ(run(target(), {target().tool, launcher}, {.input = script}).status, 0);
    Outcome outcome = run(target(), {launcher, "y"}, {.env = {"LS_CHILD_EXIT=7", "OS=Windows_NT"}, .cwd = dir_});
    EXPECT_EQ(outcome.status, 7) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    size_t start = outcome.out.find("cmdline=["), end = outcome.out.rfind("]");
    ASSERT_NE(start, std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("cmdline=[", start + 1), std::string::npos) << outcome.out;
    if (target().emulated)
        EXPECT_EQ(runtimeWords(outcome.out.substr(start + 9, end - start - 9)),
                  (std::vector<std::string>{child, seenPath(target(), folder) + "\\data", "y"}))
            << outcome.out;
}

// An arguments text that leaves a quote open, or escapes one (^"), would put
// each argument the user types outside cmd's quotes, where & runs a command:
// the builder warns, and the launcher refuses to start such a batch file
// (126, naming it) and goes on with the next line. Balanced quotes run.
TEST_F(Programs, BatchArgumentsWithAQuoteLeftOpenRefused)
{
    if (!target().windows) GTEST_SKIP() << "Windows batch files";
    std::string child = seenPath(target(), target().child);
    writeFile(dir_ + "/tool.bat", "@echo off\r\n@\"" + child + "\" %*\r\n");
    std::string batch = seenPath(target(), dir_ + "/tool.bat");
    const std::string injected = "a&echo INJECTED>pwned.txt&";
    struct {
        const char* arguments;
        bool refused;
    } const cases[] = {
        {"--title=\"My App", true},
        {"a ^\"b\"", true},
        {"\"x\" \"y", true},
        {"--title=\"My App\"", false},
    };
    for (const auto& row : cases) {
        std::string warning =
            row.refused ? std::string("line 2: arguments: ") + row.arguments + " ...: a quote left open or escaped" : "";
        std::string launcher =
            stamp(std::string("source: s\narguments: ") + row.arguments + "\nexec " + batch + "\nechoError next\n",
                  "launcher", warning);
        Outcome outcome = run(target(), {launcher, injected}, {.env = {"LS_CHILD_EXIT=7"}, .cwd = dir_});
        if (row.refused) {
            EXPECT_EQ(outcome.status, 126) << row.arguments << "\n" << outcome.err;
            EXPECT_EQ(outcome.err, "s: CreateProcess(" + batch + "): a quote left open or escaped in arguments: " +
                                       row.arguments + "\ns: next\n");
            EXPECT_EQ(outcome.out, "") << row.arguments;
        } else {
            EXPECT_EQ(outcome.status, 7) << row.arguments << "\n" << outcome.err;
            size_t start = outcome.out.find("cmdline=["), end = outcome.out.rfind("]");
            ASSERT_NE(start, std::string::npos) << outcome.out;
            EXPECT_EQ(runtimeWords(outcome.out.substr(start + 9, end - start - 9)),
                      (std::vector<std::string>{child, "--title=My App", injected}));
        }
        EXPECT_FALSE(fileExists(dir_ + "/pwned.txt")) << row.arguments;
        unlink((dir_ + "/pwned.txt").c_str());
    }
}

// The launcher's folder outside quotes in a batch file's arguments: its % is
// escaped, but cmd's other characters would act (in cmd's line, and again in
// the %* the batch file hands cmd): such a start is refused, naming the
// folder, and the next exec is tried. A folder without them runs so.
TEST_F(Programs, LauncherDirOutsideQuotesInABatchFilesArguments)
{
    if (!target().windows) GTEST_SKIP() << "Windows batch files";
    std::string child = seenPath(target(), target().child);
    for (const char* name : {"/a&x INJ&b", "/plain"}) {
        std::string folder = dir_ + name;
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        writeFile(folder + "/tool.bat", "@echo off\r\n@\"" + child + "\" %*\r\n");
        std::string launcher = folder + "/launcher" + target().exe;
        std::string script = "source: s\narguments: <launcherDir>\\data\nexec <launcherDir>\\tool.bat\nexec " + child + "\n";
        ASSERT_EQ(run(target(), {target().tool, launcher}, {.input = script}).status, 0);
        Outcome outcome = run(target(), {launcher, "y"}, {.env = {"LS_CHILD_EXIT=7"}, .cwd = dir_});
        EXPECT_EQ(outcome.status, 7) << name << "\n" << outcome.err;
        std::string seen = seenPath(target(), folder);
        size_t start = outcome.out.find("cmdline=["), end = outcome.out.rfind("]");
        ASSERT_NE(start, std::string::npos) << outcome.out;
        EXPECT_EQ(outcome.out.find("cmdline=[", start + 1), std::string::npos) << outcome.out;
        std::vector<std::string> words = runtimeWords(outcome.out.substr(start + 9, end - start - 9));
        if (std::string(name) == "/plain") {
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(words, (std::vector<std::string>{child, seen + "\\data", "y"})) << outcome.out;
        } else {
            EXPECT_EQ(outcome.err, "s: CreateProcess(" + seen + "\\tool.bat): cmd's characters in <launcherDir> outside quotes: " +
                                       seen + "\n");
            // The next exec: the program itself, started directly.
            EXPECT_EQ(outcome.out.rfind("cmdline=[\"" + seenPath(target(), launcher) + "\" ", 0), 0u) << outcome.out;
        }
    }
}

// A folder named like a batch file is a program that cannot start: cmd is not
// started on it; one message, and the next exec is tried.
TEST_F(Programs, FolderNamedLikeABatchFileIsNoBatchFile)
{
    if (!target().windows) GTEST_SKIP() << "Windows batch files";
    ASSERT_EQ(mkdir((dir_ + "/dir.bat").c_str(), 0755), 0);
    std::string child = seenPath(target(), target().child);
    std::string launcher = stamp("source: s\nexec dir.bat\nexec " + child + "\n", "launcher",
                                 "line 2: exec dir.bat ...: exec never searches PATH: write the program's full path");
    Outcome outcome = run(target(), {launcher, "x"}, {.env = {"LS_CHILD_EXIT=7"}, .cwd = dir_});
    EXPECT_EQ(outcome.status, 7) << outcome.err;
    EXPECT_EQ(outcome.err.rfind("s: CreateProcess(dir.bat): ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    EXPECT_EQ(outcome.out, "cmdline=[\"" + seenPath(target(), launcher) + "\" x]\n");
}

// cmd reads at most 8191 characters of its command line and runs nothing of a
// longer one: such a start is refused before it is made, naming the program
// and the length, and the next exec is tried. (Each % costs 8: it is escaped.)
TEST_F(Programs, BatchLineLongerThanCmdReadsRefused)
{
    if (!target().windows) GTEST_SKIP() << "Windows batch files";
    std::string child = seenPath(target(), target().child);
    writeFile(dir_ + "/tool.bat", "@echo off\r\n@\"" + child + "\" %*\r\n");
    std::string batch = seenPath(target(), dir_ + "/tool.bat");
    std::string launcher = stamp("source: s\nexec " + batch + "\nechoError next\n");
    // cmd.exe /e:on /d /v:off /s /c ""BATCH" "ARGUMENT"": 37 characters and the two.
    size_t fixed = 37 + batch.size();
    struct {
        std::string argument;
        size_t line;
    } const cases[] = {
        {std::string(8100 - fixed, 'a'), 8100},
        {std::string(8300 - fixed, 'a'), 8300},
        {std::string(1100, '%'), 8800 + fixed},
    };
    for (const auto& row : cases) {
        Outcome outcome = run(target(), {launcher, row.argument}, {.env = {"LS_CHILD_EXIT=7"}});
        if (row.line <= 8191) {
            EXPECT_EQ(outcome.status, 7) << row.line << "\n" << outcome.err;
            EXPECT_EQ(outcome.err, "");
            continue;
        }
        EXPECT_EQ(outcome.status, 126) << row.line;
        EXPECT_EQ(outcome.err, "s: CreateProcess(" + batch + "): cmd.exe's line would be " + std::to_string(row.line) +
                                   " characters; it reads 8191\ns: next\n");
        EXPECT_EQ(outcome.out, "");
    }
}

// The launcher splits its command line as a program built with today's C
// runtime does: a batch file gets, through %*, the very words a program
// started directly reads from the same line (quotes doubled inside quotes,
// quotes inside the program's name, trailing backslashes).
TEST_F(Programs, BatchFileAndProgramGetTheSameWords)
{
    if (!target().windows) GTEST_SKIP() << "Windows command lines";
    std::string child = seenPath(target(), target().child);
    writeFile(dir_ + "/tool.bat", "@echo off\r\n@\"" + child + "\" %*\r\n");
    std::string direct = seenPath(target(), stamp("exec " + child + "\n", "direct"));
    std::string batch = seenPath(target(), stamp("exec " + seenPath(target(), dir_ + "/tool.bat") + "\n", "batch"));
    for (const std::string line : {"t \"say \"\"hello world\"\"\" x", "t \"a\"\"b\" c", "\"C:\\some dir\"\\t.exe a \"b c\"",
                                   "a\"b c\"d e", "t a\\\\ \"b\\\\\" c\\", "t \"\" \"x\"\"\"\"y\" \"\"\"\""}) {
        Outcome viaProgram = run(target(), {target().driver, "--app", direct, "-"}, {.env = {"LS_DRIVER_LINE=" + line}});
        Outcome viaBatch = run(target(), {target().driver, "--app", batch, "-"}, {.env = {"LS_DRIVER_LINE=" + line}});
        auto words = [](const std::string& out) {
            size_t start = out.find("cmdline=["), end = out.find("]\n", start);
            std::vector<std::string> got =
                start == std::string::npos ? std::vector<std::string>{} : runtimeWords(out.substr(start + 9, end - start - 9));
            if (!got.empty()) got.erase(got.begin());
            return got;
        };
        EXPECT_EQ(viaProgram.out, "cmdline=[" + line + "]\nexit=0x00000000\n") << line;
        EXPECT_EQ(words(viaBatch.out), words(viaProgram.out)) << line << "\n" << viaBatch.out << viaBatch.err;
        EXPECT_FALSE(words(viaProgram.out).empty()) << line;
    }
}

// A start that fails says so on one line: the system's text with the
// program's name where the text has its place, and no line end of its own.
TEST_F(Programs, FailedStartSaysSoOnOneLine)
{
    if (!target().windows) GTEST_SKIP() << "Windows messages";
    writeFile(dir_ + "/notexe.exe", "plain text, not a program\n");
    std::string program = seenPath(target(), dir_ + "/notexe.exe");
    std::string launcher = stamp("source: s\nexec " + program + "\n");
    Outcome outcome = run(target(), {launcher});
    EXPECT_EQ(outcome.status, 126);
    EXPECT_EQ(outcome.err.rfind("s: CreateProcess(" + program + "): ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.err.find("%1"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find('\r'), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
    if (outcome.err.find("format") != std::string::npos)
        EXPECT_NE(outcome.err.find(" " + program + "."), std::string::npos) << outcome.err;
    // A name with a line break in it (from a variable) stays on the one line.
    launcher = stamp("source: s\nexec $LS_NAME\n", "named");
    outcome = run(target(), {launcher}, {.env = {"LS_NAME=no\nsuch.exe"}});
    EXPECT_TRUE(outcome.status == 126 || outcome.status == 127) << outcome.status << outcome.err;
    EXPECT_EQ(outcome.err.rfind("s: CreateProcess(no\\nsuch.exe): ", 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
}

// A program that must run as administrator: the launcher starts itself again
// through the shell's runas, which asks the user, with its own command line in
// its current folder, and waits for it. The system makes that process from
// the command line alone (the system's environment, a console of its own), so
// the elevated launcher runs the script again: the program it starts sees the
// script's variables and workDir: folder. When the user says no, the launcher
// says so and ends with 126. (Wine has no elevation: the emulator's model
// gives the program that wants it error 740, logs what the shell is asked and
// writes the elevated console's text to a file.)
TEST_F(Programs, ProgramThatNeedsElevationStartsThroughTheShell)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator models elevation";
    std::string admin = dir_ + "/admin" + target().exe;
    writeFile(admin, readFile(target().child));
    std::string work = dir_ + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    std::string launcher = stamp("source: s\nsetEnv LS_CHILD_SHOW LS_MARK\nsetEnv LS_MARK from the script\n"
                                 "setEnv LS_CHILD_CWD 1\nsetEnv LS_CHILD_EXIT 9\nworkDir: " +
                                 seenPath(target(), work) + "\narguments: -x\nexec " + seenPath(target(), admin) + "\n");
    std::string log = dir_ + "/shell", console = dir_ + "/console";
    Outcome outcome = run(target(), {launcher, "a b"},
                          {.env = {"LS_EMU_ELEVATE=admin.exe", "LS_EMU_SHELL=" + log, "LS_EMU_ELEVATED_CONSOLE=" + console,
                                   "LS_MARK=from the caller"},
                           .cwd = dir_});
    EXPECT_EQ(outcome.status, 9) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, "");  // the program's console is its own
    std::string seen = seenPath(target(), launcher);
    EXPECT_EQ(readFile(log), "[runas] " + seen + "| \"a b\"|" + seenPath(target(), dir_) + "|1\n");
    EXPECT_EQ(readFile(console), "cmdline=[\"" + seen + "\" -x  \"a b\"]\r\nLS_MARK=[from the script]\r\ncwd=[" +
                                     seenPath(target(), work) + "]\r\n");

    outcome = run(target(), {launcher}, {.env = {"LS_EMU_ELEVATE=admin.exe", "LS_EMU_ELEVATION=decline"}});
    EXPECT_EQ(outcome.status, 126);
    EXPECT_EQ(outcome.err, "s: CreateProcess(" + seenPath(target(), admin) + "): The operation was canceled by the user.\n");
}

// A launcher that runs as administrator already and still gets 740 (a program
// that no token lets CreateProcess start) fails: one message, 126, and the
// user is not asked again.
TEST_F(Programs, ElevatedLauncherDoesNotAskAgain)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator models elevation";
    std::string admin = dir_ + "/admin" + target().exe;
    writeFile(admin, readFile(target().child));
    std::string launcher = stamp("source: s\nexec " + seenPath(target(), admin) + "\n");
    std::string log = dir_ + "/shell";
    Outcome outcome =
        run(target(), {launcher}, {.env = {"LS_EMU_ELEVATE=!admin.exe", "LS_EMU_ELEVATED=1", "LS_EMU_SHELL=" + log}});
    EXPECT_EQ(outcome.status, 126);
    EXPECT_EQ(outcome.err,
              "s: CreateProcess(" + seenPath(target(), admin) + "): The requested operation requires elevation.\n");
    EXPECT_FALSE(fileExists(log)) << readFile(log);
}

// An elevated launcher that fails writes its messages to its own console,
// which closes: the launcher that started it says, on its own standard error,
// that it ended with one of the launcher's failures.
TEST_F(Programs, ElevatedLauncherThatFailsIsReported)
{
    if (!target().emulated) GTEST_SKIP() << "the emulator models elevation";
    std::string admin = dir_ + "/admin" + target().exe;
    writeFile(admin, readFile(target().child));
    std::string launcher = stamp("source: s\nexec " + seenPath(target(), admin) + "\n");
    std::string console = dir_ + "/console";
    Outcome outcome = run(target(), {launcher},
                          {.env = {"LS_EMU_ELEVATE=!admin.exe", "LS_EMU_ELEVATED_CONSOLE=" + console}});
    EXPECT_EQ(outcome.status, 126);
    EXPECT_EQ(outcome.err, "s: the elevated launcher ended with 126; its messages went to its own console\n");
    EXPECT_NE(readFile(console).find("s: CreateProcess(" + seenPath(target(), admin) + "): The requested operation requires elevation."),
              std::string::npos)
        << readFile(console);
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
    std::string notFound = target().windows ? "s: CreateProcess(" + none + "): File not found.\n"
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

// POSIX: the launcher's own file name in each trace line is escaped too (a
// POSIX name may hold any control character), up to the longest name.
TEST_F(Programs, TraceEscapesTheLaunchersName)
{
    if (target().windows) GTEST_SKIP() << "Windows names hold no control characters";
    std::string child = target().child;
    struct {
        std::string name, shown;
    } const cases[] = {
        {"evil\nlaunchstamp[x]: starting FORGED\x1b[31m", "evil\\nlaunchstamp[x]: starting FORGED\\x1b[31m"},
        {std::string(255, '\x01'), [] {
             std::string shown;
             for (int i = 0; i < 255; ++i) shown += "\\x01";
             return shown;
         }()},
    };
    for (const auto& row : cases) {
        std::string launcher = stamp("exec " + child + "\n", row.name);
        Outcome outcome = run(target(), {launcher}, {.env = {"LAUNCHSTAMP_TRACE=1"}});
        std::string prefix = "launchstamp[" + row.shown + "]: ";
        EXPECT_EQ(outcome.err, prefix + "exec " + child + "\n" + prefix + "starting " + child + ": [" + child + "]\n")
            << row.shown;
        EXPECT_EQ(outcome.status, 0);
        unlink(launcher.c_str());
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
