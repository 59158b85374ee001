// The launch-script language, end to end: each row is stamped into a real
// launcher by the real builder and run, natively or under wine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/scriptblock.h"
#include "e2e.h"

namespace {

// One row of the table: the script is stamped into a launcher, the environment changes apply only
// to the launcher's run, and its standard error and exit status are checked against the row. The
// builder must also print the row's warning while stamping.
struct ScriptCase {
    // The row's name becomes the test's name through the instantiation lambda, so each name must
    // be unique and hold only letters, digits and underscores.
    const char* name;
    // The bytes handed to the builder exactly as written: CR line ends, tabs, repeated blanks and
    // a missing final newline are all meaningful here.
    const char* script;
    std::vector<std::string> env;  // "NAME=value" sets, "NAME" removes
    const char* err;               // expected standard error, exactly
    // Compared only after masking with 0xff, so -1 stands for exit status 255 and 0 stays 0.
    int status;
    // Rows marked native are skipped on any other target, because the test body consults runsOn
    // before stamping.
    Where where = Where::both;
    // What the builder warns of: where the launcher will stop with a script error.
    const char* warning = "";
};

const ScriptCase kScriptCases[] = {
    // Lines, comments, blanks.
    {"blank_lines", "\n\n  \n\t\n", {}, "", 0},
    {"comments_only", "# one\n   #two\n#\n", {}, "", 0},
    {"comment_ends_line", "# note echoError no\necho hello\n", {}, "?: echo is not supported\n", -1,
     Where::both, "line 2: echo is not a command: the launcher stops there"},
    {"hash_inside_echo_is_text", "echoError hi # note\n", {}, "?: hi # note\n", 0},
    {"hash_word_after_command_ends_line", "echoError a\n} # echoError no\n", {}, "?: a\n", 0},
    {"crlf_line_ends", "echoError a\r\nechoError b\rechoError c\n\r\n", {}, "?: a\n?: b\n?: c\n", 0},
    {"no_final_newline", "echoError last", {}, "?: last\n", 0},

    // Keywords and matching.
    {"keywords_any_case",
     "SOURCE: s\nIfDef $LS_A { ECHOERROR yes\n}ELSE{ echoerror no\nADDPATH $LS_P ; x\nEchoError $LS_P\n",
     {"LS_A=1", "LS_P=p"}, "s: yes\ns: p;x\n", 0},
    {"braces_match_exactly", "ifdef $LS_A {{ echoError x\n", {"LS_A=1"}, "?: missing { after ifdef $LS_A\n", -1,
     Where::both, "line 1: ifdef $LS_A without {: the launcher stops there"},
    {"source_must_be_own_word", "source:x\n", {}, "?: source:x is not supported\n", -1,
     Where::both, "line 1: source:x is not a command: the launcher stops there"},
    {"unknown_word_not_supported", "echoError a\nfrobnicate now\nechoError b\n", {}, "?: a\n?: frobnicate is not supported\n", -1,
     Where::both, "line 2: frobnicate is not a command: the launcher stops there"},
    {"close_brace_is_a_marker", "} } echoError after\n", {}, "?: after\n", 0},

    // source:
    {"source_keeps_blanks", "source:   C:\\a b\\c.txt \nechoError\n", {}, "  C:\\a b\\c.txt :\n", 0},
    {"second_source_replaces_first", "source: one\nechoError a\nsource: two\nechoError b\n", {}, "one: a\ntwo: b\n", 0},
    {"source_alone_is_absent", "source:\nechoError x\n", {}, "(null): x\n", 0},
    {"source_one_blank_is_absent", "source: \nfoo\n", {}, "(null): foo is not supported\n", -1,
     Where::both, "line 2: foo is not a command: the launcher stops there"},
    {"source_two_blanks_is_one_blank", "source:  \nechoError x\n", {}, " : x\n", 0},
    {"source_tab_then_text", "source:\t\tname\nechoError x\n", {}, "\tname: x\n", 0},

    // ifdef / }else{
    {"ifdef_set_runs_line", "ifdef $LS_A { echoError yes\n", {"LS_A=1"}, "?: yes\n", 0},
    {"ifdef_unset_skips_line", "ifdef $LS_A { echoError yes\n", {"LS_A"}, "", 0},
    {"ifdef_without_dollar_is_unset", "ifdef LS_A { echoError yes\n}else{ echoError no\n", {"LS_A=1"}, "?: no\n", 0,
     Where::both, "line 1: ifdef LS_A {: without $ it names no variable: always skipped (write $NAME)"},
    {"else_runs_once", "ifdef $LS_A { echoError yes\n}else{ echoError no\n}else{ echoError again\n", {"LS_A"},
     "?: no\n", 0},
    {"else_skipped_when_set", "ifdef $LS_A { echoError yes\n}else{ echoError no\n", {"LS_A=1"}, "?: yes\n", 0},
    {"else_before_any_ifdef_skipped", "}else{ echoError no\nechoError yes\n", {}, "?: yes\n", 0},
    {"one_line_form_set", "ifdef $LS_A { echoError yes }else{ echoError no\n", {"LS_A=1"},
     "?: yes }else{ echoError no\n", 0},
    {"one_line_form_unset", "ifdef $LS_A { echoError yes }else{ echoError no\n", {"LS_A"}, "", 0},
    {"lines_after_ifdef_not_conditional", "ifdef $LS_A {\nechoError always\n", {"LS_A"}, "?: always\n", 0},
    {"several_commands_one_line", "ifdef $LS_A { addPath $LS_P ; x echoError done }\nechoError $LS_P\n",
     {"LS_A=1", "LS_P"}, "?: done }\n?: x\n", 0},
    {"ifdef_brace_absent", "IfDef $LS_A\n", {}, "?: missing { after IfDef $LS_A\n", -1,
     Where::both, "line 1: IfDef $LS_A without {: the launcher stops there"},
    {"ifdef_alone", "ifdef\n", {}, "?: missing { after ifdef (null)\n", -1,
     Where::both, "line 1: ifdef without a variable: the launcher stops there"},
    {"ifdef_hash_is_a_word", "ifdef $LS_A # {\n", {}, "?: missing { after ifdef $LS_A\n", -1,
     Where::both, "line 1: ifdef $LS_A without {: the launcher stops there"},
    {"ifdef_empty_value_is_set", "ifdef $LS_E { echoError in\n", {"LS_E="}, "?: in\n", 0},
    {"ifdef_lone_dollar_unset", "ifdef $ { echoError no\n}else{ echoError else\n", {}, "?: else\n", 0},
    {"ifdef_ignores_case_of_name", "ifdef $ls_a { echoError yes\n", {"LS_A=1"}, "?: yes\n", 0},
    {"ifdef_path_lowercase", "ifdef $path { echoError yes\n", {}, "?: yes\n", 0},

    // echoError
    // (A variable with words behind it is warned of: unset, the words run.)
    {"echo_expands_words", "echoError a $LS_A b\n", {"LS_A=v w"}, "?: a v w b\n", 0, Where::both,
     "line 1: echoError $LS_A ...: if it is unset, the words after it run as commands"},
    {"echo_stops_at_unset", "echoError x $LS_U y\n", {"LS_U"}, "?: x\n?: y is not supported\n", -1, Where::both,
     "line 1: echoError $LS_U ...: if it is unset, the words after it run as commands"},
    {"echo_stops_then_dispatches_builtin", "echoError x $LS_U echoError z\n", {"LS_U"}, "?: x\n?: z\n", 0,
     Where::both, "line 1: echoError $LS_U ...: if it is unset, the words after it run as commands"},
    {"echo_empty_value", "echoError $LS_E\n", {"LS_E="}, "?: \n", 0},
    {"echo_alone", "echoError\n", {}, "?:\n", 0},
    {"echo_lone_dollar", "echoError a $ b\n", {}, "?: a\n?: b is not supported\n", -1, Where::both,
     "line 1: echoError $ ...: if it is unset, the words after it run as commands"},
    {"echo_collapses_blanks", "echoError  a \t b  \n", {}, "?: a b\n", 0},

    // addPath
    {"addpath_append", "addPath $LS_P ; $LS_Q\nechoError $LS_P\n", {"LS_P=a", "LS_Q=b"}, "?: a;b\n", 0},
    {"addpath_prepend", "addPath /d : $LS_P\nechoError $LS_P\n", {"LS_P=a"}, "?: /d:a\n", 0},
    {"addpath_other_unset", "addPath $LS_P ; $LS_Q\nechoError $LS_P\n", {"LS_P=a", "LS_Q"}, "?: a\n", 0},
    {"addpath_both_unset", "addPath $LS_P ; $LS_Q\nifdef $LS_P { echoError set\n}else{ echoError unset\n",
     {"LS_P", "LS_Q"}, "?: unset\n", 0},
    {"addpath_after_removal_no_separator", "addPath $LS_P ; $LS_Q\naddPath $LS_P ; dir\nechoError $LS_P\n",
     {"LS_P", "LS_Q"}, "?: dir\n", 0},
    {"addpath_empty_removed", "addPath $LS_E ; $LS_Q\nifdef $LS_E { echoError set\n}else{ echoError removed\n",
     {"LS_E=", "LS_Q"}, "?: removed\n", 0},
    {"addpath_empty_value_is_set", "addPath $LS_E ; x\nechoError $LS_E\n", {"LS_E="}, "?: ;x\n", 0},
    {"addpath_separator_as_written", "addPath $LS_P $LS_S $LS_Q\nechoError $LS_P\n", {"LS_P=a", "LS_Q=b", "LS_S=z"},
     "?: a$LS_Sb\n", 0},
    {"addpath_no_dollar_does_nothing", "addPath one two three echoError next\n", {}, "?: next\n", 0, Where::both,
     "line 1: addPath one ...: no $ word: it changes nothing (write $NAME)"},
    {"addpath_first_names_variable", "addPath $LS_P + $LS_Q\nechoError $LS_P $LS_Q\n", {"LS_P=a", "LS_Q=b"},
     "?: a+b b\n", 0, Where::both, "line 2: echoError $LS_P ...: if it is unset, the words after it run as commands"},
    {"addpath_last_names_variable", "addPath x + $LS_Q\nechoError $LS_Q\n", {"LS_Q"}, "?: x\n", 0},
    {"addpath_too_few", "addPath $LS_P ;\n", {}, "?: addPath requires 3 parameters\n", -1,
     Where::both, "line 1: addPath requires 3 parameters: the launcher stops there"},
    {"addpath_too_few_as_written", "source: s\nADDPATH\n", {}, "s: ADDPATH requires 3 parameters\n", -1,
     Where::both, "line 2: ADDPATH requires 3 parameters: the launcher stops there"},
    {"addpath_hash_is_a_word", "addPath $LS_P # x\nechoError $LS_P\n", {"LS_P=a"}, "?: a#x\n", 0},
    {"addpath_empty_name_refused", "echoError before\naddPath $ ; x\nechoError after\n", {},
     "?: before\n?: putenv(=x): -1\n", -1, Where::both,
     "line 2: addPath $ ...: an empty variable name (write $NAME): the launcher stops there"},
    // An empty name is refused too, the message's text escaped as every value.
    {"addpath_empty_name_value_escaped", "addPath $ : $LS_V\n", {"LS_V=a\nlaunchstamp[x]: \x1b[1m"},
     "?: putenv(=a\\nlaunchstamp[x]: \\x1b[1m): -1\n", -1, Where::both,
     "line 1: addPath $ ...: an empty variable name (write $NAME): the launcher stops there"},
    {"setenv_empty_name_escaped", "setEnv $ x\x1b[1m\n", {}, "?: putenv(=x\\x1b[1m): -1\n", -1, Where::both,
     "line 1: setEnv $ ...: an empty variable name (write $NAME): the launcher stops there"},
    {"unsetenv_empty_name", "unsetEnv $\nechoError after\n", {}, "?: putenv(=): -1\n", -1, Where::both,
     "line 1: unsetEnv $ ...: an empty variable name (write $NAME): the launcher stops there"},
    // A name holding "=" names no variable: "A=B" would otherwise set A.
    {"addpath_name_with_equals_refused", "addPath $LS_A=B ; x\nechoError $LS_A\n", {"LS_A=old"},
     "?: addPath LS_A=B: a variable name cannot hold =\n", -1, Where::both,
     "line 1: addPath LS_A=B ...: a name cannot hold = (put a blank after the name): the launcher stops there"},
    {"addpath_name_ending_in_equals_refused", "addPath $LS_P= ; /x\n", {"LS_P=old"},
     "?: addPath LS_P=: a variable name cannot hold =\n", -1, Where::both,
     "line 1: addPath LS_P= ...: a name cannot hold = (put a blank after the name): the launcher stops there"},
    {"setenv_name_with_equals_refused", "setEnv LS_A=b\nechoError after\n", {"LS_A=old"},
     "?: setEnv LS_A=b: a variable name cannot hold =\n", -1, Where::both,
     "line 1: setEnv LS_A=b ...: a name cannot hold = (put a blank after the name): the launcher stops there"},
    {"unsetenv_name_with_equals_refused", "unsetEnv $LS_A=B\nechoError after\n", {"LS_A=old"},
     "?: unsetEnv LS_A=B: a variable name cannot hold =\n", -1, Where::both,
     "line 1: unsetEnv LS_A=B ...: a name cannot hold = (put a blank after the name): the launcher stops there"},
    {"addpath_keeps_spelling", "addPath $ls_mixed : b\nechoError $LS_Mixed\n", {"LS_Mixed=a"}, "?: a:b\n", 0},
    {"addpath_removal_keeps_spelling",
     "addPath $ls_rm ; $LS_U\nifdef $LS_Rm { echoError set\n}else{ echoError removed\n", {"LS_Rm=", "LS_U"},
     "?: removed\n", 0},

    // POSIX keeps several spellings of one name; a lookup prefers the exact one.
    {"exact_case_wins_native", "echoError $LS_X $ls_x\n", {"ls_x=lower", "LS_X=upper"}, "?: upper lower\n", 0,
     Where::native, "line 1: echoError $LS_X ...: if it is unset, the words after it run as commands"},
    {"update_finds_exact_spelling", "addPath $ls_x + z\nechoError $LS_X $ls_x\n", {"ls_x=lower", "LS_X=upper"},
     "?: upper lower+z\n", 0, Where::native, "line 2: echoError $LS_X ...: if it is unset, the words after it run as commands"},
};

// The parameterised fixture. The helpers called in the test body (target, stamp, run, runsOn) are
// used unqualified and so reach it through E2ETest.
class ScriptCases : public E2ETest, public testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptCases, RunsAsDesigned)
{
    const ScriptCase& row = GetParam();
    // The row is skipped rather than passed, so a native-only row is reported as skipped under
    // wine instead of as a silent success.
    if (!runsOn(row.where)) GTEST_SKIP() << "not a case for " << target().name;
    // stamp is told which warning to expect from the builder, and it returns the launcher path
    // used as the program to run.
    std::string launcher = stamp(row.script, "launcher", row.warning);
    // The launcher runs with no arguments. Only the row's variable sets and removals differ from
    // the test's own environment.
    Outcome outcome = run(target(), {launcher}, {.env = row.env});
    // Standard error must match byte for byte, including the source prefix and the final newline.
    EXPECT_EQ(outcome.err, row.err);
    // A process exit status holds one byte, so the expected value is masked the same way, for
    // example -1 & 0xff = 255.
    EXPECT_EQ(outcome.status, row.status & 0xff);
}

// Each instance is named after its row, so a failure reads
// Launcher/ScriptCases.RunsAsDesigned/<row name>.
INSTANTIATE_TEST_SUITE_P(Launcher, ScriptCases, testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The acceptance texts: every message a launcher or the builder prints in the
// fixed wording that scripts and their users rely on, byte for byte, an absent
// value printed as "(null)". {launcher} is the launcher as started, {tool} the
// builder, {missing} the start failure of a program that does not exist.
struct AcceptanceText {
    const char* name;
    const char* script;  // stamped and run; none: the builder runs on input
    // The expected standard error after fill has replaced every {launcher}, {missing}, {tool},
    // {dir} and {failure} in it.
    const char* err;
    // Masked with 0xff before comparing, like the script rows: 22, 12 and 127 compare as written,
    // and -1 compares as 255.
    int status;
    // The warning the builder must print while stamping the script. Builder-only rows leave it
    // empty.
    const char* warning = "";
    const char* input = "";                 // the builder's standard input
    std::vector<std::string> builderWords;  // after its name; {dir} filled in
    // The does_not_fit row sends kBlockSize bytes and spells the count out literally in its
    // expected text, so that text holds only while kBlockSize matches it.
    size_t inputBytes = 0;                  // when not 0: input is that many "#"
};

// Rows with a script stamp it, after fill, and run the launcher with no arguments and no
// environment changes. Rows whose script is nullptr run the builder itself instead, on input and
// builderWords. For example, usage passes no words and expects status 22, while zero_length passes
// {dir}/out with empty input. In the recursively row, the script execs the launcher's own path,
// filled in before stamping.
const AcceptanceText kAcceptanceTexts[] = {
    {"missing_brace", "ifdef $LS_A\n", "?: missing { after ifdef $LS_A\n", -1,
     "line 1: ifdef $LS_A without {: the launcher stops there"},
    {"missing_brace_absent_variable", "ifdef\n", "?: missing { after ifdef (null)\n", -1,
     "line 1: ifdef without a variable: the launcher stops there"},
    {"missing_brace_absent_source", "source:\nIFDEF\n", "(null): missing { after IFDEF (null)\n", -1,
     "line 2: IFDEF without a variable: the launcher stops there"},
    {"missing_brace_ifexist_absent_path", "ifexist\n", "?: missing { after ifexist (null)\n", -1,
     "line 1: ifexist without {: the launcher stops there"},
    {"three_parameters", "addPath $LS_P ; \n", "?: addPath requires 3 parameters\n", -1,
     "line 1: addPath requires 3 parameters: the launcher stops there"},
    {"three_parameters_absent_source", "source: \nAddPath\n", "(null): AddPath requires 3 parameters\n", -1,
     "line 2: AddPath requires 3 parameters: the launcher stops there"},
    {"putenv_empty_name", "addPath $ ; x\n", "?: putenv(=x): -1\n", -1, "line 1: addPath $ ...: an empty variable name (write $NAME): the launcher stops there"},
    {"putenv_empty_name_absent_source", "source:\naddPath x ; $\n", "(null): putenv(=x): -1\n", -1,
     "line 2: addPath $ ...: an empty variable name (write $NAME): the launcher stops there"},
    {"not_supported", "source: s\nfrobnicate\n", "s: frobnicate is not supported\n", -1,
     "line 2: frobnicate is not a command: the launcher stops there"},
    {"not_supported_absent_source", "source:\nfoo bar\n", "(null): foo is not supported\n", -1,
     "line 2: foo is not a command: the launcher stops there"},
    {"recursively", "exec {launcher}\n", "{launcher} won't run itself recursively\n", -1},
    {"start_failure", "source: s\nexec {missing}\n", "s: {failure}", 127},
    {"start_failure_absent_source", "source:\nexec {missing}\n", "(null): {failure}", 127},
    {"usage", nullptr, "usage: {tool} < script outfile\n", 22, "", "echoError x\n", {}},
    {"zero_length", nullptr, "{tool}: zero-length input\n", 22, "", "", {"{dir}/out"}},
    {"does_not_fit", nullptr, "{tool}: 4288 input bytes won't fit into my 4288-byte buffer\n", 12, "",
     "", {"{dir}/out"}, kBlockSize},
};

class AcceptanceTexts : public E2ETest, public testing::WithParamInterface<AcceptanceText> {};

// Each placeholder is resolved before anything runs, so the script, the builder words and the
// expected text all name the same paths.
TEST_P(AcceptanceTexts, ByteForByte)
{
    const AcceptanceText& row = GetParam();
    const Target& t = target();
    // This is the launcher's path as programs on the target see it. It is computed before the
    // launcher exists, so a script can name its own launcher.
    std::string launcher = seenPath(t, dir_ + "/launcher" + t.exe);
    // No file is ever created at this path, so exec of it fails when the program starts. This
    // failure is the one that {failure} spells out.
    std::string missing = seenPath(t, dir_ + "/none" + t.exe);
    // Takes its text by value and replaces every occurrence of every placeholder, then returns the
    // result. Text without placeholders comes back unchanged.
    auto fill = [&](std::string text) {
        const std::pair<std::string, std::string> names[] = {
            {"{launcher}", launcher},
            {"{missing}", missing},
            {"{tool}", seenPath(t, t.tool)},
            {"{dir}", dir_},
            // The system's text on one line: its own line end is dropped.
            {"{failure}", t.windows ? "CreateProcess(" + missing + "): File not found.\n"
                                    : "execv(" + missing + "): No such file or directory\n"},
        };
        // Each search starts again from the beginning. The loop ends only because no replacement
        // contains its own placeholder; a value holding, say, "{dir}" would loop forever.
        for (const auto& [from, to] : names)
            for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        return text;
    };
    Outcome outcome;
    // A non-null script marks a launcher row, and nullptr marks a builder row.
    if (row.script) {
        stamp(fill(row.script), "launcher", row.warning);
        // This runs the file stamp wrote under dir_, named "launcher" plus the target's extension,
        // the same file {launcher} names.
        outcome = run(t, {dir_ + "/launcher" + t.exe});
    } else {
        // A nonzero inputBytes takes precedence over input, for example kBlockSize '#' characters
        // for does_not_fit.
        std::string input = row.inputBytes ? std::string(row.inputBytes, '#') : row.input;
        // argv[0] is the builder's host path, left unfilled. Only the words after it go through
        // fill, so {dir}/out becomes dir_ followed by /out.
        std::vector<std::string> argv = {t.tool};
        for (const auto& word : row.builderWords) argv.push_back(fill(word));
        outcome = run(t, argv, {.input = input});
    }
    // The expected text is filled too, so {tool} becomes the builder's path as the target sees it,
    // and {failure} becomes the platform's start-failure line.
    EXPECT_EQ(outcome.err, fill(row.err));
    EXPECT_EQ(outcome.status, row.status & 0xff);
}

// Instances are named Messages/AcceptanceTexts.ByteForByte/<row name>.
INSTANTIATE_TEST_SUITE_P(Messages, AcceptanceTexts, testing::ValuesIn(kAcceptanceTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// echoError's message goes out in one write, however many words it has: a
// program writing to the same file meanwhile cannot land inside it.
TEST(EchoError, OneWriteAMessage)
{
    // Both variables must be set: a dynamically linked builder, and a library to preload into the
    // launcher it makes. Without either one, the test is skipped.
    const char* tool = getenv("LS_DYNAMIC_TOOL");
    const char* preload = getenv("LS_INTERCEPT");
    if (!tool || !preload) GTEST_SKIP() << "no dynamically linked build to intercept";
    // A fresh directory holds both the launcher and the log of writes, so the cleanup below can
    // remove everything it finds there.
    std::string dir = makeTempDir(), launcher = dir + "/launcher", log = dir + "/writes";
    // A default Target with only the tool set runs everything natively.
    Target native;
    native.tool = tool;
    // The builder reads the script on standard input and writes the launcher. The ASSERT stops the
    // test here if stamping fails, since nothing could run.
    ASSERT_EQ(run(native, {tool, launcher}, {.input = "echoError one two $LS_V three\n"}).status, 0);
    // LS_V gives the variable a value, so the message has four words. LD_PRELOAD loads the
    // intercepting library, and LS_WRITES tells it which file to log to.
    Outcome outcome = run(native, {launcher}, {.env = {"LS_V=v", "LD_PRELOAD=" + std::string(preload), "LS_WRITES=" + log}});
    EXPECT_EQ(outcome.err, "?: one two v three\n");
    // The log must hold a single line: descriptor 2 and the whole message's length. For "?: one
    // two v three\n" that is 19 bytes, so "2 19\n"; a second line would mean the message was
    // split.
    EXPECT_EQ(readFile(log), "2 " + std::to_string(outcome.err.size()) + "\n");
    // Cleanup removes each file first, because rmdir below succeeds only on an empty directory.
    for (const auto& name : listDir(dir)) unlink((dir + "/" + name).c_str());
    // The result is not checked, so a leftover file only leaves the directory behind without
    // failing the test.
    rmdir(dir.c_str());
}

}  // namespace
