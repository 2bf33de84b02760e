/*
 * Gives the matcher's tests an in-memory file system and a list of log lines, and undoes the
 * global settings a test may have changed.
 */
#pragma once
// Captures the matcher's log lines and restores its process-wide settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doublestar/glob.h"
#include "doublestar/testing/fake_fs.h"

namespace qn::doublestar {

class GlobFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetLogger([this](std::string_view line) { logs.emplace_back(line); });
    }
    void TearDown() override {
        // The logger captures this fixture, so it must go first.
        SetLogger({});
        SetStop({});
        SetDirResolver(nullptr);
        SetMaxMatches(kDefaultMaxMatches);
        SetMaxQueue(kDefaultMaxQueue);
    }

    std::vector<std::string> logs;
    testing::FakeFS fs;
};

}  // namespace qn::doublestar
