// Routines whose edges are easier to reach directly than through a launcher.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "builder/intake.h"
#include "builder/pe.h"
#include "builder/resources.h"
#include "core/commandline.h"
#include "entry/entry.h"
#include "builder/stamper.h"
#include "core/text.h"
#include "core/scriptblock.h"
#include "harness.h"
#include "resource_image.h"
#include "platform/platform.h"
#include "script/interpreter.h"
#include "stream_input.h"

using namespace std::string_literals;

extern char** environ;

namespace {

// A stream holding data, for the routines that read streams.
FILE* streamOf(const std::string& data)
{
    FILE* stream = tmpfile();
    if (!stream) abort();
    if (!data.empty() && fwrite(data.data(), 1, data.size(), stream) != data.size()) abort();
    rewind(stream);
    return stream;
}

std::vector<std::string> splitLines(std::string text)
{
    std::vector<std::string> lines;
    char* position = nullptr;
    for (char* line = nextLine(text.data(), kLineDelimiters, &position); line;
         line = nextLine(nullptr, kLineDelimiters, &position))
        lines.push_back(line);
    return lines;
}

TEST(NextLine, SplitsOnLineEndsAndSkipsEmptyLines)
{
    using Lines = std::vector<std::string>;
    EXPECT_EQ(splitLines(""), Lines{});
    EXPECT_EQ(splitLines("\n\r\n\r"), Lines{});
    EXPECT_EQ(splitLines("a"), Lines{"a"});
    EXPECT_EQ(splitLines("\n\na\r\n\r\nb\rc\n"), (Lines{"a", "b", "c"}));
    EXPECT_EQ(splitLines(" a b \n\t\n"), (Lines{" a b ", "\t"}));
}

TEST(NextLine, EndedPositionStaysEnded)
{
    char text[] = "a\nb";
    char* position = nullptr;
    EXPECT_STREQ(nextLine(text, "\n", &position), "a");
    EXPECT_STREQ(nextLine(nullptr, "\n", &position), "b");
    EXPECT_EQ(position, nullptr);
    EXPECT_EQ(nextLine(nullptr, "\n", &position), nullptr);
    EXPECT_EQ(nextLine(nullptr, "\n", &position), nullptr);
}

TEST(NextLine, WorksInPlace)
{
    char text[] = "ab\ncd";
    char* position = nullptr;
    char* first = nextLine(text, "\n", &position);
    EXPECT_EQ(first, text);
    EXPECT_EQ(text[2], '\0');
    EXPECT_EQ(position, text + 3);
}

// A stream that gives at most `chunk` bytes a read, as a pipe may.
struct Trickle {
    std::string data;
    size_t at = 0, chunk;
};

long trickle(Input* input, char* into, size_t size)
{
    Trickle* t = reinterpret_cast<Trickle*>(input->handle);
    size_t n = std::min({size, t->chunk, t->data.size() - t->at});
    memcpy(into, t->data.data() + t->at, n);
    t->at += n;
    return long(n);
}

struct IntakeCase {
    const char* name;
    std::string input;
    std::string text;       // what is kept
    size_t length;          // the script's whole length
    size_t nulAt = kNotFound;
    bool wide = false;
    size_t limit = kMaxScript;
};

class ReadAll : public testing::TestWithParam<IntakeCase> {};

TEST_P(ReadAll, FollowsTheIntakeRules)
{
    const IntakeCase& row = GetParam();
    // Whole reads and reads of one byte: a mark or a NUL may arrive in pieces.
    for (size_t chunk : {size_t(65536), size_t(1), size_t(2)}) {
        Trickle source{row.input, 0, chunk};
        Input in{trickle, reinterpret_cast<intptr_t>(&source)};
        ScriptText script;
        ASSERT_EQ(readAll(&in, row.limit, &script), 0);
        EXPECT_EQ(std::string(script.text), row.text) << "reads of " << chunk;
        EXPECT_EQ(script.length, row.length);
        EXPECT_EQ(script.nulAt, row.nulAt);
        EXPECT_EQ(script.wide, row.wide);
        free(script.text);
    }
}

const std::string kLong(5000, 'x');
const std::string k1023(1023, 'a');

INSTANTIATE_TEST_SUITE_P(
    Intake, ReadAll,
    testing::Values(IntakeCase{"empty", "", "", 0}, IntakeCase{"one_line", "abc\n", "abc\n", 4},
                    IntakeCase{"no_final_newline", "a\nbc", "a\nbc", 4},
                    IntakeCase{"cr_kept", "a\r\nb\r", "a\r\nb\r", 5},
                    IntakeCase{"across_doublings", kLong, kLong, 5000, kNotFound, false, 8000},
                    IntakeCase{"exactly_first_buffer_and_one", k1023 + "b", k1023 + "b", 1024},
                    // Past the limit, what is kept stops and the count goes on.
                    IntakeCase{"kept_up_to_the_limit", kLong, std::string(kMaxScript, 'x'), 5000},
                    IntakeCase{"limit_exactly", std::string(kMaxScript, 'y'), std::string(kMaxScript, 'y'), kMaxScript},
                    // A UTF-8 byte-order mark is no part of the script, and takes no room.
                    IntakeCase{"mark_dropped", "\xef\xbb\xbfsource: x\n", "source: x\n", 10},
                    IntakeCase{"mark_alone", "\xef\xbb\xbf", "", 0},
                    IntakeCase{"mark_and_a_full_block", "\xef\xbb\xbf" + std::string(kMaxScript, 'm'),
                               std::string(kMaxScript, 'm'), kMaxScript},
                    IntakeCase{"mark_inside_kept", "a\xef\xbb\xbf", "a\xef\xbb\xbf", 4},
                    IntakeCase{"part_of_a_mark_kept", "\xef\xbb" "a", "\xef\xbb" "a", 3},
                    // A NUL is found wherever it stands; UTF-16 text is told apart.
                    IntakeCase{"nul_found", "abc\0def\n"s, "abc\0def\n"s.c_str(), 8, 3},
                    IntakeCase{"nul_past_the_limit", kLong + "\0"s, std::string(kMaxScript, 'x'), 5001, 5000},
                    IntakeCase{"utf16le_with_mark", "\xff\xfes\0o\0"s, "\xff\xfes", 6, 3, true},
                    IntakeCase{"utf16be_with_mark", "\xfe\xff\0s\0o"s, "\xfe\xff", 6, 2, true},
                    IntakeCase{"utf16le_without_mark", "e\0x\0e\0c\0"s, "e", 8, 1, true},
                    IntakeCase{"utf16be_without_mark", "\0e\0x\0e\0c"s, "", 8, 0, true},
                    IntakeCase{"one_nul_is_not_utf16", "exec /bin/true\0\n"s, "exec /bin/true", 16, 14}),
    [](const auto& info) { return std::string(info.param.name); });

// The first NUL refuses the input: an input that never ends (/dev/zero) is not
// read on once the bytes that tell UTF-16 are in.
TEST(ReadAll, StopsSoonAfterTheFirstNul)
{
    for (size_t chunk : {size_t(65536), size_t(1)}) {
        Trickle source{"a\0"s + std::string(1 << 20, 'x'), 0, chunk};
        Input in{trickle, reinterpret_cast<intptr_t>(&source)};
        ScriptText script;
        ASSERT_EQ(readAll(&in, kMaxScript, &script), 0);
        EXPECT_EQ(script.nulAt, 1u);
        EXPECT_FALSE(script.wide);
        EXPECT_LE(source.at, size_t(65536)) << "reads of " << chunk << ": read on past the NUL";
        free(script.text);
    }
}

// A program file is read whole up to the limit and a byte more, its room grown
// as it fills: every size around the steps of the room comes back as it was.
TEST(ReadImage, ReadsWholeUpToTheLimitAndAByteMore)
{
    const size_t sizes[] = {0, 1, 65535, 65536, 65537, 200000, kImageLimit, kImageLimit + 1, kImageLimit + 5000};
    std::string data;
    unsigned state = 7;
    for (size_t i = 0; i < kImageLimit + 5000; ++i) data += char((state = state * 1103515245u + 12345u) >> 24);
    for (size_t size : sizes) {
        for (size_t limit : {kImageLimit, size_t(100)}) {
            Trickle source{data.substr(0, size), 0, 70000};
            Input in{trickle, reinterpret_cast<intptr_t>(&source)};
            char* image = nullptr;
            size_t length = 0;
            ASSERT_EQ(readImage(&in, &image, &length, limit), 0) << size;
            size_t expected = std::min(size, limit + 1);
            EXPECT_EQ(length, expected) << size << " within " << limit;
            EXPECT_TRUE(std::string(image, length) == data.substr(0, expected)) << size << " within " << limit;
            free(image);
        }
    }
}

TEST(ReadAll, ReadErrorGivesItsNumber)
{
    Input in = failingInput();
    ScriptText script;
    EXPECT_EQ(readAll(&in, kMaxScript, &script), EIO);
    EXPECT_EQ(script.text, nullptr);
}

TEST(FindBytes, PlainSearchEdges)
{
    const std::string data = "xxabcabcab";
    auto find = [&](const std::string& pattern, size_t length) {
        return findBytes(data.data(), length, pattern.data(), pattern.size());
    };
    EXPECT_EQ(find("abc", data.size()), 2u);
    EXPECT_EQ(find("cab", data.size()), 4u);
    EXPECT_EQ(find("abcab", data.size()), 2u);
    EXPECT_EQ(find("ab", data.size()), 2u);
    EXPECT_EQ(find("bcabx", data.size()), kNotFound);  // partial match at the end
    EXPECT_EQ(find("cab", 6), kNotFound);              // only whole matches inside the length
    EXPECT_EQ(find("cab", 7), 4u);
    EXPECT_EQ(find(data + "y", data.size()), kNotFound);  // longer than the data
    EXPECT_EQ(find("\0a"s, data.size()), kNotFound);
    EXPECT_EQ(findBytes("a\0b\0c", 5, "\0c", 2), 3u);
}

// Images of many sizes with pristine blocks at chosen places, stamped through
// the real window: the copy has the same length and differs only in 0..L of
// each block.
class Stamp : public testing::Test {
protected:
    void SetUp() override { dir_ = makeTempDir(); }
    void TearDown() override
    {
        for (const auto& name : listDir(dir_)) unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }

    static std::string image(size_t size, const std::vector<size_t>& blocks)
    {
        std::string data(size, '\0');
        unsigned state = unsigned(size) * 2654435761u + 1;
        for (char& c : data) {
            state = state * 1103515245u + 12345u;
            c = char(state >> 24);
        }
        for (size_t at : blocks) data.replace(at, kBlockSize, scriptBlock, kBlockSize);
        return data;
    }

    std::string stamp(const std::string& input, const std::string& script, int* status)
    {
        FILE* stream = streamOf(input);
        Input in = streamInput(stream);
        std::string out = dir_ + "/out";
        unlink(out.c_str());
        *status = stampImage(&in, "prog", out.c_str(), script.c_str(), script.size());
        fclose(stream);
        return readFile(out);
    }

    std::string dir_;
};

struct StampCase {
    size_t size;
    std::vector<size_t> blocks;
};

TEST_F(Stamp, WindowArithmetic)
{
    const size_t B = kBlockSize, W = kWindowSize;
    std::vector<StampCase> cases = {
        {0, {}}, {1, {}}, {B - 1, {}}, {W + 7, {}},
        {B, {0}}, {B + 1, {0}}, {B + 1, {1}},
        {W - 1, {0}}, {W, {B - 1}}, {W + 1, {B}},           // the window's edges
        {3 * B, {B - 1}}, {3 * B, {B + 1}}, {3 * B, {2 * B - 3}},  // straddling a chunk boundary
        {2 * B + 17, {B + 17}},                             // ending the file
        {5 * B + 4287, {5 * B + 4287 - B}},                 // file end leaves 4287 in the window
        {5 * B + 100, {5 * B + 100 - B}},                   // fewer than a chunk in the window
        {2 * B, {0, B}},                                    // two blocks, back to back
        {W + B + 1, {1, B + 1}},
        {40000, {100, 9000, 40000 - B}},
    };
    for (const std::string& script : {"x"s, std::string(kMaxScript, 's')}) {
        for (const auto& row : cases) {
            SCOPED_TRACE("size " + std::to_string(row.size) + ", script " + std::to_string(script.size()));
            std::string input = image(row.size, row.blocks);
            std::string expected = input;
            for (size_t at : row.blocks) expected.replace(at, script.size() + 1, script.c_str(), script.size() + 1);
            int status = -2;
            testing::internal::CaptureStderr();
            std::string output = stamp(input, script, &status);
            std::string err = testing::internal::GetCapturedStderr();
            if (row.blocks.empty()) {
                // No block to write the script in: no launcher, and nothing written.
                EXPECT_EQ(status, ENOEXEC);
                EXPECT_EQ(err, "prog: holds no unconfigured script block: not a launchstamp program to copy\n");
                EXPECT_EQ(listDir(dir_), std::vector<std::string>{});
                continue;
            }
            EXPECT_EQ(status, 0) << err;
            ASSERT_EQ(output.size(), input.size());
            EXPECT_TRUE(output == expected);
        }
    }
}

TEST_F(Stamp, ImageCutByTheFileEndIsNoBlock)
{
    std::string input = image(kBlockSize + 50, {});
    input.replace(60, kBlockSize - 10, scriptBlock, kBlockSize - 10);
    int status = -2;
    testing::internal::CaptureStderr();
    stamp(input, "x", &status);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, ENOEXEC);
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{});
}

TEST_F(Stamp, ReadErrorReportedAndNothingWritten)
{
    Input in = failingInput();
    std::string out = dir_ + "/out";
    testing::internal::CaptureStderr();
    int status = stampImage(&in, "prog", out.c_str(), "x", 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, EIO);
    EXPECT_EQ(err, "prog: "s + strerror(EIO) + "\n");
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{});
}

// The Windows start-up splits its command line as the C runtime would; the
// builder's output name and the recursion guard's argv[0] come from here.
struct SplitCase {
    const char* name;
    const char* line;
    std::vector<std::string> argv;
};

class SplitCommandLine : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, AsTheRuntimeSplitsIt)
{
    int argc = -1;
    char** argv = splitCommandLine(GetParam().line, &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::string> got(argv, argv + argc);
    EXPECT_EQ(got, GetParam().argv);
    EXPECT_EQ(argv[argc], nullptr);
    free(argv[0]);
    free(argv);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SplitCommandLine,
    testing::Values(
        SplitCase{"empty", "", {""}},
        SplitCase{"name_only", "tool.exe", {"tool.exe"}},
        SplitCase{"blanks_between", "tool.exe  a\t\tb ", {"tool.exe", "a", "b"}},
        SplitCase{"quoted_name_keeps_backslashes", R"("C:\my dir\tool.exe" out)", {R"(C:\my dir\tool.exe)", "out"}},
        SplitCase{"unclosed_quoted_name", R"("C:\a b)", {R"(C:\a b)"}},
        SplitCase{"quoted_argument_with_blanks", R"(t "a b.exe" c)", {"t", "a b.exe", "c"}},
        SplitCase{"quotes_inside_a_word", R"(t a"b c"d)", {"t", "ab cd"}},
        SplitCase{"empty_quoted_argument", R"(t "" x)", {"t", "", "x"}},
        SplitCase{"backslashes_alone_stay", R"(t C:\dir\ a\\b)", {"t", R"(C:\dir\)", R"(a\\b)"}},
        SplitCase{"even_backslashes_then_quote", R"(t "a\\" b)", {"t", R"(a\)", "b"}},
        SplitCase{"odd_backslashes_then_quote", R"(t a\"b)", {"t", R"(a"b)"}},
        SplitCase{"three_backslashes_then_quote", R"(t a\\\"b)", {"t", R"(a\"b)"}},
        // Today's runtime: a doubled quote inside quotes gives a quote and the
        // quoted part goes on.
        SplitCase{"doubled_quote_inside_quotes", R"(t "a""b" c)", {"t", R"(a"b)", "c"}},
        SplitCase{"doubled_quotes_keep_blanks", R"(t "say ""hello world""" x)", {"t", R"(say "hello world")", "x"}},
        SplitCase{"doubled_quote_outside_quotes", R"(t a""b)", {"t", "ab"}},
        SplitCase{"trailing_backslashes", R"(t a\\ b\)", {"t", R"(a\\)", R"(b\)"}},
        // The program's name: up to the first blank outside quotes, the
        // quotes dropped wherever they stand, backslashes plain.
        SplitCase{"quoted_folder_in_name", R"("C:\some dir"\tool.exe a)", {R"(C:\some dir\tool.exe)", "a"}},
        SplitCase{"quotes_inside_the_name", R"(my" "tool.exe "a b")", {"my tool.exe", "a b"}},
        SplitCase{"name_ends_in_backslash_quote", R"("C:\dir\" x)", {R"(C:\dir\)", "x"}},
        SplitCase{"name_quotes_toggle", R"("a""b c" d)", {"ab c", "d"}},
        SplitCase{"leading_blank_gives_empty_name", " a", {"", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The POSIX environment keeps names as given; the launcher's rules are made here.
TEST(Environment, LookupIgnoresCaseAndPrefersExactSpelling)
{
    setenv("LsUnit_A", "mixed", 1);
    EXPECT_STREQ(envLookup("lsunit_a"), "mixed");
    EXPECT_STREQ(envLookup("LSUNIT_A"), "mixed");
    setenv("LSUNIT_A", "upper", 1);
    EXPECT_STREQ(envLookup("LSUNIT_A"), "upper");
    EXPECT_STREQ(envLookup("LsUnit_A"), "mixed");
    unsetenv("LsUnit_A");
    unsetenv("LSUNIT_A");
    EXPECT_EQ(envLookup("lsunit_a"), nullptr);
}

TEST(Environment, NamesThatCannotBeSet)
{
    setenv("LSUNIT_B", "x=y", 1);
    EXPECT_EQ(envLookup(""), nullptr);
    EXPECT_EQ(envLookup("LSUNIT_B=x"), nullptr);  // a name ends at its first '='
    char empty[] = "=x";
    EXPECT_EQ(envUpdate(empty), -1);
    unsetenv("LSUNIT_B");
}

TEST(Environment, UpdateKeepsSpellingAndRemovesOnEmpty)
{
    setenv("LsUnit_C", "old", 1);
    char* text = strdup("LSUNIT_C=new");
    EXPECT_EQ(envUpdate(text), 0);
    EXPECT_STREQ(getenv("LsUnit_C"), "new");
    EXPECT_EQ(getenv("LSUNIT_C"), nullptr);

    char* removal = strdup("lsunit_c=");
    EXPECT_EQ(envUpdate(removal), 0);
    EXPECT_EQ(getenv("LsUnit_C"), nullptr);
    EXPECT_EQ(envLookup("LSUNIT_C"), nullptr);
    free(text);  // no longer the variable's entry

    char* absent = strdup("LSUNIT_NEVER=");
    EXPECT_EQ(envUpdate(absent), 0);
    EXPECT_EQ(envLookup("LSUNIT_NEVER"), nullptr);
}

// An environment of the program's own, as a parent may hand it: names that
// differ only in case, and a name twice.
class OwnEnvironment : public testing::Test {
protected:
    void SetUp() override
    {
        saved_ = environ;
        environ = table_;
    }
    void TearDown() override
    {
        environ = saved_;
        for (char* text : handed_) free(text);
    }
    char* hand(const char* text) { return handed_.emplace_back(strdup(text)); }
    std::vector<std::string> entries()
    {
        std::vector<std::string> all;
        for (char** entry = environ; *entry; ++entry) all.push_back(*entry);
        return all;
    }

    char a1[8] = "LSA=1", a2[8] = "lsa=2", a3[8] = "LSA=3", b[8] = "LSB=4";
    char* table_[5] = {a1, a2, a3, b, nullptr};
    char** saved_ = nullptr;
    std::vector<char*> handed_;
};

TEST_F(OwnEnvironment, UpdateReplacesTheEntryALookupFinds)
{
    EXPECT_EQ(envUpdate(hand("Lsa=x")), 0);  // no exact spelling: the first in another case
    EXPECT_EQ(entries(), (std::vector<std::string>{"LSA=x", "lsa=2", "LSA=3", "LSB=4"}));
    EXPECT_STREQ(envLookup("LSA"), "x");
    EXPECT_STREQ(envLookup("lsa"), "2");
}

TEST_F(OwnEnvironment, NewVariableGoesAtTheEnd)
{
    EXPECT_EQ(envUpdate(hand("LSC=5")), 0);
    EXPECT_EQ(envUpdate(hand("LSD=6")), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"LSA=1", "lsa=2", "LSA=3", "LSB=4", "LSC=5", "LSD=6"}));
    EXPECT_STREQ(envLookup("lsd"), "6");
}

TEST_F(OwnEnvironment, RemovalTakesEveryEntryOfTheSpellingFound)
{
    EXPECT_EQ(envUpdate(strdup("LSA=")), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"lsa=2", "LSB=4"}));
    EXPECT_STREQ(envLookup("LSA"), "2");
    EXPECT_EQ(envUpdate(strdup("lsa=")), 0);
    EXPECT_EQ(entries(), (std::vector<std::string>{"LSB=4"}));
}

}  // namespace

namespace {

// A program may be started with no arguments at all, not even its name.
TEST(Entry, EmptyArgumentVectorIs22WithoutAMessage)
{
    char* argv[] = {nullptr};
    testing::internal::CaptureStderr();
    int status = entry(0, argv, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(status, 22);
}

}  // namespace

// The read-back of a launcher's icon and version information (--verify) on
// resource sections as a writer lays them out and as a hostile file might.
namespace {

using namespace resource_image;

const std::string kManifest = "<assembly>the template's manifest</assembly>";

struct Relaid {
    int status;
    std::string image;
    double seconds;
};

// relayIdentity of launcher onto a template whose resource section holds a
// manifest (or templateImage).
Relaid relay(const std::string& launcher, std::string templateImage = "")
{
    if (templateImage.empty()) templateImage = image(section({{24, 1, kManifest}}));
    size_t length = templateImage.size();
    char* copy = static_cast<char*>(malloc(length));
    memcpy(copy, templateImage.data(), length);
    auto start = std::chrono::steady_clock::now();
    int status = relayIdentity(launcher.data(), launcher.size(), &copy, &length);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Relaid out{status, std::string(copy, length), seconds};
    free(copy);
    return out;
}

TEST(RelayIdentity, LaysOutWhatItReadsAsAWriterDoes)
{
    std::vector<Blob> identity = {{3, 1, std::string(40, 'a')}, {3, 2, "\x89PNG\r\n\x1a\n+png"},
                                      {14, 1, std::string(34, 'g')}, {16, 1, std::string(93, 'v')}};
    std::vector<Blob> all = identity;
    all.push_back({24, 1, kManifest});
    std::string expected = section(all);
    // The launcher's section laid out otherwise: its own manifest, gaps, another language.
    std::string rsrc = section(identity);
    Relaid relaid = relay(image(rsrc + std::string(13, 'x')));
    ASSERT_EQ(relaid.status, 1);
    size_t raw = (expected.size() + 0x1ff) / 0x200 * 0x200;
    ASSERT_EQ(relaid.image.size(), kStart + raw);
    EXPECT_EQ(relaid.image.substr(kStart, expected.size()), expected);
    EXPECT_EQ(relaid.image.substr(kStart + expected.size()), std::string(raw - expected.size(), '\0'));
    const char* header = relaid.image.data() + 0x58 + 0xf0 + 40;
    EXPECT_EQ(littleEndian(header + 8, 4), expected.size());
    EXPECT_EQ(littleEndian(header + 16, 4), raw);
    EXPECT_EQ(littleEndian(relaid.image.data() + 0x58 + 112 + 20, 4), expected.size());
    EXPECT_EQ(littleEndian(relaid.image.data() + 0x58 + 56, 4), (kAddress + expected.size() + 0xfff) / 0x1000 * 0x1000);
    // No identity: nothing laid out.
    EXPECT_EQ(relay(image(section({{24, 1, "another manifest"}}))).status, 0);
}

// A file whose resource section is rsrc, a directory of one icon at offset
// at (its type directory, language directory, data entry, 16 bytes of data).
void oneIcon(std::string& rsrc, size_t at)
{
    directory(rsrc, at, 1);
    entry(rsrc, at + 16, 1, unsigned(at + 24), true);
    directory(rsrc, at + 24, 1);
    entry(rsrc, at + 40, 0x409, unsigned(at + 48), false);
    put(rsrc, at + 48, unsigned(kAddress + at + 64));
    put(rsrc, at + 52, 16);
    put(rsrc, at + 64 + 15, 'i', 1);
}

TEST(RelayIdentity, HostileSectionsAreReadWithinBoundsAndQuickly)
{
    struct Case {
        const char* name;
        std::string launcher;
        int status;
    };
    std::vector<Case> cases;
    {
        std::string rsrc;
        directory(rsrc, 0, 0xffff);  // counts running past a section of 64 bytes
        rsrc.resize(64);
        cases.push_back({"root counts past the section", image(rsrc), 0});
        directory(rsrc, 0, 1, 0xffff);
        cases.push_back({"named counts past the section", image(rsrc), 0});
    }
    {
        // 10,000 type entries (icons) leading to one directory of one icon.
        std::string rsrc;
        directory(rsrc, 0, 10000);
        for (size_t i = 0; i < 10000; ++i) entry(rsrc, 16 + 8 * i, 3, 16 + 80000, true);
        oneIcon(rsrc, 16 + 80000);
        cases.push_back({"a type entry repeated 10,000 times", image(rsrc), 1});
    }
    {
        // A data entry: past the section, cut short, its data before the
        // section's address, its data running past the end.
        for (unsigned variant = 0; variant < 5; ++variant) {
            std::string rsrc;
            directory(rsrc, 0, 1);
            entry(rsrc, 16, 16, 24, true);
            oneIcon(rsrc, 24);
            const char* names[] = {"a data entry past the section", "a data entry cut short",
                                   "data before the section's address", "data past the section's end",
                                   "data of 4 GiB"};
            if (variant == 0) put(rsrc, 24 + 40 + 4, 0x7ffffff0);
            if (variant == 1) {
                put(rsrc, 24 + 40 + 4, unsigned(rsrc.size() - 8));
            }
            if (variant == 2) put(rsrc, 24 + 48, kAddress - 8);
            if (variant == 3) put(rsrc, 24 + 52, 17);
            if (variant == 4) put(rsrc, 24 + 52, 0xffffffff);
            cases.push_back({names[variant], image(rsrc), 0});
        }
    }
    {
        // Icon ids that all lead to one language directory and one data entry
        // of 32 KiB: 4,000 of them name 128 MiB in a file of 66 kB; a type
        // entry 64 times over 500 of them, 1 GiB.
        for (unsigned typeEntries : {1u, 64u}) {
            unsigned ids = typeEntries == 1 ? 4000 : 500, size = 32 << 10;
            size_t idDirectory = 16 + 8 * typeEntries, language = idDirectory + 16 + 8 * ids, data = language + 24;
            std::string rsrc;
            directory(rsrc, 0, typeEntries);
            for (unsigned i = 0; i < typeEntries; ++i) entry(rsrc, 16 + 8 * i, 3, unsigned(idDirectory), true);
            directory(rsrc, idDirectory, ids);
            for (unsigned i = 0; i < ids; ++i) entry(rsrc, idDirectory + 16 + 8 * i, i + 1, unsigned(language), true);
            directory(rsrc, language, 1);
            entry(rsrc, language + 16, 0x409, unsigned(data), false);
            put(rsrc, data, unsigned(kAddress + data + 16));
            put(rsrc, data + 4, size);
            put(rsrc, data + 16, 40);
            put(rsrc, data + 16 + size - 1, 'i', 1);
            // Their data passes the launcher's length: not taken, no layout.
            cases.push_back({typeEntries == 1 ? "4,000 icons of one 32 KiB image"
                                              : "a type entry 64 times over 500 icons of one 32 KiB image",
                             image(rsrc), 0});
        }
    }
    {
        // Every entry of the root leads back to the root: 65,535 type
        // directories of 65,535 ids each, 4 billion entries to look at.
        std::string rsrc;
        directory(rsrc, 0, 0xffff);
        for (size_t i = 0; i < 0xffff; ++i) entry(rsrc, 16 + 8 * i, 3, 0, true);
        cases.push_back({"the root as its own type directory, 65,535 times", image(rsrc), 0});
    }
    {
        std::string rsrc;
        directory(rsrc, 0, 1);
        entry(rsrc, 16, 3, 0x7fffff00, true);
        cases.push_back({"a type directory past the section", image(rsrc), 0});
        entry(rsrc, 16, 3, 0, true);
        cases.push_back({"the root as its own type directory", image(rsrc), 0});
    }
    {
        std::string rsrc;
        directory(rsrc, 0, 1);
        entry(rsrc, 16, 3, 24, true);
        oneIcon(rsrc, 24);
        cases.push_back({"an icon, well formed", image(rsrc), 1});
        cases.push_back({"an icon in a section that is not last", image(rsrc, false), 0});
        std::string cut = image(rsrc);
        cases.push_back({"a file cut inside its headers", cut.substr(0, 0x100), 0});
        cases.push_back({"the headers alone", cut.substr(0, kStart), 0});
        cases.push_back({"one byte", "M", 0});
        cases.push_back({"nothing", "", 0});
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Relaid relaid = relay(test.launcher);
        EXPECT_EQ(relaid.status, test.status);
        EXPECT_LT(relaid.seconds, 2.0);
        // At most a resource for every 8 bytes of the launcher, each laid out
        // with 48 bytes of directories and its data (here 16 bytes) aligned to 8.
        EXPECT_LE(relaid.image.size(), kStart + 0x200 + test.launcher.size() / 8 * (48 + 16) + 0x400);
    }
    // A template whose resources are not its last section: no layout.
    std::string rsrc;
    directory(rsrc, 0, 1);
    entry(rsrc, 16, 3, 24, true);
    oneIcon(rsrc, 24);
    EXPECT_EQ(relay(image(rsrc), image(section({{24, 1, kManifest}}), false)).status, -1);
}

// A launcher's resources laid out as a writer lays them out, but in another
// order: read back up to the first out of the writer's order (types, then ids,
// ascending, each once), so a layout the system's search of the directories
// would partly miss never lays itself out again as it stands.
struct OrderCase {
    const char* name;
    std::vector<Blob> launcher, readBack;
};

const Blob kSmall{3, 1, std::string(40, 's')}, kMiddle{3, 2, std::string(48, 'm')}, kLarge{3, 3, std::string(56, 'l')},
    kGroup{14, 1, std::string(48, 'g')}, kVersion{16, 1, std::string(92, 'v')};

Blob withId(Blob blob, unsigned id)
{
    blob.id = id;
    return blob;
}

void expectReadBack(const std::vector<OrderCase>& cases)
{
    for (const OrderCase& test : cases) {
        SCOPED_TRACE(test.name);
        std::vector<Blob> expected = test.readBack;
        expected.push_back({24, 1, kManifest});
        Relaid relaid = relay(image(section(test.launcher)));
        ASSERT_EQ(relaid.status, 1);
        std::string laidOut = section(expected);
        EXPECT_EQ(relaid.image.substr(kStart, laidOut.size()), laidOut);
    }
}

TEST(RelayIdentity, ReadsBackUpToTheFirstOutOfTheWritersOrder)
{
    expectReadBack({
        {"the writer's order", {kSmall, kMiddle, kLarge, kGroup, kVersion},
         {kSmall, kMiddle, kLarge, kGroup, kVersion}},
        {"types 16, 3, 14", {kVersion, kSmall, kMiddle, kLarge, kGroup}, {kVersion}},
        {"types 3, 16, 14", {kSmall, kMiddle, kLarge, kVersion, kGroup}, {kSmall, kMiddle, kLarge, kVersion}},
        {"type 3 twice", {kSmall, kMiddle, kGroup, kLarge, kVersion}, {kSmall, kMiddle, kGroup}},
        {"ids 2, 1, 3", {kMiddle, kSmall, kLarge, kGroup}, {kMiddle}},
        {"id 1 twice", {kSmall, withId(kMiddle, 1), kLarge, kGroup}, {kSmall}},
        {"the last id twice", {kSmall, kMiddle, withId(kLarge, 2), kGroup}, {kSmall, kMiddle}},
        {"id 0 first", {withId(kSmall, 0), kMiddle, kGroup}, {withId(kSmall, 0), kMiddle, kGroup}},
    });
}

// Ids of 65536 and more, and those with the top bit (names to the system),
// are out of the writer's order too.
TEST(RelayIdentity, IdsPast16BitsAreOutOfTheWritersOrder)
{
    expectReadBack({
        {"version id 65536", {kSmall, kGroup, withId(kVersion, 0x10000)}, {kSmall, kGroup}},
        {"version id 0x80000001", {kSmall, kGroup, withId(kVersion, 0x80000001)}, {kSmall, kGroup}},
        {"icon ids 1, 0x80000002", {kSmall, withId(kMiddle, 0x80000002), kGroup}, {kSmall}},
    });
}

// Entries that lead to nothing count as much as those that lead to a resource:
// 10,000 type entries, each to one directory of 10,000 ids whose language
// directories are empty, make 10^8 entries to look at in a file of 160 kB (and
// a 4 MiB file 65,535 x 65,535 of them). The read-back must stop long before.
TEST(RelayIdentity, EntriesOfNothingDoNotMultiply)
{
    std::string rsrc;
    directory(rsrc, 0, 10000);
    size_t ids = 16 + 80000, empty = ids + 16 + 80000;
    for (size_t i = 0; i < 10000; ++i) entry(rsrc, 16 + 8 * i, 16, unsigned(ids), true);
    directory(rsrc, ids, 10000);
    for (size_t i = 0; i < 10000; ++i) entry(rsrc, ids + 16 + 8 * i, unsigned(i), unsigned(empty), true);
    directory(rsrc, empty, 0);
    Relaid relaid = relay(image(rsrc));
    EXPECT_EQ(relaid.status, 0);
    EXPECT_LT(relaid.seconds, 0.5);
}

}  // namespace
