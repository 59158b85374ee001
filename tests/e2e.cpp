#include "e2e.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "core/scriptblock.h"

namespace {

// The first start of a new wine prefix sets it up and says so on standard error;
// that happens here, before any test reads standard error. One wine server then
// serves the whole run: a server that exits when idle races the next client.
// Under ctest the server is shared by every test that uses wine
// (tests/wine_server.sh, LS_WINE_SERVER=shared): then it is neither started
// nor stopped here, so that the tests beside this one keep theirs.
class WarmUp : public testing::Environment {
public:
    void SetUp() override
    {
        if (!ownsServer()) return;
        run(loadTarget(nullptr), {loadTarget(nullptr).tool});
        server("-p");
    }

    void TearDown() override
    {
        if (ownsServer()) server("-k");
    }

private:
    static bool ownsServer()
    {
        std::string problem;
        const Target& target = loadTarget(&problem);
        const char* shared = getenv("LS_WINE_SERVER");
        bool sharedServer = shared && strcmp(shared, "shared") == 0;
        return problem.empty() && target.windows && !target.emulated && !sharedServer;
    }

    static void server(const char* option)
    {
        const std::string& loader = loadTarget(nullptr).loader[0];
        run(Target{}, {loader.substr(0, loader.rfind('/')) + "/wineserver64", option});
    }
};

testing::Environment* const kWarmUp = testing::AddGlobalTestEnvironment(new WarmUp);

}  // namespace

void E2ETest::SetUp()
{
    std::string problem;
    loadTarget(&problem);
    if (!problem.empty()) {
        const char* ci = getenv("CI");
        if (ci && strcmp(ci, "true") == 0) FAIL() << problem;
        GTEST_SKIP() << problem;
    }
    dir_ = makeTempDir();
}

std::string E2ETest::toolForOthers()
{
    if (othersDir_.empty()) {
        othersDir_ = makeTempDir();
        chmod(othersDir_.c_str(), 0755);
    }
    std::string copy = othersDir_ + "/launchstamp" + target().exe;
    writeFile(copy, readFile(target().tool));
    chmod(copy.c_str(), 0755);
    return copy;
}

void E2ETest::TearDown()
{
    if (!othersDir_.empty()) {
        std::string command = "rm -rf '" + othersDir_ + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << othersDir_;
    }
    if (dir_.empty()) return;
    std::string command = "chmod -R u+rwx '" + dir_ + "' 2>/dev/null; rm -rf '" + dir_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
}

bool E2ETest::runsOn(Where where) const
{
    return where == Where::both || (where == Where::windows) == target().windows;
}

std::string E2ETest::stamp(const std::string& script, const std::string& name, const std::string& warnings)
{
    std::string path = dir_ + "/" + name + target().exe;
    Outcome outcome = run(target(), {target().tool, path}, {.input = script});
    EXPECT_EQ(outcome.status, 0) << "stamping failed: " << outcome.err;
    // The ARM64 Windows builder warns of nothing: it leaves the check out.
    std::string expected;
    for (size_t at = 0; target().checksScripts && at < warnings.size();) {
        size_t end = warnings.find('\n', at);
        if (end == std::string::npos) end = warnings.size();
        expected += seenPath(target(), target().tool) + ": warning: " + warnings.substr(at, end - at) + "\n";
        at = end + 1;
    }
    EXPECT_EQ(outcome.err, expected);
    return path;
}

size_t blockOffset(const std::string& data, size_t from)
{
    return data.find(std::string(scriptBlock, kBlockSize), from);
}

size_t blockCount(const std::string& data)
{
    size_t count = 0;
    for (size_t at = blockOffset(data); at != std::string::npos; at = blockOffset(data, at + 1)) ++count;
    return count;
}
