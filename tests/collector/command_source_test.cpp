// A COMMAND source through the collector: the program found in the Windows directories,
// the record stored with its label, the log line, and a command the CIM plan skips.
#include <gtest/gtest.h>

#include "base/text.h"
#include "commands/runner.h"
#include "fixture.h"
#include "sys/fake/fake_processes.h"
#include "sys/wmi.h"

namespace qn::testing {
namespace {

class CommandSourceTest : public CollectorFixture {
protected:
    void TearDown() override {
        // The planner is set for the whole process, not for one collector. TearDown also runs
        // after a failed ASSERT, so it cannot leak into the next test.
        commands::SetCimPlanner(nullptr);
        CollectorFixture::TearDown();
    }
    sys::fake::FakeProcesses procs;
    // Holds the address of procs and must stay declared after it: members are destroyed in reverse
    // order, so the fake is uninstalled while it still exists.
    sys::fake::ScopedProcesses scoped{&procs};
};

TEST_F(CommandSourceTest, RunsFromTheSystemDirectoryAndLabelsItsRecord) {
    files.add_file("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", "MZ");
    procs.script = [](const sys::StartSpec&) { return sys::fake::FakeScript{"token=...", "", 0}; };
    auto& c = make();
    auto s = file_source("Tokens", {}, "COMMAND");
    // A bare name without .exe, which has to resolve to the full program path planted above.
    s.Attributes.Cmd = "powershell";
    s.Attributes.Args = {"-Command", "Get-Thing\r\nGet-Other"};
    s.Attributes.Secret = "cached access tokens";
    c.Collect("Tokens", s);
    ASSERT_EQ(procs.started.size(), 1u);
    // The Windows root is the system's (Wine writes it in lower case).
    EXPECT_EQ(ascii_lower(procs.started[0].program), "c:\\windows\\system32\\windowspowershell\\v1.0\\powershell.exe");
    // The line break inside the argument is logged as \r\n in escaped form, so one command stays
    // on one log line.
    EXPECT_TRUE(logged("Collect Command powershell [-Command Get-Thing\\r\\nGet-Other] (timeout 10m0s)\n")) << log;
    auto recs = store.records_of("Tokens");
    ASSERT_EQ(recs.size(), 1u);
    const std::string& rec = recs.begin()->second;
    // The source sets no timeout, so this is the default: 600 seconds, printed as 10m0s in the
    // log.
    EXPECT_NE(rec.find(R"("timeout_seconds":600,)"), std::string::npos) << rec;
    EXPECT_NE(rec.find(R"("attributes":{"secret":"cached access tokens","secret_rule":"COMMAND source attribute secret: Tokens"})"),
              std::string::npos)
        << rec;
    EXPECT_EQ(store.entries["process/Tokens/stdout"], "token=...");
    bool home = false;
    // Environment entries have the form NAME=value, and rfind from position 0 tests only the start
    // of each, so a name merely ending in HOME does not count.
    for (const auto& e : procs.started[0].env) home |= e.rfind("HOME=", 0) == 0;
    EXPECT_TRUE(home);
}

TEST_F(CommandSourceTest, ACommandTheCimPlanSkipsLeavesOnlyItsRecord) {
    // The plan's first field asks for the command to be skipped, and its text goes into the record
    // as the cim value.
    commands::SetCimPlanner([](const artifacts::Source&) { return commands::CimPlan{true, "not_run", {}}; });
    auto& c = make();
    auto s = file_source("Wmi", {}, "COMMAND");
    s.Attributes.Cmd = "powershell.exe";
    s.Attributes.Args = {"-Command", "Get-CimInstance Win32_Service"};
    s.Attributes.Secret = "service accounts";
    s.Attributes.Stdin = "input";
    c.Collect("Wmi", s);
    EXPECT_TRUE(procs.started.empty());
    EXPECT_TRUE(store.entries.empty());
    EXPECT_TRUE(logged("Skip Command powershell.exe [-Command Get-CimInstance Win32_Service]: CIM / WMI access is denied "
                       "(cim: required, summary/cim.json)"));
    auto recs = store.records_of("Wmi");
    ASSERT_EQ(recs.size(), 1u);
    const std::string& rec = recs.begin()->second;
    EXPECT_NE(rec.find(R"("cim":"not_run")"), std::string::npos) << rec;
    // Only the length of the input is recorded, and "input" has 5 bytes.
    EXPECT_NE(rec.find(R"("stdin_bytes":5)"), std::string::npos) << rec;
    // Nothing was run, so there is no output to label: the record carries no secret attribute
    // although the source sets one.
    EXPECT_EQ(rec.find("attributes"), std::string::npos) << rec;
    EXPECT_EQ(rec.find("stdout_path"), std::string::npos) << rec;
}

}  // namespace
}  // namespace qn::testing

namespace qn::testing {
namespace {

struct OneRowWmi final : sys::Wmi {
    // Gives the same row for whatever query comes, so the command line expected in the record can
    // only come from the source's Query attribute.
    Result<std::vector<sys::WmiRow>> query(const std::string&) override {
        return std::vector<sys::WmiRow>{{{"Name", "Spooler"}, {"State", "Running"}}};
    }
    Result<bool> token_elevated() override { return true; }
};

TEST_F(CommandSourceTest, AWmiSourceKeepsItsRowsInTheRecord) {
    OneRowWmi wmi;
    sys::set_wmi(&wmi);
    auto& c = make();
    auto s = file_source("Services", {}, "WMI");
    s.Attributes.Query = "SELECT Name, State FROM Win32_Service";
    c.Collect("Services", s);
    // The pointer refers to a local object, so it is withdrawn before the assertions. A failing
    // ASSERT returns at once and would otherwise leave it dangling.
    sys::set_wmi(nullptr);
    auto recs = store.records_of("Services");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs.begin()->second.find(R"("name":"WMI",)"), std::string::npos);
    // The rows are written into the record itself as a JSON array, with one object for each row.
    EXPECT_NE(recs.begin()->second.find(R"("command_line":"SELECT Name, State FROM Win32_Service","wmi":[{"Name":"Spooler","State":"Running"}])"),
              std::string::npos)
        << recs.begin()->second;
    EXPECT_TRUE(logged("Collect WMI SELECT Name, State FROM Win32_Service"));
}

}  // namespace
}  // namespace qn::testing
