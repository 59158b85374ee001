// Launchers under hostile environments: many variables, huge values, names that
// no update could make. No crash, the designed statuses.
#include "e2e.h"

namespace {

class Environment : public E2ETest {};

TEST_F(Environment, TenThousandVariables)
{
    std::vector<std::string> env;
    for (int i = 0; i < 10000; ++i) env.push_back("LS_BULK_" + std::to_string(i) + "=v" + std::to_string(i));
    std::string launcher = stamp("echoError $LS_BULK_9999 $ls_bulk_0\naddPath $LS_BULK_5000 : x\necho" "Error $LS_BULK_5000\n",
                                 "launcher", "line 1: echoError $LS_BULK_9999 ...: if it is unset, the words after it run as commands");
    Outcome outcome = run(target(), {launcher}, {.env = env});
    EXPECT_EQ(outcome.err, "?: v9999 v0\n?: v5000:x\n");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Environment, HugeValueExpanded)
{
    // Windows holds at most 32767 characters in one variable.
    const std::string big(target().windows ? 30000 : 100 * 1024, 'b');
    std::string launcher = stamp("addPath $LS_BIG : tail\nechoError $LS_BIG\naddPath head ; $LS_BIG\nechoError $LS_BIG end\n",
                                 "launcher", "line 4: echoError $LS_BIG ...: if it is unset, the words after it run as commands");
    Outcome outcome = run(target(), {launcher}, {.env = {"LS_BIG=" + big}});
    std::string expected = "?: " + big + ":tail\n?: head;" + big + ":tail end\n";
    EXPECT_TRUE(outcome.err == expected) << outcome.err.size() << " bytes, not " << expected.size() << ": "
                                         << outcome.err.substr(0, 200);
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Environment, NamesNoUpdateCouldMake)
{
    // "A=B=C" is A with the value "B=C"; a word naming "A=B" finds nothing.
    std::string launcher = stamp("echoError $LS_EQ $LS_EQ=a next\n", "launcher", "line 1: echoError $LS_EQ ...: if it is unset, the words after it run as commands");
    Outcome outcome = run(target(), {launcher}, {.rawEnv = {"LS_EQ=a=b"}});
    EXPECT_EQ(outcome.err, "?: a=b\n?: next is not supported\n");
    EXPECT_EQ(outcome.status, 255);

    // An entry with the empty name, which only POSIX can hold, is never found.
    if (target().windows) return;
    std::string empty = stamp("echoError $ left\n", "empty", "line 1: echoError $ ...: if it is unset, the words after it run as commands");
    outcome = run(target(), {empty}, {.rawEnv = {"=orphan"}});
    EXPECT_EQ(outcome.err, "?:\n?: left is not supported\n");
}

TEST_F(Environment, NonAsciiNamesMatchExactly)
{
    // A script in UTF-8 everywhere, and on Windows also one in the ANSI code
    // page (Windows-1252 under wine), where the same letter is one byte.
    std::vector<std::string> spellings = {"\xc3\xa9"};
    if (target().windows) spellings.push_back("\xe9");
    for (const std::string& e : spellings) {
        const std::string name = "LS_" + e + "t" + e;
        // A warning goes to a file in the ANSI code page on Windows: é stays,
        // a byte no UTF-8 text holds is shown as '?'.
        std::string shown = !target().windows ? name : e.size() == 2 ? "LS_\xe9t\xe9" : "LS_?t?";
        std::string launcher = stamp("echoError $" + name + " $ls_" + e + "T" + e + "\naddPath $" + name +
                                         " / x\necho" "Error $" + name + "\n",
                                     "launcher", "line 1: echoError $" + shown + " ...: if it is unset, the words after it run as commands");
        Outcome outcome = run(target(), {launcher}, {.env = {"LS_\xc3\xa9t\xc3\xa9=summer"}});
        EXPECT_EQ(outcome.err, "?: summer summer\n?: summer/x\n");
        EXPECT_EQ(outcome.status, 0);
    }
}

// Names compare as Windows compares them, ignoring case in Unicode: ÄPFEL is
// found as $äpfel and extended, its value kept. On POSIX the ASCII rule stays:
// äpfel is another variable.
TEST_F(Environment, UnicodeCaseOfNames)
{
    std::string launcher = stamp("addPath $\xc3\xa4pfel ; X\nexec " + seenPath(target(), target().child) + "\n");
    Outcome outcome = run(target(), {launcher}, {.env = {"\xc3\x84PFEL=1", "LS_CHILD_SHOW=\xc3\x84PFEL"}});
    std::string seen = target().windows ? "\xc3\x84PFEL=[1;X]" : "\xc3\x84PFEL=[1]";
    EXPECT_NE(outcome.out.find(seen), std::string::npos) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

// An inherited block may hold one name in two spellings on Windows (PATH and
// Path): the lookup and the update both take the first entry, as the system
// does, whichever spelling the script uses; the program gets that entry
// extended. On POSIX they are two variables.
TEST_F(Environment, NameInTwoSpellingsTakesTheFirst)
{
    std::string launcher = stamp("addPath $ls_dup ; X\nexec " + seenPath(target(), target().child) + "\n");
    Outcome outcome = run(target(), {launcher}, {.env = {"LS_CHILD_SHOW=LS_DUP"}, .rawEnv = {"LS_DUP=first", "ls_dup=second"}});
    std::string seen = target().windows ? "LS_DUP=[first;X]" : "LS_DUP=[first]";
    EXPECT_NE(outcome.out.find(seen), std::string::npos) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.status, 0) << outcome.err;
}

// With one name in two spellings inherited on Windows (PATH and Path),
// unsetEnv removes every entry of it and setEnv leaves one, in the first's
// spelling: the program sees the name as the script left it, as on POSIX.
TEST_F(Environment, NameInTwoSpellingsUpdatedAsOne)
{
    if (!target().windows) GTEST_SKIP() << "POSIX holds the two spellings as two variables";
    const struct {
        const char* script;
        const char* seen;
    } cases[] = {
        {"unsetEnv LS_DUP", "LS_DUP=(unset)\ncwd"},
        {"unsetEnv ls_dup", "LS_DUP=(unset)\ncwd"},
        {"setEnv ls_dup X", "LS_DUP=[X]\ncwd"},
        {"addPath $ls_dup ; X", "LS_DUP=[first;X]\ncwd"},
    };
    for (const auto& one : cases) {
        std::string launcher = stamp(std::string(one.script) + "\nexec " + seenPath(target(), target().child) + "\n");
        Outcome outcome = run(target(), {launcher}, {.env = {"LS_CHILD_SHOW=LS_DUP", "LS_CHILD_CWD=1"},
                                                     .rawEnv = {"LS_DUP=first", "ls_dup=second"}});
        EXPECT_NE(outcome.out.find(one.seen), std::string::npos) << one.script << ": " << outcome.out;
        EXPECT_EQ(outcome.status, 0) << one.script << ": " << outcome.err;
    }
}

}  // namespace
