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
        EXPECT_FALSE(fileExists(dir_ + "/" + word));
    }
    Outcome version = run(target(), {target().tool, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("launchstamp ", 0), 0u) << version.out;
    EXPECT_EQ(version.out.back(), '\n');
}

TEST_F(Options, OnlyTheWholeFirstWordCounts)
{
    // "--helpme" names an output file, as any other word does.
    Outcome outcome = run(target(), {target().tool, "--helpme"}, {.input = "echoError made\n", .cwd = dir_});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(fileExists(dir_ + "/--helpme"));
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
    EXPECT_EQ(foreign.status, 2);
    EXPECT_EQ(foreign.out, "");
    EXPECT_NE(foreign.err.find(": not a launcher made by launchstamp"), std::string::npos) << foreign.err;

    Outcome missing = run(target(), {target().tool, "--show", dir_ + "/none"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, dir_ + "/none: No such file or directory\n");

    Outcome noFile = run(target(), {target().tool, "--show"});
    EXPECT_EQ(noFile.status, 22);
    EXPECT_EQ(noFile.err, "usage: " + argv0() + " --show launcher\n");
}

// --show reads through a window of fixed size: a large file or an endless one
// takes no more memory than a launcher.
TEST_F(Options, ShowReadsThroughAWindow)
{
    if (target().windows) GTEST_SKIP() << "one platform suffices for the size";
    std::string sparse = dir_ + "/sparse";
    writeFile(sparse, "");
    ASSERT_EQ(truncate(sparse.c_str(), 300L << 20), 0);
    for (const std::string& file : {sparse, std::string("/dev/zero")}) {
        Outcome outcome = run(target(), {target().tool, "--show", file});
        EXPECT_EQ(outcome.status, 2) << file;
        EXPECT_NE(outcome.err.find(": not a launcher made by launchstamp"), std::string::npos) << outcome.err;
        EXPECT_LT(outcome.peakKb, 8 * 1024) << file << ": peak resident size, KiB";
    }
}

}  // namespace
