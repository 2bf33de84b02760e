/*
 * Checks how a run chooses its store and log paths, when administrator rights are demanded, and
 * how packed files are written out, all against a fake host. A test fills a FakeHost, installs it
 * through ScopedHost, calls the function under test, and then compares the result with what the
 * fake recorded and, where text matters, with what CapturedLog caught. The fake is declared before
 * the object that installs it, so it is destroyed after it.
 */
#include <gtest/gtest.h>

#include "run/log.h"
#include "run/run.h"
#include "test_support.h"
#include "sys/fake/fake_host.h"

namespace qn::run {
namespace {

using sys::fake::FakeHost;
using sys::fake::ScopedHost;

using testing::CapturedLog;

// 2024-03-05T14:07:09Z
std::chrono::system_clock::time_point march5() {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
}

TEST(RunNaming, NamesFromHostCaseAndUtcStamp) {
    struct Case {
        // An empty optional is a host without a name; the expected file names then use "quarrion"
        // in its place.
        std::optional<std::string> host;
        std::string case_name, flag, output_dir, cwd;
        std::string want_store, want_log;
        bool desktop_note;
    } cases[] = {
        // plain directory, nothing configured: bare names in the working directory
        {"WS01", "", "", "", "C:\\cases", "WS01_2024-03-05T14-07-09.zip", "WS01_2024-03-05T14-07-09.log", false},
        {std::nullopt, "", "", "", "C:\\cases", "quarrion_2024-03-05T14-07-09.zip", "quarrion_2024-03-05T14-07-09.log", false},
        {std::nullopt, "X", "", "", "C:\\cases", "X-quarrion_2024-03-05T14-07-09.zip", "X-quarrion_2024-03-05T14-07-09.log", false},
        {"WS01", "IR-7", "", "", "C:\\cases", "IR-7-WS01_2024-03-05T14-07-09.zip", "IR-7-WS01_2024-03-05T14-07-09.log", false},
        // -o wins over the configured directory; separators are the platform's
        {"WS01", "", "E:\\out\\", "D:\\cfg", "C:\\cases", "E:\\out\\WS01_2024-03-05T14-07-09.zip", "E:\\out\\WS01_2024-03-05T14-07-09.log", false},
        {"WS01", "", "", "D:/cfg", "C:\\cases", "D:\\cfg\\WS01_2024-03-05T14-07-09.zip", "D:\\cfg\\WS01_2024-03-05T14-07-09.log", false},
        {"WS01", "", "F:\\", "", "C:\\cases", "F:\\WS01_2024-03-05T14-07-09.zip", "F:\\WS01_2024-03-05T14-07-09.log", false},
        // started from inside a zip the system opened: the Desktop, in any letter case
        {"WS01", "", "", "", "C:\\WINDOWS\\System32", "C:\\Users\\responder\\Desktop\\WS01_2024-03-05T14-07-09.zip", "C:\\Users\\responder\\Desktop\\WS01_2024-03-05T14-07-09.log", true},
        {"WS01", "", "", "", "c:\\windows\\system32\\sub", "C:\\Users\\responder\\Desktop\\WS01_2024-03-05T14-07-09.zip", "C:\\Users\\responder\\Desktop\\WS01_2024-03-05T14-07-09.log", true},
        {"WS01", "", "", "", "C:\\Users\\bob\\AppData\\Local\\Temp\\7zO1234", "C:\\Users\\responder\\Desktop\\WS01_2024-03-05T14-07-09.zip", "C:\\Users\\responder\\Desktop\\WS01_2024-03-05T14-07-09.log", true},
        // an explicit directory is not overridden by the zip rule
        {"WS01", "", "E:\\out", "", "C:\\Windows\\System32", "E:\\out\\WS01_2024-03-05T14-07-09.zip", "E:\\out\\WS01_2024-03-05T14-07-09.log", false},
    };
    for (const auto& c : cases) {
        FakeHost h;
        h.hostname = c.host;
        h.cwd = c.cwd;
        // The stamp in the expected names comes from this clock, so it has to be set before newRun
        // is called.
        h.clock = march5();
        ScopedHost sh(&h);
        CapturedLog cap;
        artifacts::Configuration config = builtin_configuration();
        config.Case = c.case_name;
        config.OutputDir = c.output_dir;
        run::Run r = newRun(config, c.flag);
        EXPECT_EQ(r.StorePath, c.want_store) << c.cwd;
        EXPECT_EQ(r.LogfilePath, c.want_log) << c.cwd;
        // Comparing the match with desktop_note tests both directions: the note must be the whole
        // of standard output when the Desktop is chosen, and must not be when it isn't.
        EXPECT_EQ(cap.out() == "Running from zip, results will be available on Desktop\n", c.desktop_note) << cap.out();
        // Only a non-empty output directory is created.
        bool any_dir = c.desktop_note || !c.flag.empty() || !c.output_dir.empty();
        // Store and log share one directory, so one creation is expected even with two paths. A
        // bare name in the working directory expects none.
        EXPECT_EQ(h.made_dirs.size(), any_dir ? 1u : 0u) << c.cwd;
    }
}

TEST(RunNaming, AnUnreadableWorkingDirectoryIsAPlainDirectory) {
    FakeHost h;
    // No working directory can be matched against the zip rule, so the bare name is expected and
    // not a Desktop path.
    h.cwd = std::nullopt;
    h.clock = march5();
    ScopedHost sh(&h);
    run::Run r = newRun(builtin_configuration(), "");
    EXPECT_EQ(r.StorePath, "testhost_2024-03-05T14-07-09.zip");
}

TEST(AdminCheck, ProbesTheFirstDiskOnlyWhenRightsAreDemanded) {
    FakeHost h;
    ScopedHost sh(&h);
    CapturedLog cap;
    h.admin = false;
    EXPECT_TRUE(enforceAdmin(false));
    // Without the demand, missing rights are no error and the disk is left alone.
    EXPECT_TRUE(h.probed.empty());

    auto s = enforceAdmin(true);
    // Stops the test here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "permission denied");
    EXPECT_EQ(h.probed, (std::vector<std::string>{"\\\\.\\PHYSICALDRIVE0"}));
    EXPECT_EQ(cap.out(), "Need to be windows admin\n");

    h.admin = true;
    EXPECT_TRUE(enforceAdmin(true));
}

TEST(Unpack, MakesAKxDirectoryAndWritesTheFiles) {
    FakeHost h;
    ScopedHost sh(&h);
    CapturedLog cap;
    auto u = unpack({{"bin/tool.exe", "MZ"}, {"readme.txt", "hi"}});
    ASSERT_TRUE(u.status);
    // The directory is made below the host's temporary directory, and the caller learns its name
    // only from the result.
    EXPECT_EQ(u.dir, h.tmp + "\\kx1");
    // The forward slash of the packed name has become the platform's separator, while the log line
    // below keeps the name as it was given.
    EXPECT_EQ(h.files.at(u.dir + "\\bin\\tool.exe"), "MZ");
    EXPECT_EQ(h.files.at(u.dir + "\\readme.txt"), "hi");
    EXPECT_NE(cap.err().find("Unpacking bin/tool.exe"), std::string::npos);

    h.fail_write = true;
    auto bad = unpack({{"x", "y"}});
    EXPECT_FALSE(bad.status);
    EXPECT_FALSE(bad.dir.empty());  // handed back so the caller removes it
}

}  // namespace
}  // namespace qn::run
