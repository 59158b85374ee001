#pragma once
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

enum class Where { both, native, windows };

// A fresh directory per test, and the build under test. A target that cannot run
// here (no wine, no build) fails under CI=true and is skipped elsewhere.
class E2ETest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const Target& target() const { return loadTarget(nullptr); }
    bool runsOn(Where where) const;

    // Stamps script into a new launcher in the test's directory; returns its path.
    // warnings: what the builder is to warn of, each "line N: ..." on a line.
    std::string stamp(const std::string& script, const std::string& name = "launcher",
                      const std::string& warnings = "");

    // The tool as another user can run it: a copy in a directory anyone may
    // enter (the build tree may lie in a private one, a 0700 home say).
    std::string toolForOthers();

    std::string dir_;

private:
    std::string othersDir_;
};

// Where the pristine block image starts in file data; npos when absent.
size_t blockOffset(const std::string& data, size_t from = 0);
size_t blockCount(const std::string& data);
