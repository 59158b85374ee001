// Where the builder's output goes and what it becomes, on POSIX: replaced
// inside the directory it was found in and never through a name looked up
// twice; kept in its mode and owner; written in place where it cannot be
// replaced; nothing left behind by a build that fails or is killed.
#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e.h"

namespace {

constexpr uid_t kNobody = 65534;
const char kScript[] = "echoError new\n";

class Output : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (target().windows) GTEST_SKIP() << "POSIX files";
    }

    static bool root() { return geteuid() == 0; }

    void expectOldFileWholeWithoutReservation(const char* makeOld);

    Outcome build(const std::string& out, RunOptions options = {})
    {
        options.input = kScript;
        return run(target(), {options.uid >= 0 ? toolForOthers() : target().tool, out}, options);
    }

    // The launcher holding kScript made by tool (the build's own by default), or not.
    bool isNewLauncher(const std::string& path, std::string tool = "")
    {
        std::string data = readFile(path);
        return data.size() == readFile(tool.empty() ? target().tool : tool).size() &&
               data.find(kScript) != std::string::npos;
    }

    static mode_t modeOf(const std::string& path)
    {
        struct stat info;
        return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
    }

    // Built by nobody, out is written in place: the same file, now the new
    // launcher. Returns what the file is then.
    struct stat builtInPlaceByNobody(const std::string& out)
    {
        struct stat before {}, after {};
        EXPECT_EQ(stat(out.c_str(), &before), 0);
        Outcome outcome = build(out, {.uid = kNobody});
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(isNewLauncher(out));
        EXPECT_EQ(stat(out.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
        return after;
    }

    // The same build linked dynamically, with the intercepting fixture preloaded.
    bool intercepting(Target* dynamic, std::string* preload)
    {
        const char* tool = getenv("LS_DYNAMIC_TOOL");
        const char* library = getenv("LS_INTERCEPT");
        if (!tool || !library) return false;
        dynamic->name = "native";
        dynamic->tool = tool;
        *preload = library;
        return true;
    }
};

// As root, in a sticky directory that others may write (/tmp, say), a user
// swaps the output for a link to a file of root's while the builder works: at
// the moment it has checked the output and before it replaces it. The file
// that was checked is the one replaced: root's file stays as it was.
TEST_F(Output, SwapWhileBuildingReplacesNoOtherFile)
{
    if (!root()) GTEST_SKIP() << "the attack is on root";
    Target dynamic;
    std::string preload;
    if (!intercepting(&dynamic, &preload)) GTEST_SKIP() << "no dynamically linked build to intercept";
    std::string shared = dir_ + "/shared", victim = dir_ + "/victim", out = shared + "/out";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    writeFile(victim, "root's own\n");
    writeFile(out, "the user's old launcher\n");
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    ASSERT_EQ(chown(out.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(symlink(victim.c_str(), (shared + "/swap").c_str()), 0);
    ASSERT_EQ(lchown((shared + "/swap").c_str(), kNobody, kNobody), 0);

    Outcome outcome = run(dynamic, {dynamic.tool, out},
                          {.input = kScript, .env = {"LD_PRELOAD=" + preload, "LS_SWAP=" + shared + "/swap:" + out}});
    EXPECT_EQ(readFile(victim), "root's own\n") << outcome.err;
    EXPECT_TRUE(S_ISREG(modeOf(victim)));
    // The entry checked was replaced by the launcher, or the build failed cleanly.
    if (outcome.status == 0) {
        EXPECT_TRUE(isNewLauncher(out, dynamic.tool));
    } else {
        EXPECT_NE(outcome.err, "");
    }
}

// The kernel follows no link in such a directory that is owned neither by the
// one who follows it nor by the directory's owner; neither does the builder.
TEST_F(Output, OthersLinkInAStickyDirectoryNotFollowed)
{
    if (!root()) GTEST_SKIP() << "the link must be another user's";
    std::string shared = dir_ + "/shared", victim = dir_ + "/victim", out = shared + "/out";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    writeFile(victim, "root's own\n");
    ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
    ASSERT_EQ(lchown(out.c_str(), kNobody, kNobody), 0);
    Outcome outcome = build(out);
    EXPECT_EQ(outcome.err, out + ": Permission denied\n");
    EXPECT_EQ(outcome.status, 13);
    EXPECT_EQ(readFile(victim), "root's own\n");
}

// The temporary name does not grow with the output's: any name the file system
// takes for the output works.
TEST_F(Output, LongestNameWorks)
{
    std::string out = dir_ + "/" + std::string(250, 'n');
    Outcome outcome = build(out);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(isNewLauncher(out));
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{std::string(250, 'n')});
}

// Killed at any point, a build leaves the old launcher and nothing else.
TEST_F(Output, KilledBuildLeavesNothingBehind)
{
    std::string out = stamp("echoError old\n");
    std::string before = readFile(out);
    for (long limit : {100L, 4288L, 10000L}) {
        Outcome outcome = build(out, {.fileSizeLimit = limit, .killedByFileSize = true});
        EXPECT_EQ(outcome.signal, SIGXFSZ) << limit;
        EXPECT_TRUE(readFile(out) == before);
        EXPECT_EQ(listDir(dir_), std::vector<std::string>{"launcher"}) << limit;
    }
}

// A file its user may write, in a directory they may not: written in place.
TEST_F(Output, WritableFileInADirectoryNotWritableWrittenInPlace)
{
    if (!root()) GTEST_SKIP() << "needs another user";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);  // root's, others may only enter it
    std::string out = dir_ + "/out";
    writeFile(out, "old");
    ASSERT_EQ(chmod(out.c_str(), 0751), 0);
    ASSERT_EQ(chown(out.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(builtInPlaceByNobody(out).st_mode & 07777, 0751u);
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"out"});
    EXPECT_EQ(run(target(), {out}, {.uid = kNobody}).err, "?: new\n");
}

// A new file in a directory the user may not write: the directory is named.
TEST_F(Output, NoNewFileWhereTheDirectoryTakesNone)
{
    if (!root()) GTEST_SKIP() << "needs another user";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    Outcome outcome = build(dir_ + "/out", {.uid = kNobody});
    EXPECT_EQ(outcome.err, dir_ + ": Permission denied\n");
    EXPECT_EQ(outcome.status, 13);
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{});
}

// A file bound onto another cannot be renamed over; it is written in place.
TEST_F(Output, BindMountedOutputWrittenInPlace)
{
    if (!root() || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    std::string source = dir_ + "/source", out = dir_ + "/out";
    writeFile(source, "old");
    writeFile(out, "the mount point");
    // Set-user-ID and set-group-ID go before the first byte: the new content is
    // no privileged program of the file's owner.
    ASSERT_EQ(chmod(source.c_str(), 06755), 0);
    Outcome outcome = run(Target{}, {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                     "mount --bind \"$1\" \"$2\" && exec \"$3\" \"$2\"", "sh", source, out,
                                     target().tool},
                          {.input = kScript});
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(isNewLauncher(source)) << "the bound file was written";
    EXPECT_EQ(modeOf(source) & 07777, 0755u);
    EXPECT_EQ(readFile(out), "the mount point");
    EXPECT_EQ(listDir(dir_), (std::vector<std::string>{"out", "source"}));
}

// A replaced launcher keeps its mode (less set-user-ID and set-group-ID) and,
// rebuilt by root, its owner; a new one is runnable through the umask.
TEST_F(Output, ReplacedFileKeepsModeAndOwner)
{
    std::string own = dir_ + "/own";
    writeFile(own, "old");
    ASSERT_EQ(chmod(own.c_str(), 0700), 0);
    ASSERT_EQ(build(own).status, 0);
    EXPECT_EQ(modeOf(own) & 07777, 0700u);

    if (!root()) return;
    std::string other = dir_ + "/other";
    writeFile(other, "old");
    ASSERT_EQ(chown(other.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(other.c_str(), 04751), 0);
    Outcome outcome = build(other);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    struct stat info;
    ASSERT_EQ(stat(other.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kNobody);
    EXPECT_EQ(info.st_mode & 07777, 0751u);
    EXPECT_TRUE(isNewLauncher(other));
}

// Through a link whose file does not exist yet, that file is made; the link stays.
TEST_F(Output, DanglingLinkMakesTheFileItNames)
{
    std::string link = dir_ + "/link";
    ASSERT_EQ(symlink("made", link.c_str()), 0);
    Outcome outcome = build(link);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(S_ISLNK(modeOf(link)));
    EXPECT_TRUE(isNewLauncher(dir_ + "/made"));
    EXPECT_EQ(run(target(), {link}).err, "?: new\n");
}

// A replaced file is a new file: another name of the old one keeps the old.
TEST_F(Output, HardLinkKeepsTheOldLauncher)
{
    std::string out = stamp("echoError old\n"), alias = dir_ + "/alias";
    ASSERT_EQ(link(out.c_str(), alias.c_str()), 0);
    ASSERT_EQ(build(out).status, 0);
    EXPECT_EQ(run(target(), {alias}).err, "?: old\n");
    EXPECT_EQ(run(target(), {out}).err, "?: new\n");
}

// Written in place, the old file stays whole when the new one cannot fit: room
// is taken before the first byte. Here the output is a file of a nearly full
// file system bound onto a name elsewhere, so that it cannot be replaced.
TEST_F(Output, InPlaceOnAFullDiskLeavesTheOldFileWhole)
{
    if (!root() || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    std::string small = dir_ + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    const char* script =
        "mount -t tmpfs -o size=64k none \"$1\" || exit 90\n"
        "head -c 20000 /dev/urandom > \"$1/old\" && cp \"$1/old\" \"$2/orig\" || exit 91\n"
        "dd if=/dev/zero of=\"$1/fill\" bs=1k 2>/dev/null\n"
        ": > \"$2/out\" && mount --bind \"$1/old\" \"$2/out\" || exit 92\n"
        "\"$3\" \"$2/out\"; echo \"status=$?\"\n"
        "cmp -s \"$1/old\" \"$2/orig\" && echo same || echo changed\n";
    Outcome outcome = run(Target{}, {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                     small, dir_, target().tool},
                          {.input = kScript});
    EXPECT_EQ(outcome.out, "status=255\nsame\n");
    EXPECT_EQ(outcome.err, dir_ + "/out: No space left on device\n");
}

// Small file systems that reserve no room (fallocate fails with EOPNOTSUPP):
// an ext2 image on a loop device, and tmpfs with the failure injected by strace.
struct NoReservation {
    const char* name;
    const char* mount;  // mounts a small file system on $1, or exits 77 where it cannot
    const char* wrap;   // words before the builder
};
const NoReservation kNoReservation[] = {
    {"ext2",
     "command -v mkfs.ext2 >/dev/null || exit 77\n"
     "dd if=/dev/zero of=\"$2/disk\" bs=1k count=1024 2>/dev/null && mkfs.ext2 -q -F \"$2/disk\" >/dev/null 2>&1 "
     "|| exit 77\n"
     "mount -o loop \"$2/disk\" \"$1\" 2>/dev/null || exit 77\n",
     ""},
    // (The sanitizers' leak check cannot run under ptrace.)
    {"injected",
     "[ \"$4\" = 0 ] && command -v strace >/dev/null && strace -qq -e trace=none true 2>/dev/null || exit 77\n"
     "mount -t tmpfs -o size=128k none \"$1\" || exit 90\n",
     "strace -qq -o /dev/null -e trace=fallocate -e inject=fallocate:error=EOPNOTSUPP"},
};

// On each such file system, makes the old file with makeOld (shell lines that
// write $1/old, with $3 the builder), leaves 8 KB free, binds the old file onto
// an output name and builds it in place from a larger launcher: the build fails
// for want of room and the old file stays as it was.
void Output::expectOldFileWholeWithoutReservation(const char* makeOld)
{
    std::string small = dir_ + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    for (const auto& row : kNoReservation) {
        std::string script = std::string(row.mount) + makeOld +
                             "cp \"$1/old\" \"$2/orig\" || exit 91\n"
                             "head -c 8192 /dev/zero > \"$1/spare\" && dd if=/dev/zero of=\"$1/fill\" bs=1k 2>/dev/null\n"
                             "rm \"$1/spare\" && : > \"$2/out\" && mount --bind \"$1/old\" \"$2/out\" || exit 92\n" +
                             row.wrap + " \"$3\" \"$2/out\"; echo \"status=$?\"\n"
                             "cmp -s \"$1/old\" \"$2/orig\" && echo same || echo changed\n";
        Outcome outcome = run(Target{}, {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", script,
                                         "sh", small, dir_, target().tool, target().sanitized ? "1" : "0"},
                              {.input = kScript});
        if (outcome.status == 77) {
            std::cout << row.name << ": skipped, no such file system here\n";
            continue;
        }
        EXPECT_EQ(outcome.out, "status=255\nsame\n") << row.name;
        EXPECT_EQ(outcome.err, dir_ + "/out: No space left on device\n") << row.name;
        unlink((dir_ + "/out").c_str());
        unlink((dir_ + "/orig").c_str());
        unlink((dir_ + "/disk").c_str());
    }
}

// Where the file system reserves no room, room is taken by writing past the
// old end, given back when the disk fills, and the old launcher stays whole.
TEST_F(Output, InPlaceWithoutReservationLeavesTheOldFileWhole)
{
    if (!root() || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    // The old launcher 20,000 bytes, the new one larger: 8 KB free is too
    // little for the difference.
    expectOldFileWholeWithoutReservation("head -c 20000 /dev/urandom > \"$1/old\" || exit 91\n");
}

// An old file with holes takes less room than its length: the holes are
// filled first as well (with zeros, which they read as already), so that the
// new bytes written over them cannot meet a full disk halfway. The old file is
// as long as the new launcher, 8 KB of it data, the rest a hole.
TEST_F(Output, InPlaceWithoutReservationFillsTheOldFilesHoles)
{
    if (!root() || access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    expectOldFileWholeWithoutReservation(
        "size=$(stat -c %s \"$3\") && head -c 4096 /dev/urandom > \"$1/old\" && truncate -s \"$size\" \"$1/old\" &&"
        " head -c 4096 /dev/urandom | dd of=\"$1/old\" bs=4096 seek=$((size / 4096 - 1)) conv=notrunc 2>/dev/null"
        " || exit 91\n");
}

// A writable file of another user's in a sticky folder (/tmp, say) cannot be
// replaced, but may be written: in place.
TEST_F(Output, OthersWritableFileInAStickyFolderWrittenInPlace)
{
    if (!root()) GTEST_SKIP() << "needs another user";
    ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
    std::string out = dir_ + "/shared";
    writeFile(out, "old");
    ASSERT_EQ(chmod(out.c_str(), 0666), 0);
    EXPECT_EQ(builtInPlaceByNobody(out).st_uid, 0u);
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"shared"});
}

// What killed builds left (a whole launcher under the builder's temporary
// naming, the user's own, older than a minute) is removed by the next build in
// that folder; nothing else is.
TEST_F(Output, LeftoversOfKilledBuildsRemoved)
{
    std::string launcher = readFile(stamp("echoError old\n"));
    auto leave = [&](const std::string& name, const std::string& data, bool old) {
        std::string path = dir_ + "/" + name;
        writeFile(path, data);
        if (old) {
            struct timespec times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
            EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        return path;
    };
    leave(".ls-a1b2c3d4", launcher, true);                  // removed
    leave(".ls-fresh123", launcher, false);                 // another build's, still at work
    leave(".ls-notalnch", "a file of someone's", true);     // no launcher
    leave(".ls-toolong99", launcher, true);                 // not the naming
    leave(".LS-A1B2C3D4", launcher, true);
    std::vector<std::string> kept = {".LS-A1B2C3D4", ".ls-fresh123", ".ls-notalnch", ".ls-toolong99", "launcher", "out"};
    if (root()) {
        std::string others = leave(".ls-others12", launcher, true);  // not the builder's user's
        ASSERT_EQ(lchown(others.c_str(), kNobody, kNobody), 0);
        kept.push_back(".ls-others12");
        std::sort(kept.begin(), kept.end());
    }
    Outcome outcome = build(dir_ + "/out");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(listDir(dir_), kept);
}

// Killed at every step of a build (each call of each routine that touches the
// files, in turn), the output is the old launcher or the new one; anything else
// left is a whole launcher that the next build takes away.
TEST_F(Output, KilledAtEveryStepOldOrNew)
{
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace";
    if (target().sanitized) GTEST_SKIP() << "the sanitizers make calls of their own";
    std::string out = stamp("echoError old\n");
    std::string old = readFile(out);
    int kills = 0;
    for (const char* call : {"openat", "read", "write", "fsync", "fchmod", "linkat", "renameat", "close", "getdents64",
                             "unlinkat", "newfstatat", "fstat"}) {
        for (int nth = 1; nth <= 4; ++nth) {
            std::string inject = std::string("inject=") + call + ":signal=KILL:when=" + std::to_string(nth);
            Outcome outcome = run(Target{}, {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + std::string(call),
                                             "-e", inject, target().tool, out},
                                  {.input = kScript});
            kills += outcome.status != 0;
            std::string now = readFile(out);
            EXPECT_TRUE(now == old || isNewLauncher(out)) << call << " " << nth;
            for (const auto& name : listDir(dir_)) {
                if (name == "launcher") continue;
                EXPECT_EQ(name.rfind(".ls-", 0), 0u) << call << " " << nth << ": " << name;
                EXPECT_TRUE(isNewLauncher(dir_ + "/" + name)) << call << " " << nth << ": " << name;
                struct timespec times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
                utimensat(AT_FDCWD, (dir_ + "/" + name).c_str(), times, AT_SYMLINK_NOFOLLOW);
            }
        }
    }
    EXPECT_GT(kills, 20) << "the builds were killed";
    ASSERT_EQ(build(out).status, 0);
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"launcher"});
    EXPECT_TRUE(isNewLauncher(out));
}

}  // namespace
