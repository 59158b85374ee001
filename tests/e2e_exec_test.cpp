// The exec command, end to end: real launchers start the child fixture, natively
// and under wine.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

struct ExecCase {
    const char* name;
    const char* script;  // {child}, {launcher}, {self}, {dir} are filled in
    std::vector<std::string> args;
    std::vector<std::string> env;  // filled in as the script is
    const char* out;          // expected standard output; {launcher} filled in
    const char* err;          // expected standard error; none: not compared
    int status;
    Where where = Where::both;
    const char* warning = "";  // what the builder warns of
};

const ExecCase kExecCases[] = {
    // The program gets the launcher's command line, environment and exit code;
    // on POSIX its own path first, as a shell gives it.
    {"passes_arguments", "exec {child}", {"one", "two  three", ""}, {}, "argv=[{child}][one][two  three][]\n", "", 0,
     Where::native},
    {"passes_command_line", "exec {child}", {"one", "two  three", ""}, {},
     "cmdline=[\"{launcher}\" one \"two  three\" \"\"]\n", "", 0, Where::windows},
    {"exit_code_3", "exec {child}", {}, {"LS_CHILD_EXIT=3"}, nullptr, "", 3},
    {"exit_code_255", "exec {child}", {}, {"LS_CHILD_EXIT=255"}, nullptr, "", 255},
    {"exit_code_0", "exec {child}", {}, {"LS_CHILD_EXIT=0"}, nullptr, "", 0},
    {"addpath_seen_by_program", "addPath $LS_V : added\nexec {child}", {}, {"LS_V=base", "LS_CHILD_SHOW=LS_V"},
     "{argv}LS_V=[base:added]\n", "", 0},
    {"exec_any_case", "EXEC {child}", {}, {"LS_CHILD_EXIT=4"}, nullptr, "", 4},
    {"exec_mixed_case", "Exec {child}", {}, {"LS_CHILD_EXIT=5"}, nullptr, "", 5},
    {"path_with_spaces", "exec {dir}/child dir/child{exe}", {}, {"LS_CHILD_EXIT=6"}, nullptr, "", 6},

    // A program that does not start: one message, the script goes on, 127 or 126.
    {"missing_program", "source: s\nexec {dir}/none{exe}\nechoError after", {}, {}, "",
     "s: {notFound:{dir}/none{exe}}s: after\n", 127},
    {"first_start_wins", "exec {dir}/none{exe}\nexec {child}\nexec {dir}/other{exe}", {}, {"LS_CHILD_EXIT=7"},
     nullptr, "?: {notFound:{dir}/none{exe}}", 7},
    {"two_blanks_keep_one", "exec  {child}", {}, {}, "", "?: {notFound: {child}}", 127, Where::both,
     "line 1: exec  {child} ...: the blank before it is part of its name (write one blank after exec)"},
    {"exec_alone", "exec\nechoError after", {}, {}, "", "?: {notFound:(null)}?: after\n", 127, Where::both,
     "line 1: exec names no program"},
    {"exec_one_blank", "exec \n", {}, {}, "", "?: {notFound:(null)}", 127, Where::both, "line 1: exec names no program"},
    // A name without a folder: the launcher never searches PATH.
    {"exec_bare_name", "exec child{exe}\nechoError after", {}, {}, "", "?: {notFound:child{exe}}?: after\n", 127,
     Where::both,
     "line 1: exec child{exe} ...: exec never searches PATH: write the program's full path"},
    // An existing program with words behind it: they belong in arguments:.
    {"exec_program_and_words", "exec {child} -m x\nechoError after", {}, {}, "", "?: {notFound:{child} -m x}?: after\n",
     127, Where::both,
     "line 1: exec {child} -m x ...: no program of that whole name; {child} is: its words after it go in an arguments: "
     "line"},
    {"exec_quoted", "exec \"/no/such\"", {}, {}, "", nullptr, 127, Where::native,
     "line 1: exec \"/no/such\" ...: quotes are part of its name"},
    {"exec_blanks_at_the_end", "exec /no/such  ", {}, {}, "", nullptr, 127, Where::native,
     "line 1: exec /no/such   ...: blanks at its end are part of its name"},
    {"exec_dot_at_the_end", "exec /no/such.", {}, {}, "", nullptr, 127, Where::native,
     "line 1: exec /no/such. ...: Windows drops dots at its end"},
    {"source_absent", "source:\nexec {dir}/none{exe}", {}, {}, "", "(null): {notFound:{dir}/none{exe}}", 127},
    {"cannot_run_directory", "exec {dir}", {}, {}, "", nullptr, 126},
    {"later_failure_wins", "exec {dir}/none{exe}\nbogus", {}, {}, "",
     "?: {notFound:{dir}/none{exe}}?: bogus is not supported\n", -1, Where::both,
     "line 2: bogus is not a command: the launcher stops there"},
    {"other_word_refused", "source: s\nrun {child}", {}, {}, "", "s: run is not supported\n", -1, Where::both,
     "line 2: run is not a command: the launcher stops there"},

    // Commands for real applications: a file tested for, variables set and
    // removed, a program in a variable's folder, a working directory.
    {"ifexist_there", "ifexist {dir}/child dir { echoError there\n}else{ echoError not", {}, {}, "", "?: there\n", 0},
    {"ifexist_not_there", "ifexist {dir}/none { echoError there\n}else{ echoError not", {}, {}, "", "?: not\n", 0},
    {"ifexist_runs_the_rest", "ifexist {dir}/child dir/child{exe} { exec {dir}/child dir/child{exe}", {},
     {"LS_CHILD_EXIT=6"}, nullptr, "", 6},
    {"ifexist_launcher_dir", "ifexist <launcherDir>/child dir { echoError found", {}, {}, "", "?: found\n", 0},
    {"ifexist_variable", "ifexist $LS_D/child{exe} { echoError found\n}else{ echoError none", {},
     {"LS_D={dir}/child dir"}, "", "?: found\n", 0},
    {"ifexist_variable_unset", "ifexist $LS_D/child{exe} { echoError found\n}else{ echoError none", {}, {"LS_D"}, "",
     "?: none\n", 0},
    {"ifexist_without_brace", "ifexist {dir}\nechoError after", {}, {}, "", "?: missing { after ifexist {dir}\n", -1,
     Where::both, "line 1: ifexist without {: the launcher stops there"},
    {"ifexist_without_path", "ifexist { echoError x", {}, {}, "", "", 0, Where::both, "line 1: ifexist without a path"},
    {"setenv_seen", "setEnv LS_V a b  c\nexec {child}", {}, {"LS_V=old", "LS_CHILD_SHOW=LS_V"},
     "{argv}LS_V=[a b  c]\n", "", 0},
    {"setenv_launcher_dir", "setEnv $LS_V <launcherDir>/x\nexec {child}", {}, {"LS_CHILD_SHOW=LS_V"},
     "{argv}LS_V=[{dir}/x]\n", "", 0},
    {"unsetenv_seen", "unsetEnv LS_V\nexec {child}", {}, {"LS_V=old", "LS_CHILD_SHOW=LS_V"},
     "{argv}LS_V=(unset)\n", "", 0},
    {"unsetenv_alone", "unsetEnv\nechoError after", {}, {}, "", "?: putenv(=): -1\n", -1, Where::both,
     "line 1: unsetEnv requires a name: the launcher stops there"},
    {"exec_from_variable", "exec $LS_HOME/child{exe}", {}, {"LS_HOME={dir}/child dir", "LS_CHILD_EXIT=9"}, nullptr, "",
     9},
    {"exec_variable_unset", "exec $LS_NOHOME/child{exe}\nechoError after", {}, {"LS_NOHOME"}, "",
     "$LS_NOHOME/child{exe}: LS_NOHOME is not set\n?: after\n", 127},
    {"workdir_seen", "workDir: {dir}/child dir\nexec {child}", {}, {"LS_CHILD_CWD=1"},
     "{argv}cwd=[{dir}/child dir]\n", "", 0, Where::native},
    {"workdir_seen_windows", "workDir: {dir}\\child dir\nexec {child}", {}, {"LS_CHILD_CWD=1"},
     "{argv}cwd=[{dir}\\child dir]\n", "", 0, Where::windows},
    {"workdir_missing", "workDir: {dir}/none\nexec {child}\nechoError after", {}, {}, "", nullptr, 126},
    // A work folder that does not expand fails every start until the next
    // workDir:, as one that cannot be entered does: never elsewhere.
    {"workdir_unset", "source: s\nworkDir: $LS_NOPE/child dir\nexec {child}\nechoError after", {}, {"LS_NOPE"}, "",
     "s: not starting {child}: workDir: $LS_NOPE/child dir: LS_NOPE is not set\ns: after\n", 126},
    {"workdir_unset_then_cleared", "workDir: $LS_NOPE\nexec {child}\nworkDir:\nexec {child}", {},
     {"LS_NOPE", "LS_CHILD_EXIT=5"}, nullptr, "?: not starting {child}: workDir: $LS_NOPE: LS_NOPE is not set\n", 5},
    {"echoerror_launcher_dir", "echoError <launcherDir>/x y<launcherDir>", {}, {}, "", "?: {dir}/x y<launcherDir>\n", 0},

    // The launcher never starts itself.
    {"self_same_text", "exec {launcher}\nechoError after", {}, {}, "", "{launcher} won't run itself recursively\n", -1},
    {"self_other_spelling", "exec {self}\nechoError after", {}, {}, "", "{self} won't run itself recursively\n", -1},
};

class ExecCases : public E2ETest, public testing::WithParamInterface<ExecCase> {
protected:
    std::string fill(std::string text, const std::string& launcher)
    {
        const Target& t = target();
        std::string seen = seenPath(t, launcher);
        // Another spelling of the launcher's file: upper case on Windows, a
        // detour through "." on POSIX.
        std::string self = seen;
        if (t.windows)
            for (char& c : self) c = char(toupper(c));
        else
            self = dir_ + "/./launcher";
        std::string argv = t.windows ? "cmdline=[\"" + seen + "\"]\n" : "argv=[" + t.child + "]\n";
        replaceAll(text, "{argv}", argv);
        replaceAll(text, "{child}", seenPath(t, t.child));
        replaceAll(text, "{launcher}", seen);
        replaceAll(text, "{self}", self);
        replaceAll(text, "{dir}", seenPath(t, dir_));
        replaceAll(text, "{exe}", t.exe);
        // {notFound:P}: the message for a program P that does not exist.
        for (size_t at; (at = text.find("{notFound:")) != std::string::npos;) {
            size_t end = text.find('}', at);
            std::string program = text.substr(at + 10, end - at - 10);
            std::string message = t.windows ? "CreateProcess(" + program + "): " + windowsNotFound(program) + "\n"
                                            : "execv(" + program + "): No such file or directory\n";
            text.replace(at, end + 1 - at, message);
        }
        return text;
    }

    // The system's text for a missing file, or for a
    // missing directory where a leading blank makes the directory part one that
    // does not exist.
    static std::string windowsNotFound(const std::string& program)
    {
        return program.rfind(" ", 0) == 0 ? "Path not found." : "File not found.";
    }

    static void replaceAll(std::string& text, const std::string& from, const std::string& to)
    {
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    }
};

TEST_P(ExecCases, RunsAsDesigned)
{
    const ExecCase& row = GetParam();
    if (!runsOn(row.where)) GTEST_SKIP() << "not a case for " << target().name;
    ASSERT_EQ(mkdir((dir_ + "/child dir").c_str(), 0755), 0);
    writeFile(dir_ + "/child dir/child" + target().exe, readFile(target().child));
    ASSERT_EQ(chmod((dir_ + "/child dir/child" + target().exe).c_str(), 0755), 0);

    std::string launcher = dir_ + "/launcher" + target().exe;
    stamp(fill(row.script, launcher) + "\n", "launcher", fill(row.warning, launcher));
    std::vector<std::string> argv = {launcher};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    std::vector<std::string> env = row.env;
    for (auto& entry : env) entry = fill(entry, launcher);
    Outcome outcome = run(target(), argv, {.env = env});
    if (row.out) EXPECT_EQ(outcome.out, fill(row.out, launcher));
    if (row.err) EXPECT_EQ(outcome.err, fill(row.err, launcher));
    EXPECT_EQ(outcome.status, row.status & 0xff) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(Launcher, ExecCases, testing::ValuesIn(kExecCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Exec : public E2ETest {};

// A relative program counts from the folder the launcher was started in,
// workDir: or not, on every platform; the program runs in the work folder.
TEST_F(Exec, RelativeProgramAfterWorkDirCountsFromTheStartFolder)
{
    const Target& t = target();
    ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/work").c_str(), 0755), 0);
    std::string child = "bin" + std::string(t.windows ? "\\" : "/") + "child" + t.exe;
    writeFile(dir_ + "/bin/child" + t.exe, readFile(t.child));
    ASSERT_EQ(chmod((dir_ + "/bin/child" + t.exe).c_str(), 0755), 0);
    std::string work = seenPath(t, dir_ + "/work");
    std::vector<std::string> programs = {child};
    if (t.windows) {
        // A batch file too, which cmd.exe runs from the work folder.
        writeFile(dir_ + "/bin/run.bat", "@echo off\r\n@\"" + seenPath(t, t.child) + "\" %*\r\n");
        programs.push_back("bin\\run.bat");
    }
    for (const std::string& program : programs) {
        std::string launcher = stamp("workDir: " + work + "\nexec " + program + "\n");
        Outcome outcome = run(t, {launcher}, {.env = {"LS_CHILD_CWD=1", "LS_CHILD_EXIT=4"}, .cwd = dir_});
        EXPECT_EQ(outcome.err, "") << program;
        EXPECT_NE(outcome.out.find("cwd=[" + work + "]\n"), std::string::npos) << program << ": " << outcome.out;
        EXPECT_EQ(outcome.status, 4) << program;
    }
}

// A work folder whose variable is unset fails its start (126, with the
// message); after a workDir: with nothing behind it, the next start runs in
// the folder the launcher was started in.
TEST_F(Exec, UnsetWorkDirFailsThenTheStartFolderServes)
{
    const Target& t = target();
    std::string child = seenPath(t, t.child);
    std::string launcher = stamp("source: s\nworkDir: $LS_NOPE" + std::string(t.windows ? "\\" : "/") + "good\nexec " +
                                 child + "\nworkDir:\nexec " + child + "\n");
    Outcome outcome = run(t, {launcher}, {.env = {"LS_NOPE", "LS_CHILD_CWD=1", "LS_CHILD_EXIT=0"}, .cwd = dir_});
    EXPECT_EQ(outcome.err, "s: not starting " + child + ": workDir: $LS_NOPE" + (t.windows ? "\\" : "/") +
                               "good: LS_NOPE is not set\n");
    EXPECT_NE(outcome.out.find("cwd=[" + seenPath(t, dir_) + "]\n"), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.status, 0);
    // Alone, the failed start is the launcher's status.
    launcher = stamp("workDir: $LS_NOPE/good\nexec " + child + "\n");
    EXPECT_EQ(run(t, {launcher}, {.env = {"LS_NOPE"}, .cwd = dir_}).status, 126);
}

// POSIX: with workDir:, a launcher that cannot find the folder it was started
// in (removed, or deeper than a path can name), or cannot hold it to come back to (no file descriptor left),
// fails that start (126, with the message) rather than start a program from,
// or go on in, another folder; the script goes on where it started. A
// launcher named witness in each folder tells where a start went.
TEST_F(Exec, StartFolderNotFoundOrNotHeldFailsTheStart)
{
    const Target& t = target();
    if (t.windows) GTEST_SKIP() << "POSIX folders and descriptors";
    std::string start = dir_ + "/start", work = dir_ + "/work";
    for (const char* name : {"start", "work"}) {
        ASSERT_EQ(mkdir((dir_ + "/" + name).c_str(), 0755), 0);
        stamp("echoError " + std::string(name) + " folder\n", std::string(name) + "/witness");
    }
    struct {
        const char* name;
        const char* shell;  // runs the launcher $2 in the folder $1
        std::string script, err;
        int status;
    } const cases[] = {
        {"removed", "mkdir \"$1/gone\" && cd \"$1/gone\" && rmdir \"$1/gone\" && exec \"$2\"",
         "workDir: " + work + "\nexec ./witness\nechoError after\n",
         "?: getcwd(./witness): No such file or directory\n?: after\n", 126},
        {"too deep", "cd \"$1\" && l=$(printf %0200d 0) && for i in $(seq 25); do mkdir $l && cd -P $l || exit 9; done && "
                     "exec \"$2\"",
         "workDir: " + work + "\nexec ./witness\nechoError after\n",
         "?: getcwd(./witness): File name too long\n?: after\n", 126},
        {"no descriptor", "cd \"$1\" && exec 3</dev/null && ulimit -n 4 && exec \"$2\"",
         "workDir: " + work + "\nexec " + dir_ + "/none\nworkDir:\nexec ./witness\n",
         "?: open(.): Too many open files\n?: start folder\n", 0},
    };
    for (const auto& row : cases) {
        // (The static launcher only: the sanitizers' runtime, and the dynamic
        // loader of the build valgrind runs, need descriptors of their own.)
        if ((t.sanitized || !t.loader.empty()) && row.status == 0) continue;
        std::string launcher = stamp(row.script);
        Outcome outcome = run(Target{}, {"/bin/sh", "-c", row.shell, "sh", start, launcher});
        EXPECT_EQ(outcome.err, row.err) << row.name;
        EXPECT_EQ(outcome.status, row.status) << row.name;
    }
}

// The messages of a start that fails show what a variable brought in with
// its control characters escaped, as the trace does: no forged lines.
TEST_F(Exec, StartFailuresEscapeControlCharacters)
{
    const Target& t = target();
    std::string value = seenPath(t, dir_) + "\nlaunchstamp[x]: starting \x1b[1m";
    std::string shown = seenPath(t, dir_) + "\\nlaunchstamp[x]: starting \\x1b[1m";
    std::string none = t.windows ? "\\none.exe" : "/none";
    struct {
        std::string script;
        std::string prefix;  // the message up to the system's text
    } const cases[] = {
        {"exec $LS_V" + none, "?: " + std::string(t.windows ? "CreateProcess(" : "execv(") + shown + none + "): "},
        {"workDir: $LS_V\nexec " + seenPath(t, t.child),
         t.windows ? "?: CreateProcess(" + seenPath(t, t.child) + "): " : "?: chdir(" + shown + "): "},
        {"exec $LS_V/$LS_U", "$LS_V/$LS_U: LS_V is not set\n"},
        {"workDir: $LS_U/x\nexec " + seenPath(t, t.child),
         "?: not starting " + seenPath(t, t.child) + ": workDir: $LS_U/x: LS_U is not set\n"},
    };
    for (const auto& row : cases) {
        stamp(row.script + "\n");
        std::vector<std::string> env = {"LS_V=" + value, "LS_U"};
        if (row.prefix.find("LS_V is not set") != std::string::npos) env = {"LS_V", "LS_U"};
        Outcome outcome = run(t, {dir_ + "/launcher" + t.exe}, {.env = env});
        EXPECT_EQ(outcome.err.substr(0, row.prefix.size()), row.prefix) << row.script;
        EXPECT_EQ(outcome.err.find('\x1b'), std::string::npos) << outcome.err;
        // One line: a line break only at its end (on Windows the system's text may end with its own).
        ASSERT_GE(outcome.err.size(), 2u);
        EXPECT_GE(outcome.err.find('\n'), outcome.err.size() - 2) << outcome.err;
        EXPECT_EQ(outcome.err.back(), '\n');
        EXPECT_NE(outcome.status, 0);
    }
}

// POSIX: the program gets the path it was started by, as written on the exec
// line, whatever name the launcher was started by: an interpreter finds itself.
TEST_F(Exec, ArgvZeroIsTheProgramsPath)
{
    if (target().windows) GTEST_SKIP() << "the command line case covers Windows";
    stamp("exec " + target().child + "\n");
    Outcome outcome = run(target(), {"./launcher", "x"}, {.cwd = dir_});
    EXPECT_EQ(outcome.out, "argv=[" + target().child + "][x]\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Exec, SelfThroughALink)
{
    if (target().windows) GTEST_SKIP() << "links are a POSIX matter";
    ASSERT_EQ(symlink((dir_ + "/launcher").c_str(), (dir_ + "/alias").c_str()), 0);
    stamp("exec " + dir_ + "/alias\n");
    Outcome outcome = run(target(), {dir_ + "/launcher"});
    EXPECT_EQ(outcome.err, dir_ + "/alias won't run itself recursively\n");
    EXPECT_EQ(outcome.status, 255);
}

// The launcher's own file under another name, as a hard link gives it, is
// still the launcher.
TEST_F(Exec, SelfThroughAHardLink)
{
    std::string launcher = dir_ + "/launcher" + target().exe, alias = dir_ + "/alias" + target().exe;
    stamp("exec " + seenPath(target(), alias) + "\n");
    ASSERT_EQ(link(launcher.c_str(), alias.c_str()), 0);
    Outcome outcome = run(target(), {launcher});
    EXPECT_EQ(outcome.err, seenPath(target(), alias) + " won't run itself recursively\n");
    EXPECT_EQ(outcome.status, 255);
}

// Another launcher of the same size and last write is not this one: the
// guard looks at the files themselves, not only at what they have in common.
TEST_F(Exec, OtherLauncherOfTheSameSizeAndTimeRuns)
{
    std::string other = stamp("echoError the other one\n", "other");
    std::string launcher = stamp("exec " + seenPath(target(), other) + "\n");
    struct stat info;
    ASSERT_EQ(stat(launcher.c_str(), &info), 0);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    Outcome outcome = run(target(), {launcher});
    EXPECT_EQ(outcome.err, "?: the other one\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Exec, SelfByRelativePath)
{
    std::string name = "launcher" + target().exe;
    stamp("exec " + name + "\n", "launcher",
          "line 1: exec " + name + " ...: exec never searches PATH: write the program's full path");
    Outcome outcome = run(target(), {dir_ + "/" + name}, {.cwd = dir_});
    EXPECT_EQ(outcome.err, name + " won't run itself recursively\n");
    EXPECT_EQ(outcome.status, 255);
}

// A caller may start a program under any argv[0]: a launcher whose argv[0]
// happens to be its own program's path starts that program. The guard asks the
// files, not the names.
TEST_F(Exec, ArgvZeroChosenByTheCallerIsNotTheLauncher)
{
    std::string child = seenPath(target(), target().child);
    std::string launcher = stamp("exec " + child + "\n");
    Outcome outcome = target().windows
                          ? run(target(), {target().driver, "--app", seenPath(target(), launcher), child, "x"})
                          : run(target(), {launcher, "x"}, {.argv0 = child});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, target().windows ? "cmdline=[" + child + " x]\nexit=0x00000000\n"
                                            : "argv=[" + child + "][x]\n");
}

// Standard error is unbuffered: what the script printed is in the file before
// anything the program writes there.
TEST_F(Exec, MessagesLandBeforeTheProgramsOutput)
{
    stamp("echoError first\nexec " + dir_ + "/none" + target().exe + "\nexec " + seenPath(target(), target().child) + "\n");
    Outcome outcome = run(target(), {dir_ + "/launcher" + target().exe}, {.stderrToOut = true});
    std::string out = outcome.out;
    ASSERT_EQ(out.rfind("?: first\n", 0), 0u) << out;
    EXPECT_NE(out.find("none" + target().exe + "): "), std::string::npos) << out;
    EXPECT_NE(out.find(target().windows ? "cmdline=[" : "argv=["), std::string::npos) << out;
    EXPECT_LT(out.find("none"), out.find(target().windows ? "cmdline=[" : "argv=["));
}

// A parent that captures output and error together passes one handle for both;
// the launcher closes it once after the start (the emulator's model, like
// Windows under strict handle checks, ends a process that closes a handle twice)
// and ends with its program's code.
TEST_F(Exec, OneHandleForOutputAndErrorIsClosedOnce)
{
    stamp("exec " + seenPath(target(), target().child) + "\n");
    Outcome outcome = run(target(), {dir_ + "/launcher" + target().exe}, {.env = {"LS_CHILD_EXIT=7"}, .stderrToOut = true});
    EXPECT_EQ(outcome.status, 7) << outcome.out;
    EXPECT_NE(outcome.out.find(target().windows ? "cmdline=[" : "argv=["), std::string::npos) << outcome.out;
    EXPECT_EQ(outcome.out.find("emulator:"), std::string::npos) << outcome.out;
}

// Wine cuts exit codes to 8 bits on their way out; the driver reads them whole.
TEST_F(Exec, FullExitCodesOnWindows)
{
    if (!target().windows) GTEST_SKIP() << "full exit codes are read through the Windows driver";
    std::string child = "exec " + seenPath(target(), target().child);
    struct {
        std::string script;
        const char* childExit;
        std::string printed;
        const char* warning = "";
    } const cases[] = {
        {child, "0xC0000005", "exit=0xc0000005\n"},
        {child, "0x12345678", "exit=0x12345678\n"},
        {"bogus", "0", "exit=0xffffffff\n", "line 1: bogus is not a command: the launcher stops there"},
        {"exec " + seenPath(target(), dir_) + "\\none.exe", "0", "exit=0x0000007f\n"},
    };
    for (const auto& row : cases) {
        stamp(row.script + "\n", "launcher", row.warning);
        Outcome outcome = run(target(), {target().driver, seenPath(target(), dir_ + "/launcher.exe")},
                              {.env = {"LS_CHILD_EXIT=" + std::string(row.childExit)}});
        // The child's own output comes first; the driver's line ends it.
        ASSERT_GE(outcome.out.size(), row.printed.size()) << outcome.out;
        EXPECT_EQ(outcome.out.substr(outcome.out.size() - row.printed.size()), row.printed) << row.script;
    }
}

// The launcher hands on its command line as it stands: quotes, inner blanks and
// all. The driver makes one that wine's own argument joining would not.
TEST_F(Exec, CommandLineVerbatimOnWindows)
{
    if (!target().windows) GTEST_SKIP() << "Windows command lines";
    stamp("exec " + seenPath(target(), target().child) + "\n");
    std::string launcher = seenPath(target(), dir_ + "/launcher.exe");
    Outcome outcome = run(target(), {target().driver, launcher, "a  b", "c"});
    EXPECT_EQ(outcome.out, "cmdline=[" + launcher + " \"a  b\" c]\nexit=0x00000000\n");
}

// Ctrl-C or Ctrl-Break typed at the console reaches the launcher too: it lets
// the program decide and keeps waiting for it. So does a logoff, which reaches
// every console process that runs under a service at any user's logoff: the
// job still kills on close. Wine cannot deliver console events here; the
// emulator's model can, while the launcher waits.
TEST_F(Exec, ConsoleEventsLeaveTheLauncherWaiting)
{
    if (!target().emulated) GTEST_SKIP() << "console events are delivered by the emulator's model";
    stamp("exec " + seenPath(target(), target().child) + "\n");
    struct {
        const char* events;
        const char* answered;
    } cases[] = {
        {"0,1", "event=0 handled=1 job=kill\nevent=1 handled=1 job=kill\n"},  // Ctrl-C, Ctrl-Break
        {"5", "event=5 handled=1 job=kill\n"},                                 // logoff
    };
    for (const auto& c : cases) {
        std::string events = dir_ + "/events" + c.events;
        Outcome outcome = run(target(), {dir_ + "/launcher.exe"},
                              {.env = {"LS_CHILD_EXIT=9", std::string("LS_EMU_CTRL=") + c.events, "LS_EMU_EVENTS=" + events}});
        EXPECT_EQ(readFile(events), c.answered);
        EXPECT_EQ(outcome.status, 9) << c.events << outcome.err;
    }
}

// The console closing ends the launcher as Windows ends any process there; the
// program gets the same event, and the launcher, ending, leaves it to handle
// that itself: its job no longer kills it.
TEST_F(Exec, ConsoleCloseLeavesTheProgramToItself)
{
    if (!target().emulated) GTEST_SKIP() << "console events are delivered by the emulator's model";
    stamp("exec " + seenPath(target(), target().child) + "\n");
    std::string events = dir_ + "/events";
    Outcome outcome = run(target(), {dir_ + "/launcher.exe"}, {.env = {"LS_EMU_CTRL=2", "LS_EMU_EVENTS=" + events}});
    EXPECT_EQ(readFile(events), "event=2 handled=0 job=keep\n");
    EXPECT_EQ(outcome.status, 0x3a) << "STATUS_CONTROL_C_EXIT, cut to 8 bits";
}

}  // namespace
