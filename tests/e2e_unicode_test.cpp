// Every text passes as typed, in any language: arguments, variables, program
// paths, file names, messages. On Windows the program works in UTF-16 with the
// system and in UTF-8 inside; a script is UTF-8, or in the ANSI code page (as
// scripts for the first builders were). On POSIX texts are bytes, passed on as
// they are. (Wine and the emulator run with the C.UTF-8 locale: Windows-1252 as
// the ANSI code page, UTF-8 file names.)
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

class Unicode : public E2ETest {
protected:
    // The launcher's argument as wine, and the emulator, write it into a
    // command line: quoted when it holds a blank or is empty.
    static std::string commandLineWord(const std::string& word)
    {
        return word.empty() || word.find_first_of(" \t") != std::string::npos ? "\"" + word + "\"" : word;
    }

    // The child fixture copied to dir_/folder, and its path as a program sees it.
    std::string childIn(const std::string& folder)
    {
        std::string dir = dir_ + "/" + folder;
        mkdir(dir.c_str(), 0755);
        std::string path = dir + "/child" + target().exe;
        writeFile(path, readFile(target().child));
        chmod(path.c_str(), 0755);
        return seenPath(target(), path);
    }
};

// Cyrillic, CJK, an emoji (a surrogate pair in UTF-16), the fullwidth quote
// U+FF02 and the division slash U+2215 (which a best-fit conversion would turn
// into '"' and '/'), a letter with a macron (into 'A'), combining marks.
TEST_F(Unicode, ArgumentsPassAsTyped)
{
    const std::vector<std::string> arguments = {"Привет", "漢字", "😀", "x＂y z", "∕etc", "Āb", "e\xcc\x81\xcc\xa3", "a＂"};
    std::string launcher = stamp("exec " + seenPath(target(), target().child) + "\n");
    std::vector<std::string> argv = {launcher};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Outcome outcome = run(target(), argv);
    std::string expected;
    if (target().windows) {
        expected = "cmdline=[\"" + seenPath(target(), launcher) + "\"";
        for (const auto& word : arguments) expected += " " + commandLineWord(word);
        expected += "]\n";
    } else {
        expected = "argv=[" + target().child + "]";
        for (const auto& word : arguments) expected += "[" + word + "]";
        expected += "\n";
    }
    EXPECT_EQ(outcome.out, expected);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

// A variable the script leaves alone reaches the program untouched; one it
// extends keeps every character of what it keeps.
TEST_F(Unicode, VariablesKeepEveryCharacter)
{
    const std::string path = "C:\\Users\\Документы\\bin;C:\\工具;D:\\😀";
    struct {
        const char* script;
        std::string shown;
    } const cases[] = {
        {"", path},
        {"addPath C:\\new\\bin ; $LS_UPATH\n", "C:\\new\\bin;" + path},
        {"addPath $LS_UPATH ; C:\\Программы\n", path + ";C:\\Программы"},
    };
    for (const auto& row : cases) {
        std::string launcher = stamp(row.script + ("exec " + seenPath(target(), target().child) + "\n"));
        Outcome outcome = run(target(), {launcher}, {.env = {"LS_UPATH=" + path, "LS_CHILD_SHOW=LS_UPATH"}});
        size_t line = outcome.out.find('\n');
        EXPECT_EQ(outcome.out.substr(line + 1), "LS_UPATH=[" + row.shown + "]\n") << row.script;
        EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
}

// A program under a folder named outside ASCII starts, from a script in UTF-8
// and, where a script may be in the ANSI code page, from one in Windows-1252.
TEST_F(Unicode, ProgramPathsOutsideAscii)
{
    struct {
        std::string folder, inScript;  // the folder's name, in UTF-8 and as the script writes it
        Where where;
    } const cases[] = {
        {"café", "café", Where::both},
        {"工具 😀", "工具 😀", Where::both},
        {"café", "caf\xe9", Where::windows},
    };
    for (const auto& row : cases) {
        if (!runsOn(row.where)) continue;
        std::string child = childIn(row.folder);
        std::string scripted = child.substr(0, child.find(row.folder)) + row.inScript + child.substr(child.find(row.folder) + row.folder.size());
        std::string launcher = stamp("exec " + scripted + "\n");
        Outcome outcome = run(target(), {launcher}, {.env = {"LS_CHILD_EXIT=7"}});
        EXPECT_EQ(outcome.err, "") << row.inScript;
        EXPECT_EQ(outcome.status, 7) << row.inScript;
    }
}

// The builder copied into a folder named outside ASCII makes launchers of
// such names.
TEST_F(Unicode, BuilderInAFolderOutsideAscii)
{
    std::string folder = dir_ + "/Документы";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string tool = folder + "/launchstamp" + target().exe;
    writeFile(tool, readFile(target().tool));
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    for (const std::string name : {"启动", "x＂y", "naïve"}) {
        std::string out = folder + "/" + name + target().exe;
        Outcome outcome = run(target(), {tool, out}, {.input = "echoError made " + name + "\n"});
        EXPECT_EQ(outcome.err, "") << name;
        EXPECT_EQ(outcome.status, 0) << name;
        EXPECT_TRUE(fileExists(out)) << name;
        EXPECT_EQ(run(target(), {tool, "--show", out}).out, "echoError made " + name + "\n");
    }
}

// Messages to a file or pipe: on Windows in the ANSI code page (Windows-1252
// here: what it cannot hold becomes '?'), on POSIX the bytes as they are; a
// console (played by the emulator) shows every character.
TEST_F(Unicode, MessagesOutsideAscii)
{
    std::string launcher = stamp("source: café\necho" "Error Привет 漢字 naïve\n");
    Outcome outcome = run(target(), {launcher});
    EXPECT_EQ(outcome.err, target().windows ? "caf\xe9: ?????? ?? na\xefve\n" : "café: Привет 漢字 naïve\n");
    if (target().emulated) {
        outcome = run(target(), {launcher}, {.env = {"LS_EMU_CONSOLE=2"}});
        EXPECT_EQ(outcome.err, "café: Привет 漢字 naïve\n");
    }
}

// --show gives the script's bytes as they are stored, so that its output
// stamped again makes the same launcher; a console shows it decoded.
TEST_F(Unicode, ShowKeepsTheStoredBytes)
{
    for (const std::string script : {"echoError café 漢字\n", "echoError caf\xe9\n"}) {
        std::string launcher = stamp(script);
        Outcome outcome = run(target(), {target().tool, "--show", launcher});
        EXPECT_TRUE(outcome.out == script) << outcome.out;
        std::string again = dir_ + "/again" + target().exe;
        ASSERT_EQ(run(target(), {target().tool, again}, {.input = outcome.out}).status, 0);
        EXPECT_TRUE(readFile(again) == readFile(launcher));
    }
    if (target().emulated) {
        std::string launcher = stamp("echoError caf\xe9\n");
        Outcome outcome = run(target(), {target().tool, "--show", launcher}, {.env = {"LS_EMU_CONSOLE=1"}});
        EXPECT_EQ(outcome.out, "echoError café\n");
    }
}

}  // namespace
