// The CIM probe: once per collector, what a denied, an elevated-but-denied and a hung WMI
// make of the commands, and the report.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/cim.h"
#include "run/log.h"

namespace qn::testing {
namespace {

// These tests replace WMI with a fake whose answer, elevation and delay can be set, and check what
// the probe decides for a command. CimTest installs the fake process-wide and captures the log; a
// test then asks CimPlanFor for a plan and CIMReport for the JSON report. The first plan that
// needs CIM runs the probe, and its outcome is reused until ResetCIM, so a new answer takes effect
// only before that probe or after a reset.
struct FakeWmi final : sys::Wmi {
    Result<std::vector<sys::WmiRow>> answer = std::vector<sys::WmiRow>{{{"Manufacturer", "Wine"}}};
    Result<bool> elevated = false;
    std::chrono::milliseconds delay{0};
    // Atomic because a query that outlasts the timeout goes on running while the test continues.
    std::atomic<int> queries{0};
    Result<std::vector<sys::WmiRow>> query(const std::string&) override {
        ++queries;
        std::this_thread::sleep_for(delay);
        return answer;
    }
    Result<bool> token_elevated() override { return elevated; }
};

// An empty cim stands for a source without the attribute. Cmd and Args are joined with spaces in
// the report's command_line.
artifacts::Source command(const std::string& def, const std::string& cim) {
    artifacts::Source s;
    s.Parent = def;
    s.Type = "COMMAND";
    s.Attributes.Cmd = "powershell.exe";
    s.Attributes.Args = {"-Command", "Get-CimInstance Win32_Service"};
    s.Attributes.CIM = cim;
    return s;
}

class CimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The probe outcome is process-wide, so one left by an earlier test has to go before this
        // test asks for a plan.
        commands::ResetCIM();
        sys::set_wmi(&wmi);
        logging::reset_logging();
        logging::set_streams({[](std::string_view) {}, [this](std::string_view s) { log += s; }});
    }
    void TearDown() override {
        commands::ResetCIM();
        // The installed pointer refers to a member of this fixture and must be cleared before the
        // fixture is destroyed.
        sys::set_wmi(nullptr);
        // wmiTimeout() returns a reference to shared state, which a test below shortens; this puts
        // the bound back for later tests.
        commands::wmiTimeout() = std::chrono::milliseconds(10000);
        logging::reset_logging();
        logging::set_streams({});
    }
    FakeWmi wmi;
    std::string log;
};

// The code travels as a payload beside the text, and both the report and the log line show it as
// 0x80041003.
const Error kDenied = Error("ExecQuery: Access denied").with_payload(sys::ComError{0x80041003u});

TEST_F(CimTest, ADeniedAccountSkipsOrHintsAndSaysSo) {
    EXPECT_EQ(commands::CimPlanFor(command("Plain", "")).mark, "");
    EXPECT_EQ(wmi.queries, 0);
    EXPECT_FALSE(commands::CIMReport()) << "no probe without a cim attribute";

    // Still in time to matter: the plan above had no cim attribute and did not probe, as the count
    // of 0 shows.
    wmi.answer = fail(kDenied);
    // With access denied and a token that is not elevated, a required command is not run, while an
    // optional one runs with QN_CIM=denied in its environment. The report lists them under not_run
    // and without_cim.
    auto req = commands::CimPlanFor(command("Services", "required"));
    EXPECT_TRUE(req.not_run);
    EXPECT_EQ(req.mark, "not_run");
    auto opt = commands::CimPlanFor(command("Network", "optional"));
    EXPECT_FALSE(opt.not_run);
    EXPECT_EQ(opt.mark, "without_cim");
    EXPECT_EQ(opt.env, (std::vector<std::string>{"QN_CIM=denied"}));
    EXPECT_EQ(wmi.queries, 1) << "one probe per collector";
    auto report = *commands::CIMReport();
    EXPECT_NE(report.find("\"status\": \"denied\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"hresult\": \"0x80041003\""), std::string::npos);
    EXPECT_NE(report.find("\"token_elevated\": \"no\""), std::string::npos);
    EXPECT_NE(report.find("\"not_run\": [\n    {\n      \"artifact\": \"Services\",\n      \"command_line\": "
                          "\"powershell.exe -Command Get-CimInstance Win32_Service\""),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\"without_cim\": [\n    {\n      \"artifact\": \"Network\""), std::string::npos);
    EXPECT_NE(log.find("CIM probe: denied in 0.0 s (SELECT Manufacturer FROM Win32_BIOS, 0x80041003 ExecQuery: Access "
                       "denied, token elevated: no): CIM / WMI access is denied"),
              std::string::npos)
        << log;
}

// A command is held back only when access is denied and the token is known not to be elevated. A
// failed elevation check counts as denied_elevated, an empty result still counts as available, and
// errors or timeouts give unavailable; in these cases even a required command runs unmarked.
TEST_F(CimTest, OtherOutcomesRunEveryCommand) {
    struct Row {
        Result<std::vector<sys::WmiRow>> answer;
        Result<bool> elevated;
        std::chrono::milliseconds delay;
        std::string status;
    } rows[] = {
        {std::vector<sys::WmiRow>{}, false, std::chrono::milliseconds(0), "available"},
        {fail(kDenied), true, std::chrono::milliseconds(0), "denied_elevated"},
        {fail(kDenied), fail(Error("GetTokenInformation failed")), std::chrono::milliseconds(0), "denied_elevated"},
        {fail(Error("WbemScripting.SWbemLocator: Class not registered").with_payload(sys::ComError{0x80040154u})),
         false, std::chrono::milliseconds(0), "unavailable"},
        {std::vector<sys::WmiRow>{}, false, std::chrono::milliseconds(400), "unavailable"},  // hangs past the bound
    };
    // Shorter than the 400 ms delay of the last row, which therefore times out.
    commands::wmiTimeout() = std::chrono::milliseconds(100);
    for (auto& row : rows) {
        // Without the reset, each later row would see the first row's outcome.
        commands::ResetCIM();
        wmi.answer = row.answer;
        wmi.elevated = row.elevated;
        wmi.delay = row.delay;
        auto plan = commands::CimPlanFor(command("Services", "required"));
        EXPECT_FALSE(plan.not_run) << row.status;
        EXPECT_EQ(plan.mark, "") << row.status;
        auto report = *commands::CIMReport();
        EXPECT_NE(report.find("\"status\": \"" + row.status + "\""), std::string::npos) << report;
        EXPECT_NE(report.find("\"not_run\": []"), std::string::npos) << report;
    }
    EXPECT_NE(commands::CIMReport()->find("\"error\": \"timeout\""), std::string::npos);
    // The abandoned query still uses wmi, a member of the fixture. It needs 400 ms in all, so 500
    // ms lets it return before the fixture goes away. The slow row comes last for the same reason:
    // no later row overwrites the answer it has yet to read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the abandoned query end
}

}  // namespace
}  // namespace qn::testing
