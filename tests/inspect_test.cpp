// What every build leaves on disk: the block exactly once, the Windows files'
// format and imports, and the portable stamper working on a foreign build.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "builder/stamper.h"
#include "core/scriptblock.h"
#include "harness.h"
#include "pe.h"

namespace {

struct Build {
    const char* variable;  // where the test finds the file
    bool windows;
    uint16_t machine, magic;
};

const Build kBuilds[] = {
    {"LS_NATIVE_TOOL", false, 0, 0},
    {"LS_WIN32_TOOL", true, 0x14c, 0x10b},
    {"LS_WIN64_TOOL", true, 0x8664, 0x20b},
};

std::string builtFile(const Build& build)
{
    const char* path = getenv(build.variable);
    if (!path || access(path, R_OK) != 0) {
        const char* ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) ADD_FAILURE() << build.variable << " names no built file";
        return "";
    }
    return path;
}

size_t countBlocks(const std::string& data, size_t* first)
{
    std::string pattern(scriptBlock, kBlockSize);
    size_t count = 0;
    *first = data.find(pattern);
    for (size_t at = *first; at != std::string::npos; at = data.find(pattern, at + 1)) ++count;
    return count;
}

class BuiltFile : public testing::TestWithParam<Build> {
protected:
    void SetUp() override
    {
        path_ = builtFile(GetParam());
        if (path_.empty()) GTEST_SKIP() << GetParam().variable << " not built";
        data_ = readFile(path_);
    }
    std::string path_, data_;
};

TEST_P(BuiltFile, HoldsThePristineBlockExactlyOnce)
{
    size_t first = 0;
    EXPECT_EQ(countBlocks(data_, &first), 1u) << path_;
}

TEST_P(BuiltFile, WindowsFormatAndImports)
{
    if (!GetParam().windows) GTEST_SKIP() << "not a Windows build";
    PeInfo pe = readPe(data_);
    ASSERT_TRUE(pe.valid) << path_;
    EXPECT_EQ(pe.machine, GetParam().machine);
    EXPECT_EQ(pe.magic, GetParam().magic);
    EXPECT_TRUE(pe.dllCharacteristics & 0x40) << "ASLR (dynamic base) must stay on";
    EXPECT_TRUE(pe.dllCharacteristics & 0x100) << "NX must stay on";
    std::vector<std::string> imports;
    for (auto name : pe.imports) {
        for (char& c : name) c = char(tolower(c));
        imports.push_back(name);
    }
    std::sort(imports.begin(), imports.end());
    EXPECT_EQ(imports, (std::vector<std::string>{"kernel32.dll", "msvcrt.dll"}));
}

// The stamper is plain byte work: run here over another build's file it must
// give that build's launcher.
TEST_P(BuiltFile, PortableStamperGivesAnExactCopy)
{
    size_t at = 0;
    ASSERT_EQ(countBlocks(data_, &at), 1u);
    std::string dir = makeTempDir(), out = dir + "/out";
    FILE* input = fopen(path_.c_str(), "rb");
    ASSERT_NE(input, nullptr);
    const char script[] = "source: inspect\nexec C:\\tool\\run.exe\n";
    size_t length = strlen(script);
    int status = stampImage(input, "launchstamp", out.c_str(), script, length);
    fclose(input);
    std::string copy = readFile(out);
    unlink(out.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(status, 0);
    ASSERT_EQ(copy.size(), data_.size());
    for (size_t i = 0; i < copy.size(); ++i) {
        bool inScript = i >= at && i <= at + length;
        char expected = inScript ? script[i - at] : data_[i];
        ASSERT_EQ(copy[i], expected) << "byte " << i << " (block at " << at << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, BuiltFile, testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.variable); });

}  // namespace
