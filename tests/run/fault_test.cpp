/*
 * Follows a hardware fault through the run: how it is worded, how it is recorded in the archive
 * and the log, and how it ends the process. Most tests build a sys::Fault by hand and hand it to
 * collectionFaulted, while a hook catches the exit status so that the test goes on. One does so
 * while a collection is stuck inside an artifact on another thread, another with no archive open.
 * On Windows, death tests raise real faults in a child process. Interrupt and panic state outlives
 * a single call, so the tests reset it around their use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "run/archive.h"
#include "run/cut.h"
#include "run/driver.h"
#include "run/fault.h"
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

ArtifactDefinition def(const std::string& name) { return testing::oneSourceDefinition(name); }


// The process's end, as the fault handler asks for it.
struct ExitSeen {
    // Stays at -1 until an exit is asked for. It is atomic because the hook may run on a different
    // thread from the one that reads it.
    std::atomic<int> status{-1};
    ExitSeen() {
        setExitHook([this](int s) { status = s; });
    }
    // The hook captured this object, so it has to be taken out before the object goes.
    ~ExitSeen() { setExitHook(nullptr); }
};

// A write to address 0, shared by the tests. The first stack frame is the faulting position
// itself, so the stack text starts with the same module and offset that the fault's text names.
sys::Fault accessViolation() {
    sys::Fault f;
    f.code = 0xC0000005;
    // Address, module and offset into the module: 0x140001234 lies 0x1234 past a base of
    // 0x140000000. With a module name present the texts print name and offset, not the address.
    f.at = {0x140001234, "quarrion.exe", 0x1234};
    f.has_access = true;
    f.access = 1;
    f.target = 0;
    f.stack = {f.at, {0x140005678, "quarrion.exe", 0x5678}, {0x7ffb00001000, "KERNEL32.DLL", 0x1000}};
    return f;
}

// text is what faultText must give and value what faultValue must give: the same words, followed
// by the accessed address in brackets when the fault carries one.
struct TextCase {
    const char* name;
    sys::Fault fault;
    const char* text;
    const char* value;
};

TEST(Fault, TextsNameTheFaultItsCodeAndWhereItHappened) {
    sys::Fault overflow;
    overflow.code = 0xC00000FD;
    overflow.at = {0x401a2b, "quarrion.exe", 0x1a2b};
    sys::Fault read_outside;
    read_outside.code = 0xC0000005;
    // With an empty module name there is nothing to count an offset from, so the text falls back
    // to the absolute address.
    read_outside.at = {0x7ff6abcd0010, "", 0};
    read_outside.has_access = true;
    read_outside.access = 0;
    read_outside.target = 0xdeadbeef;
    sys::Fault in_dll;
    in_dll.code = 0xC000001D;
    in_dll.at = {0x7ffb12345678, "ntdll.dll", 0x45678};
    sys::Fault unnamed;
    // A code that has no wording of its own is called just "exception", and the number still
    // identifies it.
    unnamed.code = 0xE0434352;
    unnamed.at = {0x140000010, "quarrion.exe", 0x10};
    sys::Fault execute;
    execute.code = 0xC0000005;
    execute.at = {0x10, "", 0};
    execute.has_access = true;
    // The cases cover 0 for reading, 1 for writing and 8 for executing. Here the target equals the
    // faulting address, because fetching the instruction there is what failed.
    execute.access = 8;
    execute.target = 0x10;

    const TextCase cases[] = {
        {"write", accessViolation(), "access violation (0xC0000005) at quarrion.exe+0x1234",
         "access violation (0xC0000005) at quarrion.exe+0x1234 (writing address 0x0)"},
        {"overflow", overflow, "stack overflow (0xC00000FD) at quarrion.exe+0x1a2b",
         "stack overflow (0xC00000FD) at quarrion.exe+0x1a2b"},
        {"no module", read_outside, "access violation (0xC0000005) at 0x7ff6abcd0010",
         "access violation (0xC0000005) at 0x7ff6abcd0010 (reading address 0xdeadbeef)"},
        {"in a dll", in_dll, "illegal instruction (0xC000001D) at ntdll.dll+0x45678",
         "illegal instruction (0xC000001D) at ntdll.dll+0x45678"},
        {"unnamed code", unnamed, "exception (0xE0434352) at quarrion.exe+0x10",
         "exception (0xE0434352) at quarrion.exe+0x10"},
        {"execute", execute, "access violation (0xC0000005) at 0x10",
         "access violation (0xC0000005) at 0x10 (executing address 0x10)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(faultText(c.fault), c.text);
        EXPECT_EQ(faultValue(c.fault), c.value);
    }
    // One frame a line, indented by two spaces, and the last frame ends in a line feed too.
    EXPECT_EQ(faultStack(accessViolation()), "  quarrion.exe+0x1234\n  quarrion.exe+0x5678\n  KERNEL32.DLL+0x1000\n");
}

// Three threads take part: the driver runs the collection and blocks inside B, the handler reports
// the fault, and this one checks. The exit and the clean-up are checked while B is still blocked,
// which proves that the cut does not need the faulted thread to come back.
TEST(Fault, AFaultInADefinitionCutsTheArchiveShortRecordsItAndEndsWithStatus1) {
    ShortLimits sl{std::chrono::milliseconds(100)};
    CapturedLog cap;
    resetInterrupt();
    sys::fake::FakeHost host;
    sys::fake::ScopedHost scoped_host(&host);
    sys::fake::FakeConsole console;
    sys::fake::ScopedConsole scoped_console(&console);
    ExitSeen exit_seen;

    auto store = std::make_shared<SharedStore>();
    // A panics in A (recovered); B stands for the thread that faulted: it never returns.
    BlockingCollector* collector = nullptr;
    // Shared between the test and the hook, so the flag lives as long as either of them may touch
    // it.
    auto console_restored = std::make_shared<std::atomic<bool>>(false);
    Hooks hooks = default_hooks();
    hooks.open_log = [](const std::string&) {};
    hooks.console_restore = [console_restored] { *console_restored = true; };
    hooks.create_store = [&](const std::string&, const artifacts::Configuration&,
                             const std::vector<ArtifactDefinition>&) -> Result<CreatedStore> {
        // The closing function holds its own reference to the store, and the test keeps another,
        // so the entries can still be read after the run has closed it.
        return CreatedStore{store, [s = store] { return s->Close(); }};
    };
    hooks.new_collector = [&](RunStore&, const std::shared_ptr<SizeTracker>&, const std::string&,
                              const std::vector<ArtifactDefinition>&) -> Result<std::unique_ptr<SourceCollector>> {
        auto c = std::make_unique<BlockingCollector>();
        c->panic_in_a = true;
        // Ownership moves to the run on return, so a plain pointer is kept for the test. It may be
        // used while B is blocked, but not after B is let go, when the run is free to destroy the
        // collector.
        collector = c.get();
        return std::unique_ptr<SourceCollector>(std::move(c));
    };
    hooks.state_reports = {{"summary/drives.json", [] { return std::optional<std::string>("[]"); }}};
    artifacts::Configuration config = builtin_configuration();
    // Three artifacts with the block in the second: that is where "B (2 of 3)" in the expected
    // reason comes from.
    config.Artifacts = {"A", "B", "C"};

    Outcome outcome;
    // The driver thread writes outcome, so it must not be read before driver.join().
    std::thread driver([&] { outcome = collectRun(config, {def("A"), def("B"), def("C")}, {}, hooks); });
    ASSERT_TRUE(testing::waitStuckInB(collector));
    // Counted once B is stuck, so that the comparison below sees a removal made by the cut and not
    // one made while the run was starting.
    std::size_t temp_dirs_removed = host.removed.size();

    // What the handler thread does once the collection's thread faulted inside B.
    std::thread handler([] { collectionFaulted(accessViolation()); });
    handler.join();
    EXPECT_EQ(exit_seen.status.load(), kFaultExitStatus);
    // The forced-exit clean-up ran: the temporary directory is removed, the console restored.
    EXPECT_GT(host.removed.size(), temp_dirs_removed);
    EXPECT_TRUE(*console_restored);

    {
        // B is released after the checks on the cut, since an earlier return would let the
        // collection move on by itself. Notifying with the lock held keeps B from going on, and
        // the collector from being destroyed, before notify_all has finished with it.
        std::lock_guard l(collector->mu);
        collector->released = true;
        collector->cv.notify_all();
    }
    driver.join();
    // The late return must not turn the run into a success: the cut has already closed the
    // archive, so collectRun reports errCutShort.
    ASSERT_FALSE(outcome.status);
    EXPECT_TRUE(outcome.status.error().is(errCutShort()));
    EXPECT_TRUE(store->closed());

    std::string inc = store->content("summary/incomplete.json");
    // The two "ended" values belong to two records: the recovered panic ended its artifact, the
    // fault ended the collection. Each fragment is searched for by itself, so their order is not
    // checked.
    const char* want[] = {
        "\"cut_short\": true",
        "\"reason\": \"the collection was cut short: a hardware fault (access violation (0xC0000005) at "
        "quarrion.exe+0x1234) ended it (panics); it was collecting B (2 of 3); before it, the collection recovered "
        "from 1 critical error(s) (panics, issue #209); the archive is closed with what was collected\"",
        "\"stop\": \"a hardware fault (access violation (0xC0000005) at quarrion.exe+0x1234)\"",
        "\"stop_time\": \"1970-01-01T00:00:00Z\"",
        "\"cut_after\": \"the thread that faulted cannot go on, so the collection cannot close the archive\"",
        "\"artifact\": \"B\"",
        "\"ended\": \"the artifact\"",
        "\"ended\": \"the collection\"",
        "\"value\": \"access violation (0xC0000005) at quarrion.exe+0x1234 (writing address 0x0)\"",
    };
    for (const char* w : want) EXPECT_NE(inc.find(w), std::string::npos) << w << "\n" << inc;
    EXPECT_EQ(store->content("summary/drives.json"), "[]");
    EXPECT_NE(store->content("summary/sizes.json"), "");

    std::string log = cap.err() + cap.out();
    EXPECT_NE(log.find("A critical error occurred (a panic, issue #209): access violation (0xC0000005) at "
                       "quarrion.exe+0x1234 (writing address 0x0); it ended the collection early"),
              std::string::npos)
        << log;
    // The frames logged are those carried by the fault, not those of the handler thread that
    // reports it.
    EXPECT_NE(log.find("  quarrion.exe+0x5678\n  KERNEL32.DLL+0x1000\n"), std::string::npos) << log;

    // One last line, the cut's, naming the fault.
    std::string err = cap.err();
    auto first = err.find("quarrion: ");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("quarrion: ", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find("quarrion: the archive is complete for what was collected: "), std::string::npos) << err;
    // The faulted thread is not waiting for a call: the line must not say it might be.
    EXPECT_NE(err.find("; the collection's thread faulted ("), std::string::npos) << err;
    EXPECT_EQ(err.find("it is waiting for that call"), std::string::npos) << err;
    EXPECT_NE(err.find("the collection was cut short by a hardware fault (access violation (0xC0000005) at "
                       "quarrion.exe+0x1234), see summary/incomplete.json"),
              std::string::npos)
        << err;
    resetInterrupt();
}

// arrange puts the run into the state the fault will meet and returns its record, which the test
// holds until its checks are done. A null line means that the fault handler must print no closing
// line of its own.
struct EndingCase {
    const char* name;
    std::function<std::shared_ptr<ArchiveRecord>()> arrange;
    const char* line;
};

TEST(Fault, WithoutAnOpenArchiveTheFaultStillEndsTheProcessWithStatus1AndALastLine) {
    ShortLimits sl{std::chrono::milliseconds(100)};
    // These two waits add up to the 60ms named in the last case's message: 50 for the cut-off and
    // 10 for the closing.
    limits().cutOffWait = std::chrono::milliseconds(50);
    limits().closeGrace = std::chrono::milliseconds(10);
    const run::Run run{"h_2024", "D:\\out\\h_2024.zip", "D:\\out\\h_2024.log"};
    const EndingCase cases[] = {
        {"before the archive exists", [&] { return armRun(run); },
         "quarrion: stopped before the archive was ready: no complete archive was written (D:\\out\\h_2024.zip, if "
         "it exists, is incomplete)"},
        {"after the collection closed it and took the process's end",
         [&] {
             auto rec = armRun(run);
             // The first claim succeeds, so the fault arrives to find the process's end already
             // taken. The name given is the sole difference from the next case, and it decides
             // which message appears.
             EXPECT_TRUE(rec->claimExit("the collection"));
             return rec;
         },
         "quarrion: a hardware fault (access violation (0xC0000005) at quarrion.exe+0x1234) came after the archive "
         "was closed: the run ends with an error"},
        {"while an interrupt's cut ends the process",
         [&] {
             auto rec = armRun(run);
             EXPECT_TRUE(rec->claimExit("the signal handler"));
             return rec;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog cap;
        // Without this the second and third cases would still hold the record of the case before.
        resetPanics();
        ExitSeen exit_seen;
        auto rec = c.arrange();
        collectionFaulted(accessViolation());
        // The status is asked for in the interrupt case as well: no signal handler is running here
        // to end the process, so the fault handler has to do it.
        EXPECT_EQ(exit_seen.status.load(), kFaultExitStatus);
        auto p = panicErr();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->record.ended, "the collection");
        std::string err = cap.err();
        if (c.line) {
            EXPECT_NE(err.find(std::string(c.line) + "\n"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err.find("quarrion: "), std::string::npos) << err;  // the interrupt's cut says it
            EXPECT_NE(cap.out().find("a hardware fault (access violation (0xC0000005) at quarrion.exe+0x1234) came "
                                     "while the archive was being cut short: that cut ends the process (at the "
                                     "latest in 60ms)"),
                      std::string::npos)
                << cap.out();
        }
    }
    resetPanics();
}

#ifdef _WIN32
// The real handling on Windows, in a child process of the test (a death test): a fault
// in any thread reaches the handler thread with its module, offset and frames; a handler
// that never ends the process is outlived by the faulting thread, which ends it itself.
volatile std::uintptr_t g_nowhere = 0;

// Reading the address from a volatile keeps the compiler from seeing a null write and dropping it.
// Staying out of line gives the fault a function frame of its own.
[[gnu::noinline]] void writeNowhere() { *reinterpret_cast<volatile int*>(g_nowhere) = 7; }

sys::FaultWatch printingWatch() {
    sys::FaultWatch w;
    w.on_fault = [](const sys::Fault& f) {
        std::fprintf(stderr, "handled: %s; frames %d; top %s\n", faultValue(f).c_str(),
                     static_cast<int>(f.stack.size()), faultStack(f).substr(0, faultStack(f).find('\n')).c_str());
        // _Exit need not flush the streams, and the parent process matches this text.
        std::fflush(stderr);
        std::_Exit(3);
    };
    // Far longer than the handler needs, so that giving up cannot win the race; the test of a
    // stuck handler shortens it.
    w.give_up = std::chrono::seconds(60);
    // Differs from the handler's 3, so the exit code tells which side ended the process.
    w.status = 4;
    return w;
}

// The fault is raised on a new thread, started after the watch was set from another one, to show
// that the watch is not tied to its caller. The offsets are matched loosely because they change
// with each build.
TEST(FaultDeathTest, AnAccessViolationInAnyThreadReachesTheHandlerThread) {
    EXPECT_EXIT(
        {
            (void)sys::watch_faults(printingWatch());
            std::thread(writeNowhere).join();
        },
        ::testing::ExitedWithCode(3),
        "handled: access violation \\(0xC0000005\\) at qn_run_tests.exe\\+0x\\w+ \\(writing address 0x0\\); frames "
        "\\d+; top   qn_run_tests.exe\\+0x");
}

// The handler sleeps for ever, so after 100 ms the faulting thread must print last_words itself
// and leave with status 4.
TEST(FaultDeathTest, AHandlerThatNeverEndsTheProcessIsOutlived) {
    EXPECT_EXIT(
        {
            sys::FaultWatch w = printingWatch();
            w.on_fault = [](const sys::Fault&) {
                for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
            };
            w.give_up = std::chrono::milliseconds(100);
            w.last_words = "quarrion: gave up on the handler\n";
            (void)sys::watch_faults(std::move(w));
            writeNowhere();
        },
        ::testing::ExitedWithCode(4), "quarrion: gave up on the handler");
}
#endif

}  // namespace
}  // namespace qn::run
