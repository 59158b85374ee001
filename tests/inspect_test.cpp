// What every build leaves on disk: the block exactly once, the Windows files'
// format and imports, and the portable stamper working on a foreign build.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "builder/show.h"
#include "builder/stamper.h"
#include "core/text.h"
#include "core/scriptblock.h"
#include "harness.h"
#include "pe.h"

namespace {

struct Build {
    const char* variable;  // where the test finds the file
    bool windows;
    uint16_t machine, magic;
    size_t budget;         // bytes: every launcher is a copy of this file
};

// The budgets hold the files where they are (docs/PERFORMANCE.md has the sizes
// aimed at and where the bytes go); a change that grows one past its budget
// must say why, here. Grown by the builder's hardening: outputs replaced inside
// their directory and kept in their mode and owner, or written in place; reads
// bounded whatever the input (--show through a window); scripts checked at
// build time; a message for every failure of standard input. The Windows
// builds grew again by their UTF-16 conversions (command line, environment,
// files, console and ANSI output, scripts in the ANSI code page), then all by
// the depth bound, --gui and, on Windows, the job and the message box; then by
// arguments:, <launcherDir>, --from and the trace; then the builder's second
// hardening, checksums and certificates taken out of stamped images, and a
// manifest. One limit for every build now: 36,864 bytes, below the smallest
// comparable launcher (37,888).
constexpr size_t kSizeLimit = 36864;
const Build kBuilds[] = {
    {"LS_NATIVE_TOOL", false, 0, 0, kSizeLimit},
    {"LS_WIN32_TOOL", true, 0x14c, 0x10b, kSizeLimit},
    {"LS_WIN64_TOOL", true, 0x8664, 0x20b, kSizeLimit},
    {"LS_ARM64_TOOL", true, 0xaa64, 0x20b, kSizeLimit},
};

// Section names and sizes of an ELF64 or PE file, for the size report.
std::string sectionReport(const std::string& data)
{
    std::string report;
    auto add = [&](const std::string& name, uint64_t size) {
        report += "  " + name + std::string(name.size() < 20 ? 20 - name.size() : 1, ' ') + std::to_string(size) + "\n";
    };
    if (data.compare(0, 4, "\x7f" "ELF") == 0 && data.size() > 64) {
        auto get = [&](size_t at, size_t bytes) {
            uint64_t value = 0;
            for (size_t i = 0; i < bytes && at + i < data.size(); ++i) value |= uint64_t(uint8_t(data[at + i])) << (8 * i);
            return value;
        };
        uint64_t table = get(0x28, 8), entry = get(0x3a, 2), count = get(0x3c, 2), names = get(0x3e, 2);
        uint64_t nameBase = get(table + names * entry + 0x18, 8);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t header = table + i * entry;
            add(data.c_str() + nameBase + get(header, 4), get(header + 0x20, 8));
        }
    } else {
        for (const auto& section : readPe(data).sections) add(section.name, section.rawSize);
    }
    return report;
}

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

TEST_P(BuiltFile, StaysWithinItsSizeBudget)
{
    const char* sanitized = getenv("LS_SANITIZED");
    if (!GetParam().windows && sanitized && strcmp(sanitized, "1") == 0) GTEST_SKIP() << "a sanitizer build";
    EXPECT_LE(data_.size(), GetParam().budget) << path_ << " has grown past its budget; its sections:\n"
                                               << sectionReport(data_);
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
    if (pe.magic == 0x20b) {
        EXPECT_TRUE(pe.dllCharacteristics & 0x20) << "64-bit ASLR must stay high-entropy";
    }
    // Movable only with a relocation table, even one without a fixup (the
    // 64-bit code needs none): the system moves no image without one. NX
    // means something only while no section is both writable and executable.
    EXPECT_FALSE(pe.characteristics & 0x1) << "relocations stripped";
    EXPECT_GT(pe.relocationSize, 0u);
    for (const auto& section : pe.sections)
        EXPECT_FALSE((section.characteristics & 0xa0000000u) == 0xa0000000u) << section.name << " is writable and executable";
    // Terminal-server aware: a Remote Desktop host loads it without its
    // compatibility layer. A 32-bit image without a handler table says it
    // handles no structured exceptions, or any address in it would count as one.
    EXPECT_TRUE(pe.dllCharacteristics & 0x8000) << "not terminal-server aware";
    if (pe.machine == 0x14c) {
        EXPECT_TRUE(pe.dllCharacteristics & 0x400) << "a 32-bit image without NO_SEH";
    }
    // The resources in a section of their own, the last of the file, where
    // resource editors rewrite and grow them.
    ASSERT_FALSE(pe.sections.empty());
    const PeSection& last = pe.sections.back();
    EXPECT_EQ(last.name, ".rsrc");
    EXPECT_EQ(pe.resourceAddress, last.virtualAddress) << "the resource directory does not start the last section";
    EXPECT_LE(pe.resourceSize, last.virtualSize);
    EXPECT_EQ(size_t(last.rawOffset) + last.rawSize, data_.size()) << "the last section does not end the file";
    std::vector<std::string> imports;
    for (auto name : pe.imports) {
        for (char& c : name) c = char(tolower(c));
        imports.push_back(name);
    }
    std::sort(imports.begin(), imports.end());
    EXPECT_EQ(imports, std::vector<std::string>{"kernel32.dll"});
}

// Every Windows file the project writes carries the checksum its bytes make, as
// the loader computes it: the builds themselves too.
TEST_P(BuiltFile, ChecksumIsTheLoaders)
{
    if (!GetParam().windows) GTEST_SKIP() << "not a Windows build";
    PeInfo pe = readPe(data_);
    ASSERT_TRUE(pe.valid);
    EXPECT_NE(pe.checksum, 0u);
    EXPECT_EQ(pe.checksum, expectedChecksum(data_, pe.checksumOffset));
}

// The stamper is plain byte work: run here over another build's file it must
// give that build's launcher.
TEST_P(BuiltFile, PortableStamperGivesAnExactCopy)
{
    size_t at = 0;
    ASSERT_EQ(countBlocks(data_, &at), 1u);
    std::string dir = makeTempDir(), out = dir + "/out";
    Input input;
    ASSERT_EQ(inputOpen(&input, path_.c_str()), 0);
    const char script[] = "source: inspect\nexec C:\\tool\\run.exe\n";
    size_t length = strlen(script);
    int status = stampImage(&input, "launchstamp", out.c_str(), script, length);
    inputClose(&input);
    std::string copy = readFile(out);
    unlink(out.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(status, 0);
    ASSERT_EQ(copy.size(), data_.size());
    // A Windows copy gets the checksum its new bytes make; nothing else differs.
    PeInfo pe = readPe(copy);
    size_t checksumAt = GetParam().windows ? pe.checksumOffset : copy.size();
    if (GetParam().windows) {
        EXPECT_EQ(pe.checksum, expectedChecksum(copy, pe.checksumOffset));
    }
    for (size_t i = 0; i < copy.size(); ++i) {
        if (i >= checksumAt && i < checksumAt + 4) continue;
        bool inScript = i >= at && i <= at + length;
        char expected = inScript ? script[i - at] : data_[i];
        ASSERT_EQ(copy[i], expected) << "byte " << i << " (block at " << at << ")";
    }
}

// --show finds a launcher's block from the filler behind its script, so a tool
// of one build reads launchers of every build.
TEST_P(BuiltFile, ShowFindsTheScriptOfAnyBuild)
{
    std::string dir = makeTempDir(), out = dir + "/launcher";
    auto stampWith = [&](const std::string& script) {
        Input input;
        EXPECT_EQ(inputOpen(&input, path_.c_str()), 0);
        EXPECT_EQ(stampImage(&input, "launchstamp", out.c_str(), script.c_str(), script.size()), 0);
        inputClose(&input);
        return readFile(out);
    };
    size_t pristineAt = 0;
    ASSERT_EQ(countBlocks(data_, &pristineAt), 1u);
    for (size_t length : {size_t(1), size_t(200), kMaxScript - 40}) {
        std::string script(length, 's');
        std::string launcher = stampWith(script);
        bool pristine = true;
        EXPECT_EQ(locateBlock(launcher.data(), launcher.size(), &pristine), pristineAt) << length;
        EXPECT_FALSE(pristine);
    }
    // Too little filler stays: only the same build can settle it (end to end).
    std::string longest = stampWith(std::string(kMaxScript, 'L'));
    bool pristine = false;
    EXPECT_EQ(locateBlock(longest.data(), longest.size(), &pristine), kNotFound);
    EXPECT_EQ(locateBlock(data_.data(), data_.size(), &pristine), pristineAt);
    EXPECT_TRUE(pristine);

    // The native tool itself, on this build's launcher.
    const char* tool = getenv("LS_NATIVE_TOOL");
    if (tool) {
        stampWith("source: cross\nexec C:\\tool.exe\n");
        Target native;
        native.tool = tool;
        Outcome outcome = run(native, {tool, "--show", out});
        EXPECT_EQ(outcome.out, "source: cross\nexec C:\\tool.exe\n");
        EXPECT_EQ(outcome.status, 0) << outcome.err;
    }
    unlink(out.c_str());
    rmdir(dir.c_str());
}

// The native tool's --verify tells a launcher of this build from a tampered
// copy: a byte changed in the headers or in the code, or one appended, is found
// at its offset. Windows launchers are checked against the template installed
// for their build (the build tree's here), native ones against a named file.
TEST_P(BuiltFile, VerifyTellsALauncherFromATamperedOne)
{
    const char* tool = getenv("LS_NATIVE_TOOL");
    ASSERT_TRUE(tool);
    Target native;
    native.tool = tool;
    const bool windows = GetParam().windows;
    const std::string build = GetParam().machine == 0x14c    ? "win32"
                              : GetParam().machine == 0x8664 ? "win64"
                              : GetParam().machine == 0xaa64 ? "arm64"
                                                             : "native";
    std::string dir = makeTempDir(), out = dir + "/launcher", tampered = dir + "/tampered";
    auto verify = [&](const std::string& file) {
        std::vector<std::string> argv = {tool, "--verify", file};
        if (!windows) argv.push_back(path_);
        return run(native, argv);
    };
    std::string head;
    for (bool gui : {false, true}) {
        if (gui && !windows) continue;
        std::vector<std::string> make = {tool, "--from", path_};
        if (gui) make.push_back("--gui");
        make.push_back(out);
        RunOptions script;
        script.input = "exec /bin/true\n";
        Outcome made = run(native, make, script);
        ASSERT_EQ(made.status, 0) << made.err;
        head = out + ": " + build + " launcher (" + (gui ? "GUI" : "console") +
               ", unsigned, script of 15 bytes) of launchstamp " LS_VERSION ": ";
        Outcome outcome = verify(out);
        EXPECT_EQ(outcome.out, head + "matches " + path_ + "\n") << outcome.err;
        EXPECT_EQ(outcome.status, 0);
    }
    const std::string launcher = readFile(out);
    size_t header = windows ? readPe(launcher).checksumOffset - 80 : 0x18;  // the link time; the entry point
    for (size_t at : {header, size_t(0x200), launcher.size()}) {
        std::string changed = launcher;
        if (at < changed.size())
            changed[at] ^= 0x20;
        else
            changed += 'x';
        writeFile(tampered, changed);
        Outcome outcome = verify(tampered);
        std::string expected = head + "differs at offset " + std::to_string(at) + " from " + path_ + "\n";
        EXPECT_EQ(outcome.out, expected.replace(0, out.size(), tampered)) << at;
        EXPECT_EQ(outcome.status, 1) << at;
    }
    // No launcher at all: the template itself.
    Outcome outcome = verify(path_);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_NE(outcome.err.find("not a launcher"), std::string::npos) << outcome.err;
    unlink(out.c_str());
    unlink(tampered.c_str());
    rmdir(dir.c_str());
}

INSTANTIATE_TEST_SUITE_P(Builds, BuiltFile, testing::ValuesIn(kBuilds),
                         [](const auto& info) { return std::string(info.param.variable); });

}  // namespace
