/*
 * Exercises cutting a running collection short: a run is armed, a store is attached to its record,
 * and cutShort or cutOffBounded then takes the archive away from whoever was filling or closing
 * it. One test drives collectRun in its own thread with a fake console, a blocking collector and a
 * hanging report; the others move the record through its steps by hand. The tests turn on who gets
 * the archive first: a close that has passed finishReports keeps it, otherwise the cut does.
 * Interrupt state and the exit hook outlive a test, so the one that uses them resets them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

#include "run/archive.h"
#include "run/cut.h"
#include "run/driver.h"
#include "run/interrupts.h"
#include "run/log.h"
#include "run/panics.h"
#include "sys/fake/fake_host.h"
#include "test_support.h"

namespace qn::run {
namespace {

using artifacts::ArtifactDefinition;
using artifacts::Source;

using testing::BlockingCollector;
using testing::CapturedLog;
using testing::SharedStore;

// The entry that SharedStore is given as still being written when the cut arrives.
const RunStore::Unfinished kOpenAtCut{"files/h/C/big.bin", 4096, true, ""};

ArtifactDefinition def(const std::string& name) { return testing::oneSourceDefinition(name); }


// Only armRun is called here, never armStore, so the cut finds a run but no store and must report
// noStore. The last line then warns about a file that may exist in part.
TEST(Cut, BeforeTheArchiveExistsThereIsNothingToCut) {
    CapturedLog cap;
    run::Run run{"h_2024", "D:\\out\\h_2024.zip", "D:\\out\\h_2024.log"};
    armRun(run);
    CutResult r = cutShort("received interrupt again");
    EXPECT_TRUE(r.noStore);
    EXPECT_EQ(lastLine(&run, ok(), r),
              "quarrion: stopped before the archive was ready: no complete archive was written (D:\\out\\h_2024.zip, "
              "if it exists, is incomplete)");
}

// The first Ctrl-C asks the collection to stop, which it can't do while blocked inside B. The
// second makes the cut write the summaries, close the store and end with 130, all while the driver
// thread is still stuck.
TEST(Cut, SecondCtrlCCutsAStuckCollectionShortAndEndsWith130) {
    // The 200ms set here comes back in the expected texts below.
    ShortLimits sl{std::chrono::milliseconds(200)};
    CapturedLog cap;
    resetInterrupt();
    sys::fake::FakeHost host;
    sys::fake::ScopedHost scoped_host(&host);
    sys::fake::FakeConsole console;
    sys::fake::ScopedConsole scoped_console(&console);
    std::atomic<int> exit_status{-1};
    // Records the status in place of ending the process, so the test can go on and look at the
    // archive. The initial -1 means no exit has been asked for yet.
    setExitHook([&](int s) { exit_status = s; });

    auto store = std::make_shared<SharedStore>(kOpenAtCut);
    // Only observes the collector: the hook below hands ownership to the driver, and this pointer
    // is used while the driver is still blocked in it.
    BlockingCollector* collector = nullptr;
    std::atomic<bool> report_hangs{true};
    Hooks hooks = default_hooks();
    hooks.open_log = [](const std::string&) {};
    // Hands out the test's own store whatever the arguments, so its contents can be read after the
    // run. The close function holds its own reference to it.
    hooks.create_store = [&](const std::string&, const artifacts::Configuration&,
                             const std::vector<ArtifactDefinition>&) -> Result<CreatedStore> {
        return CreatedStore{store, [s = store] { return s->Close(); }};
    };
    hooks.new_collector = [&](RunStore&, const std::shared_ptr<SizeTracker>&, const std::string&,
                              const std::vector<ArtifactDefinition>&) -> Result<std::unique_ptr<SourceCollector>> {
        auto c = std::make_unique<BlockingCollector>();
        collector = c.get();
        return std::unique_ptr<SourceCollector>(std::move(c));
    };
    // Order matters: the first report answers, the second hangs, and the third would answer at
    // once but stands behind the hanging one. That is why cim.json and drives.json are both
    // expected as not written, and server_service.json is.
    hooks.state_reports = {
        {"summary/server_service.json", [] { return std::optional<std::string>("{}"); }},
        {"summary/cim.json",
         [&] {
             while (report_hangs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
             return std::optional<std::string>("{}");
         }},
        {"summary/drives.json", [] { return std::optional<std::string>("[]"); }},
    };
    artifacts::Configuration config = builtin_configuration();
    config.Artifacts = {"A", "B", "C"};

    Outcome outcome;
    std::thread driver([&] { outcome = collectRun(config, {def("A"), def("B"), def("C")}, {}, hooks); });
    // Wait until the collection is stuck inside B.
    ASSERT_TRUE(testing::waitStuckInB(collector));
    // The handler has to be installed by the time B runs, since the next line calls it.
    ASSERT_TRUE(console.interrupt);
    console.interrupt();
    // Waits up to about 5 seconds for the first interrupt to register, so that the next one counts
    // as the second and not as part of the first.
    for (int i = 0; i < 1000 && !interruptRequested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    console.interrupt();
    for (int i = 0; i < 2000 && exit_status < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(exit_status.load(), 130);

    // The stuck call returns at last; the collection finds the archive taken.
    {
        // Setting the flag under the mutex keeps a waiter from missing the wake-up between its
        // check and its sleep.
        std::lock_guard l(collector->mu);
        collector->released = true;
        collector->cv.notify_all();
    }
    // The driver thread writes outcome without a lock; joining first makes it readable here.
    driver.join();
    // Lets the report's polling loop end.
    report_hangs = false;
    ASSERT_FALSE(outcome.status);
    // The collection itself must also fail, with the cut as its reason, and not report success for
    // an archive it no longer owns.
    EXPECT_TRUE(outcome.status.error().is(errCutShort()));

    std::string inc = store->content("summary/incomplete.json");
    EXPECT_NE(inc.find("\"cut_short\": true"), std::string::npos) << inc;
    EXPECT_NE(inc.find("\"cut_after\": \"received interrupt again\""), std::string::npos);
    EXPECT_NE(inc.find("\"stop\": \"SIGINT (interrupt)\""), std::string::npos);
    EXPECT_NE(inc.find("\"artifact\": \"B\""), std::string::npos);
    EXPECT_NE(inc.find("\"kept\": true"), std::string::npos);
    EXPECT_NE(inc.find("\"summaries_not_written\": [\n    \"summary/cim.json (the collector's state did not answer "
                       "within 200ms)\",\n    \"summary/drives.json (the collector's state did not answer within "
                       "200ms)\"\n  ]"),
              std::string::npos)
        << inc;
    EXPECT_EQ(store->content("summary/server_service.json"), "{}");
    EXPECT_NE(store->content("summary/sizes.json"), "");
    EXPECT_TRUE(store->closed());

    std::string err = cap.err();
    EXPECT_NE(err.find("quarrion: the archive is complete for what was collected: "), std::string::npos) << err;
    EXPECT_NE(err.find("the collection was cut short by SIGINT (interrupt), see summary/incomplete.json; the "
                       "collection's thread did not return (B): if this process does not end, it is waiting for that "
                       "call"),
              std::string::npos);
    // Exactly one last line: the driver says none after a cut.
    EXPECT_EQ(err.find("quarrion: ", err.find("quarrion: ") + 1), std::string::npos) << err;
    // The hook refers to the local exit_status, so it must be gone before the test returns.
    setExitHook(nullptr);
    resetInterrupt();
}

// The second call must neither cut again nor mistake the first cut for a normal close: it returns
// the same entries and path, with closedBefore still false.
TEST(Cut, TwoCutsInARowShareOneResult) {
    ShortLimits sl{std::chrono::milliseconds(200)};
    CapturedLog cap;
    run::Run run{"h", "h.zip", "h.log"};
    auto rec = armRun(run);
    auto store = std::make_shared<SharedStore>(kOpenAtCut);
    rec->armStore(store, [s = store] { return s->Close(); }, nullptr);
    CutResult first = cutShort("received interrupt again");
    CutResult second = cutShort("received interrupt again");
    EXPECT_FALSE(first.noStore);
    EXPECT_FALSE(first.closedBefore);
    EXPECT_EQ(first.entries, second.entries);
    EXPECT_EQ(second.where, first.where);
    EXPECT_FALSE(second.closedBefore);
}

// Once finishReports has succeeded the cut can no longer take the archive, so it waits for
// endClose and reports closedBefore.
TEST(Cut, AfterTheReportPointTheCloseFinishesAndTheCutSaysClosedBefore) {
    ShortLimits sl{std::chrono::milliseconds(200)};
    run::Run run{"h", "h.zip", "h.log"};
    auto rec = armRun(run);
    auto store = std::make_shared<SharedStore>(kOpenAtCut);
    rec->armStore(store, [s = store] { return s->Close(); }, nullptr);
    ASSERT_TRUE(rec->beginClose());
    ASSERT_TRUE(rec->finishReports());
    // The 50ms pause gives cutShort time to arrive while the close is still under way, well within
    // the 200ms limit.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rec->endClose();
    });
    CutResult r = cutShort("received interrupt again");
    closer.join();
    EXPECT_TRUE(r.closedBefore);
    EXPECT_EQ(lastLine(&run, ok(), r), "quarrion: the collection closed the archive itself before it could be cut "
                                       "short: h.zip");
}

// Counterpart of the test above: beginClose alone does not protect a close. The cut takes the
// archive and writes incomplete.json, and the late finishReports is refused.
TEST(Cut, ACloseStuckBeforeItsReportPointIsOvertaken) {
    ShortLimits sl{std::chrono::milliseconds(200)};
    CapturedLog cap;
    run::Run run{"h", "h.zip", "h.log"};
    auto rec = armRun(run);
    auto store = std::make_shared<SharedStore>(kOpenAtCut);
    rec->armStore(store, [s = store] { return s->Close(); }, nullptr);
    ASSERT_TRUE(rec->beginClose());  // and never reaches finishReports
    CutResult r = cutShort("received interrupt again");
    EXPECT_FALSE(r.closedBefore);
    EXPECT_FALSE(rec->finishReports());  // the close then finds the archive taken
    EXPECT_NE(store->content("summary/incomplete.json"), "");
}

TEST(Cut, ACutThatHangsIsAbandonedAfterItsLimit) {
    ShortLimits sl{std::chrono::milliseconds(200)};
    limits().cutOffWait = std::chrono::milliseconds(200);
    CapturedLog cap;
    // The archive's file does not answer: cutting the store never returns.
    struct HangingStore final : RunStore {
        // Shared, so the test keeps its own handle on the flag and can end the loop in Cut after
        // the cut has been given up.
        std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
        Status write_log(std::string_view) override { return ok(); }
        Status InsertStruct(std::string_view, std::string_view, const std::string&) override { return ok(); }
        Status StoreText(std::string_view, std::string_view) override { return ok(); }
        Status Close() override { return ok(); }
        std::int64_t Entries() override { return 0; }
        std::string EntryCounts() override { return ""; }
        // Blocks until released; the other overrides just succeed, so this is the one call that
        // can use up the limit.
        CutOutcome Cut() override {
            while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return {};
        }
    };
    run::Run run{"h", "E:\\h.zip", "E:\\h.log"};
    auto rec = armRun(run);
    auto store = std::make_shared<HangingStore>();
    auto release = store->release;
    rec->armStore(store, [] { return ok(); }, nullptr);
    // Makes the callback return true exactly once: 1 > 0 on the first poll, then 0 > 0 and below.
    // That stands for a single further Ctrl-C during the cut.
    int extra = 1;
    CutResult r = cutOffBounded("received interrupt again", [&] { return extra-- > 0; });
    EXPECT_TRUE(r.gaveUp);
    EXPECT_EQ(lastLine(&run, ok(), r),
              "quarrion: THE ARCHIVE COULD NOT BE CLOSED within 200ms (its own file did not answer): E:\\h.zip is "
              "incomplete");
    std::string err = cap.err();
    EXPECT_NE(err.find("the archive could not be closed within 200ms (its own file does not answer): exiting (it is "
                       "incomplete)"),
              std::string::npos);
    // A further Ctrl-C during the cut only adds its line.
    EXPECT_NE(err.find("received interrupt while the archive is being closed: closing it goes on (at most 200ms; "
                       "SIGKILL ends the process at once, and the archive is then incomplete)"),
              std::string::npos)
        << err;
    *release = true;  // let the abandoned cut thread end before the test's objects go
    // The loop in Cut checks the flag every 5ms, so 50ms leaves it several rounds to notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace qn::run
