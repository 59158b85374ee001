// The builder's own words: --help, --version, --show. Only an unconfigured
// program reads them, and only as the whole first argument.
#include <string.h>
#include <unistd.h>

#include "core/scriptblock.h"
#include "e2e.h"

namespace {

class Options : public E2ETest {
protected:
    std::string argv0() const { return seenPath(target(), target().tool); }
};

TEST_F(Options, HelpAndVersionOnStandardOutput)
{
    for (const char* word : {"--help", "-h"}) {
        Outcome outcome = run(target(), {target().tool, word});
        EXPECT_EQ(outcome.status, 0) << word;
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.out.rfind("usage: " + argv0() + " < script outfile\n", 0), 0u) << outcome.out;
        EXPECT_NE(outcome.out.find("addPath"), std::string::npos);
        // The templates --from names: the Windows tool, shipped without the
        // native one, offers none.
        EXPECT_EQ(outcome.out.find("native") == std::string::npos, target().windows) << outcome.out;
        EXPECT_FALSE(fileExists(dir_ + "/" + word));
    }
    Outcome version = run(target(), {target().tool, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("launchstamp ", 0), 0u) << version.out;
    EXPECT_EQ(version.out.back(), '\n');
}

// Options stand before the output's name, whole and exact; "--" ends them. A
// mistyped option, or one after the output's name, would make a wrong file
// (one named "-gui", a console launcher meant for the desktop): it is refused,
// and nothing is written.
struct OptionCase {
    std::vector<std::string> words;  // after the tool's name
    std::string refused;             // the word named in the message; none: the build runs
    std::string why;
    std::vector<std::string> files;  // what the test's directory holds afterwards
};

TEST_F(Options, MistakesRefusedBeforeAnythingIsWritten)
{
    const std::string exe = target().exe;
    const std::vector<OptionCase> cases = {
        {{"--helpme"}, "--helpme", "no such option", {}},
        {{"--from", "win64", "-gui", "o5" + exe}, "-gui", "no such option", {}},
        {{"--from=win64", "o6" + exe}, "--from=win64", "no such option", {}},
        {{"--GUI", "o7" + exe}, "--GUI", "no such option", {}},
        {{"-"}, "-", "no such option", {}},
        {{"o4" + exe, "--gui"}, "--gui", "options stand before outfile", {}},
        {{"o4" + exe, "--from", "win64"}, "--from", "options stand before outfile", {}},
        {{"o4" + exe, "-x"}, "-x", "options stand before outfile", {}},
        {{"--from"}, "--from", "names no template", {}},
        {{"--", "-o"}, "", "", {"-o"}},
        {{"--", "--gui"}, "", "", {"--gui"}},
        {{"o8" + exe, "extra", "words"}, "", "", {"o8" + exe}},
    };
    for (const auto& row : cases) {
        std::string shown;
        for (const auto& word : row.words) shown += " " + word;
        SCOPED_TRACE("launchstamp" + shown);
        std::vector<std::string> argv = {target().tool};
        argv.insert(argv.end(), row.words.begin(), row.words.end());
        Outcome outcome = run(target(), argv, {.input = "echoError made\n", .cwd = dir_});
        if (row.refused.empty()) {
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(outcome.status, 0);
        } else {
            EXPECT_EQ(outcome.err, argv0() + ": " + row.refused + ": " + row.why + "\nusage: " + argv0() +
                                       " < script outfile\n");
            EXPECT_EQ(outcome.status, 22);
        }
        EXPECT_EQ(listDir(dir_), row.files);
        for (const auto& name : listDir(dir_)) unlink((dir_ + "/" + name).c_str());
    }
}

// The script's own file named as the output: replacing it would lose the
// script the launcher was to hold.
TEST_F(Options, OutputThatIsStandardInputRefused)
{
    std::string script = dir_ + "/my.launch";
    writeFile(script, "echoError mine\n");
    for (const std::string& name : {std::string("my.launch"), script}) {
        std::string shown = seenPath(target(), name);
        Outcome outcome = run(target(), {target().tool, shown}, {.cwd = dir_, .stdinKind = script});
        EXPECT_EQ(outcome.err, argv0() + ": " + shown +
                                   ": the script is read from this file\n");
        EXPECT_EQ(outcome.status, 22);
        EXPECT_EQ(readFile(script), "echoError mine\n");
        EXPECT_EQ(listDir(dir_), std::vector<std::string>{"my.launch"});
    }
}

TEST_F(Options, LauncherNeverReadsItsArguments)
{
    std::string launcher = stamp("echoError mine\n");
    for (const char* word : {"--help", "--version", "--show"}) {
        Outcome outcome = run(target(), {launcher, word, launcher});
        EXPECT_EQ(outcome.err, "?: mine\n") << word;
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
    }
}

TEST_F(Options, ShowPrintsTheScript)
{
    const std::string script = "source: shown\nexec /bin/true\n";
    std::string launcher = stamp(script);
    Outcome outcome = run(target(), {target().tool, "--show", launcher});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, script);
}

TEST_F(Options, ShowLongestScriptOfTheSameBuild)
{
    std::string script = "#" + std::string(kMaxScript - 1, 'y');
    std::string launcher = stamp(script);
    Outcome outcome = run(target(), {target().tool, "--show", launcher});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out == script) << outcome.out.size();
}

TEST_F(Options, ShowRefusesWhatHoldsNoScript)
{
    Outcome pristine = run(target(), {target().tool, "--show", target().tool});
    EXPECT_EQ(pristine.status, 1);
    EXPECT_EQ(pristine.out, "");
    EXPECT_EQ(pristine.err, argv0() + ": " + target().tool + ": holds no script (an unconfigured launchstamp)\n");

    std::string other = dir_ + "/other";
    writeFile(other, std::string(20000, 'z'));
    Outcome foreign = run(target(), {target().tool, "--show", other});
    EXPECT_EQ(foreign.status, 3);  // not 2, which says the file is missing
    EXPECT_EQ(foreign.out, "");
    EXPECT_NE(foreign.err.find(": not a launcher, or one whose script fills its block"), std::string::npos) << foreign.err;

    Outcome missing = run(target(), {target().tool, "--show", dir_ + "/none"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, dir_ + "/none: No such file or directory\n");

    Outcome noFile = run(target(), {target().tool, "--show"});
    EXPECT_EQ(noFile.status, 22);
    EXPECT_EQ(noFile.err, "usage: " + argv0() + " --show launcher\n");
}

// --show reads through a window of fixed size: a large file takes no more
// memory than a launcher; an endless device is no program file, refused unread.
TEST_F(Options, ShowReadsThroughAWindow)
{
    if (target().windows) GTEST_SKIP() << "one platform suffices for the size";
    std::string sparse = dir_ + "/sparse";
    writeFile(sparse, "");
    ASSERT_EQ(truncate(sparse.c_str(), 300L << 20), 0);
    for (const std::string& file : {sparse, std::string("/dev/zero")}) {
        Outcome outcome = run(target(), {target().tool, "--show", file});
        bool device = file == "/dev/zero";
        EXPECT_EQ(outcome.status, device ? 22 : 3) << file;
        EXPECT_NE(outcome.err.find(device ? "/dev/zero: Invalid argument\n"
                                          : ": not a launcher, or one whose script fills its block"),
                  std::string::npos) << outcome.err;
        EXPECT_LT(outcome.peakKb, memoryBoundKb(target(), 8 * 1024)) << file << ": peak resident size, KiB";
    }
}

}  // namespace
