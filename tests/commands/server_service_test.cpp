// The Server service watch: the start and end readings, the pipe listing when the service
// manager cannot tell, and what counts as a change.
#include <gtest/gtest.h>

#include "commands/server_service.h"
#include "run/log.h"
#include "sys/fake/fake_services.h"

namespace qn::testing {
namespace {

using sys::ServiceReading;

// The watch keeps its start and end readings in process-wide state, so it is reset on both sides
// of a test. The log sink captures the fixture and is therefore replaced in TearDown.
class ServerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        commands::ResetServerService();
        logging::reset_logging();
        logging::set_streams({[](std::string_view) {}, [this](std::string_view s) { log += s; }});
    }
    void TearDown() override {
        commands::ResetServerService();
        logging::reset_logging();
        logging::set_streams({});
    }
    sys::fake::FakeServices fake;
    // Declared after fake so that it is destroyed first, while the object it points to still
    // exists.
    sys::fake::ScopedServices scoped{&fake};
    std::string log;
};

TEST_F(ServerServiceTest, ReadingsAndWhatCountsAsAChange) {
    // The two codes take different ways: after 5 the pipe listing is asked to decide, while 1060
    // is itself an answer and gives not_installed.
    const Error denied = Error("OpenSCManager: Access is denied.").with_win32(5);
    const Error missing = Error("OpenService LanmanServer: The specified service does not exist as an installed service.")
                              .with_win32(1060);
    struct Row {
        std::string name;
        // Taken in order, the first at the start and the second at the end; a single one serves
        // for both. In a reading, state 1 is stopped and 4 running; start type 2 is auto and 3
        // demand.
        std::vector<Result<ServiceReading>> readings;
        Result<std::vector<std::string>> pipes;
        // A change of state or of start type counts. A start type known at only one end does not,
        // since there is nothing to compare it with.
        bool changed;
        // Matched right after the opening quotation mark of the note, so it must be how the note
        // begins.
        std::string note_start;
        std::string end_line;  // a piece of the end's log line
    } rows[] = {
        {"started during the run", {ServiceReading{1, 3}, ServiceReading{4, 3}}, std::vector<std::string>{}, true,
         "CHANGED during the collection: stopped (start type demand) at the start, running (start type demand) at "
         "the end.",
         "WARNING: Server service (LanmanServer) at the end of the collection: running (start type demand); CHANGED"},
        {"start type changed", {ServiceReading{4, 3}, ServiceReading{4, 2}}, std::vector<std::string>{}, true,
         "CHANGED during the collection: running (start type demand) at the start, running (start type auto)", "WARNING"},
        {"start type read once", {ServiceReading{4, 3}, ServiceReading{4, std::nullopt}}, std::vector<std::string>{},
         false, "unchanged: running at the start and at the end of the collection",
         "Server service (LanmanServer) at the end of the collection: running (unchanged: running"},
        {"not installed", {fail(missing)}, std::vector<std::string>{}, false,
         "unchanged: not_installed at the start and at the end of the collection", "not_installed (unchanged"},
        {"decided by the pipe", {fail(denied)}, std::vector<std::string>{"lsass", "SRVSVC"}, false,
         "unchanged: running at the start and at the end of the collection",
         "running (by the srvsvc pipe; the SCM state is not readable): OpenSCManager: Access is denied. (unchanged"},
        {"nothing can tell", {fail(denied)}, fail(Error("FindFirstFile \\\\.\\pipe\\*: error 66")), false,
         "the state could not be read at the start or at the end (see error): whether it changed is not known", ""},
    };
    for (auto& row : rows) {
        // Without this the previous row's readings would still be there and the check for no
        // report before the start would fail.
        commands::ResetServerService();
        log.clear();
        fake.readings.assign(row.readings.begin(), row.readings.end());
        fake.pipes = row.pipes;
        EXPECT_FALSE(commands::ServerServiceReport()) << row.name;
        commands::RecordServerServiceStart();
        // Between the two readings there is already a report. It has no end and says the
        // collection did not end normally, which is what remains if the run breaks off here.
        auto mid = commands::ServerServiceReport();
        ASSERT_TRUE(mid);
        EXPECT_NE(mid->find("\"end\": null"), std::string::npos) << row.name << *mid;
        EXPECT_NE(mid->find("the collection did not end normally (no reading at the end)"), std::string::npos);
        commands::RecordServerServiceEnd();
        auto report = *commands::ServerServiceReport();
        EXPECT_NE(report.find(std::string("\"changed\": ") + (row.changed ? "true" : "false")), std::string::npos)
            << row.name << report;
        EXPECT_NE(report.find("\"note\": \"" + row.note_start), std::string::npos) << row.name << report;
        // log was emptied for this row, but it also holds the start's line; the pieces name the
        // end or the verdict to tell them apart.
        EXPECT_NE(log.find(row.end_line), std::string::npos) << row.name << log;
    }
}

// Reads the service directly, with no start or end recorded. The one refused reading serves all
// the calls, so only the pipe listing differs between them.
TEST_F(ServerServiceTest, ThePipeDecidesWhenTheManagerCannot) {
    fake.readings = {fail(Error("OpenSCManager: Access is denied.").with_win32(5))};
    // The table above has the name as SRVSVC and gets the same answer, so case does not matter.
    fake.pipes = std::vector<std::string>{"InitShutdown", "srvsvc"};
    auto s = commands::ReadServerService();
    EXPECT_EQ(s.state, "running");
    EXPECT_EQ(s.decided_by, "srvsvc_pipe");
    EXPECT_EQ(commands::StateText(s),
              "running (by the srvsvc pipe; the SCM state is not readable): OpenSCManager: Access is denied.");
    // A listing that works but lacks the pipe is taken as proof that the service is stopped. Only
    // a listing that fails leaves the state unknown.
    fake.pipes = std::vector<std::string>{"InitShutdown"};
    EXPECT_EQ(commands::ReadServerService().state, "stopped");
    fake.pipes = fail(Error("FindFirstFile: error 66"));
    auto none = commands::ReadServerService();
    EXPECT_EQ(none.state, "unknown");
    EXPECT_EQ(none.decided_by, "none");
    // With both ways failed, both reasons are kept, the service manager's first.
    EXPECT_EQ(none.error, "OpenSCManager: Access is denied.; srvsvc pipe: FindFirstFile: error 66");
}

}  // namespace
}  // namespace qn::testing
