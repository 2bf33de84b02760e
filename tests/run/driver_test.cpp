/*
 * Runs collectRun from its first step to its last line against a fake host, fake services, an
 * in-memory store and a scripted collector, then checks what the run leaves behind. Fixture swaps
 * these in through the hooks; a test changes the fixture's config, hooks or store, calls run(),
 * and reads the outcome, the collected sources, the store's entries and the captured console.
 * Failures are injected where a hook, a source or a close is called: a throw, a stopped archive, a
 * full disk, an interrupt. The interrupt flag is shared by the whole process, so the fixture
 * clears it at both ends. The last test checks sourceDescription by itself.
 */
#include <algorithm>
#include <unistd.h>
#include <fstream>
#include <filesystem>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include <thread>

#include "run/driver.h"
#include "run/log.h"
#include "run/archive.h"
#include "test_support.h"
#include "run/interrupts.h"
#include "run/panics.h"
#include "run/progress.h"
#include "run/version.h"
#include "sys/fake/fake_host.h"
#include "sys/fake/fake_services.h"

namespace qn::run {
namespace {

using artifacts::ArtifactDefinition;
using artifacts::Source;

using testing::CapturedLog;
using testing::MemoryRunStore;

// Collects by calling a test's function for each source.
const int kWalkBrokeLine = __LINE__ + 7;  // where the collection's critical error is thrown
class ScriptedCollector final : public SourceCollector {
public:
    std::function<void(const std::string&, const Source&)> on_collect;
    bool throw_between_definitions = false;
    void Collect(const std::string& def, const Source& s) override { on_collect(def, s); }
    bool Interrupted() override {
        if (throw_between_definitions) throw std::logic_error("walk broke");
        // kWalkBrokeLine counts down to the throw above, and a test compares it with the place
        // named in the error text. A line added or removed between the constant and the throw
        // makes that test fail until the offset is changed too.
        return interruptRequested();
    }
};

// Builds a definition whose sources each have one numbered path: def("A", 3) gives \A\0, \A\1 and
// \A\2. Tests compare these strings, and the fixture's collector reads Paths[0], so a source needs
// at least one path.
ArtifactDefinition def(const std::string& name, int sources) {
    ArtifactDefinition d;
    d.Name = name;
    for (int i = 0; i < sources; ++i) {
        Source s;
        s.Parent = name;
        s.Type = "FILE";
        s.Attributes.Paths = {"\\" + name + "\\" + std::to_string(i)};
        d.Sources.push_back(s);
    }
    return d;
}

// The fixture selects just the group "All", which the run expands to A, B and C. That makes three
// definitions with five sources; the group itself isn't counted, so progress ends at 3/3.
std::vector<ArtifactDefinition> three() {
    ArtifactDefinition group;
    group.Name = "All";
    Source g;
    g.Type = "ARTIFACT_GROUP";
    g.Attributes.Names = {"A", "B", "C"};
    group.Sources = {g};
    return {group, def("A", 3), def("B", 1), def("C", 1)};
}

// Member order matters: host and services come before the scoped objects that take their
// addresses, so they are built first and destroyed after them. The hooks capture this, so a
// fixture must stay where it was made.
struct Fixture {
    sys::fake::FakeHost host;
    sys::fake::ScopedHost scoped{&host};
    sys::fake::FakeServices services;  // the Server service: stopped, started on demand
    sys::fake::ScopedServices scoped_services{&services};
    // Shared with the run, so a test can still read the entries and the log after the archive is
    // closed.
    std::shared_ptr<MemoryRunStore> store = std::make_shared<MemoryRunStore>();
    bool store_created = false;
    // Not owned: it points into the collector handed to the run, is null until new_collector is
    // called, and may be used only while the run keeps that collector alive, as from inside
    // on_collect.
    ScriptedCollector* collector = nullptr;
    std::vector<std::string> collected;  // "definition:path"
    std::function<void(const std::string&, const Source&)> on_collect;
    // The constructor replaces three hooks and leaves the others at their defaults, which is how
    // summary/server_service.json gets into the archive of a plain run.
    Hooks hooks = default_hooks();
    artifacts::Configuration config = builtin_configuration();

    Fixture() {
        // An interrupt left set would make the scripted collector report a stop at its first
        // check.
        resetInterrupt();
        config.Artifacts = {"All"};
        hooks.open_log = [](const std::string&) {};
        // Stands in for the real archive and writes the two configuration entries itself, so they
        // come first in names(). A test that puts in its own create_store gets neither of them,
        // and store_created stays false.
        hooks.create_store = [this](const std::string&, const artifacts::Configuration&,
                                    const std::vector<ArtifactDefinition>&) -> Result<CreatedStore> {
            store_created = true;
            (void)store->StoreText("artifacts/_config/definitions.json", "[]");
            (void)store->StoreText("artifacts/_config/artifacts.json", "[]");
            // The close function holds its own reference to the store and doesn't reach it through
            // the fixture.
            auto s = store;
            return CreatedStore{s, [s] { return s->Close(); }};
        };
        hooks.new_collector = [this](RunStore&, const std::shared_ptr<SizeTracker>&, const std::string&,
                                     const std::vector<ArtifactDefinition>&)
            -> Result<std::unique_ptr<SourceCollector>> {
            auto c = std::make_unique<ScriptedCollector>();
            // The path is noted before the test's function runs, so a source whose function throws
            // still appears in collected.
            c->on_collect = [this](const std::string& d, const Source& s) {
                collected.push_back(d + ":" + s.Attributes.Paths[0]);
                if (on_collect) on_collect(d, s);
            };
            // The pointer has to be taken before the move on the next line, which leaves c empty.
            collector = c.get();
            return std::unique_ptr<SourceCollector>(std::move(c));
        };
    }
    ~Fixture() { resetInterrupt(); }

    // Call it after the test has changed config, hooks or store. The definitions are built anew
    // for the call, so runs share none of them.
    Outcome run() { return collectRun(config, three(), {}, hooks); }
};

TEST(Driver, SuccessfulRunWritesRecordsInOrderAndSaysDone) {
    Fixture f;
    CapturedLog cap;
    auto o = f.run();
    ASSERT_TRUE(o.status) << o.status.error().text();
    ASSERT_TRUE(o.run);
    // The group's members are collected in the order it names them, and a definition's sources in
    // their own order.
    EXPECT_EQ(f.collected, (std::vector<std::string>{"A:\\A\\0", "A:\\A\\1", "A:\\A\\2", "B:\\B\\0", "C:\\C\\0"}));
    // Eight entries: two from the create_store hook, then six summaries. The order is part of the
    // check, with sizes.json last, and the count returns in the "Archive entries: 8" line below.
    EXPECT_EQ(f.store->names(), (std::vector<std::string>{"artifacts/_config/definitions.json",
                                                        "artifacts/_config/artifacts.json",
                                                        "summary/collector_environment.txt",
                                                        "summary/collector_version.txt",
                                                        "summary/server_service.json",
                                                        "summary/truncations.json",
                                                        "summary/unreadable_dirs.json",
                                                        "summary/sizes.json"}));
    // With nothing truncated the entry is still written, as an empty list.
    EXPECT_EQ(f.store->content("summary/truncations.json"), "[]");
    const std::string server = f.store->content("summary/server_service.json");
    EXPECT_NE(server.find("\"start\": {\n    \"time\""), std::string::npos) << server;
    EXPECT_NE(server.find("\"note\": \"unchanged: stopped at the start and at the end of the collection\""),
              std::string::npos)
        << server;
    EXPECT_TRUE(f.store->closed());
    // The archive's log begins with the version line and ends before the close.
    EXPECT_EQ(f.store->log().find(versionLogLine()), f.store->log().find(": ") + 2);
    EXPECT_EQ(f.store->log().find("Collection done"), std::string::npos);
    // Said after the close: on the console (and in the log file), not in the archive.
    EXPECT_NE(cap.out().find("Collection done. Archive entries: 8 (counts)\n"), std::string::npos);
    EXPECT_NE(cap.out().find("Collecting C (3/3)\n"), std::string::npos);
    // The temporary directory is removed at the end.
    ASSERT_EQ(f.host.removed.size(), 1u);
    // Compares the last four characters, so the parent directory may be anything.
    EXPECT_EQ(f.host.removed[0].substr(f.host.removed[0].size() - 4), "\\kx1");
    EXPECT_EQ(cap.err().find("quarrion: "), std::string::npos);  // no last line for a good run
    // The progress state outlives the run and stays at its last phase.
    EXPECT_EQ(progressOf().phase, "closing");
}

TEST(Driver, EmptySelectionEndsBeforeAnyArchiveExists) {
    Fixture f;
    CapturedLog cap;
    // No definition in three() has this name, so the selection ends up empty.
    f.config.Artifacts = {"Missing"};
    auto o = f.run();
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().is(ErrNoSelection()));
    EXPECT_EQ(o.status.error().text(), "No artifacts selected in config");
    // The hook sets this flag itself, so false shows that no archive was asked for.
    EXPECT_FALSE(f.store_created);
    EXPECT_TRUE(cap.logged("Artifact Definition Missing not found"));
    EXPECT_NE(cap.out().find("No artifacts selected in config\n"), std::string::npos);
    EXPECT_EQ(f.host.removed.size(), 1u);  // the temporary directory still goes
}

TEST(Driver, MissingRightsEndWithErrNotAdmin) {
    Fixture f;
    CapturedLog cap;
    f.host.admin = false;
    auto o = f.run();
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().is(ErrNotAdmin()));
    EXPECT_EQ(o.status.error().text(), "administrator / root rights are required");
    EXPECT_NE(cap.out().find("Need to be windows admin\npermission denied\n"), std::string::npos) << cap.out();
    EXPECT_FALSE(f.store_created);

    // Made while f still exists and destroyed before it, so the two scoped hosts nest.
    Fixture user;
    user.host.admin = false;
    user.config.User = true;  // no rights demanded, no device opened
    EXPECT_TRUE(user.run().status);
    EXPECT_TRUE(user.host.probed.empty());
}

TEST(Driver, InterruptStopsBeforeTheNextDefinitionAndClosesNormally) {
    Fixture f;
    CapturedLog cap;
    // The request doesn't break off B's source; it sets a flag that the collector reports when the
    // run next asks Interrupted(). B has a single source, so that check comes before C.
    f.on_collect = [](const std::string& d, const Source&) {
        if (d == "B") requestInterrupt();
    };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().is(errInterrupted()));
    EXPECT_EQ(cap.out().find("Collecting C"), std::string::npos);
    EXPECT_TRUE(f.store->closed());
    EXPECT_EQ(cap.out().find("Collection done"), std::string::npos);
}

TEST(Driver, CtrlCStopsTheCollectionThroughTheConsoleHandler) {
    Fixture f;
    sys::fake::FakeConsole console;
    sys::fake::ScopedConsole scoped(&console);
    CapturedLog cap;
    // Clears the note that stopped() returns, so the check for SIGINT below can't pass on one left
    // by an earlier test.
    resetStopNote();
    f.on_collect = [&](const std::string& d, const Source&) {
        if (d != "B") return;
        // A failed ASSERT here leaves just this lambda, not the test; the run goes on and the
        // checks after it fail too.
        ASSERT_TRUE(console.interrupt) << "the run does not watch Ctrl-C";
        console.interrupt();
        // The handler thread sets the flag; wait for it (bounded) before going on.
        for (int i = 0; i < 500 && !interruptRequested(); ++i) {
            // At most 500 waits of 10 ms, about five seconds. If the flag is never set, the run
            // goes on to C and the checks below fail instead of the test hanging.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(o.status.error().is(errInterrupted()));
    EXPECT_NE(cap.out().find("received interrupt: stopping the running command and closing the archive\n"),
              std::string::npos);
    EXPECT_EQ(cap.out().find("Collecting C"), std::string::npos);
    EXPECT_EQ(stopped().what, "SIGINT (interrupt)");
    EXPECT_TRUE(f.store->closed());
}

// The log file tells what the run cost the machine, after the archive is closed (so not in
// the archive's log) and before the run's last line.
TEST(Driver, TheLogFileSaysThePeakMemoryAtTheEnd) {
    // Sizes are shown in MiB with one decimal: 52 KB is 52/1024 = 0.051 MB, so the first row is
    // 64.051 and rounds up to 64.1. The second row has no committed figure and that half of the
    // line is dropped; with no figures at all, no line is expected.
    const struct {
        std::optional<sys::Host::MemoryPeak> peak;
        std::string line;
    } rows[] = {
        {sys::Host::MemoryPeak{64 * MB + 52 * KB, 80 * MB}, "Peak memory of this run: working set 64.1 MiB, committed 80.0 MiB"},
        {sys::Host::MemoryPeak{3 * MB / 2, std::nullopt}, "Peak memory of this run: working set 1.5 MiB"},
        {std::nullopt, ""},
    };
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("qn-peak-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& row : rows) {
        Fixture f;
        f.host.peak = row.peak;
        const std::string path = (dir / "run.log").string();
        // The rows share one path, so the previous row's log goes first; otherwise its peak line
        // could be found in the row that expects none.
        std::filesystem::remove(path);
        f.hooks.open_log = [&](const std::string&) { logging::setup_logging(path); };
        CapturedLog cap;
        ASSERT_TRUE(f.run().status);
        // Closed before the file is read, so that the run's last lines are in it.
        logging::close_logging();
        std::ifstream in(path);
        std::vector<std::string> lines;
        // Drops what stands before the message, up to the first ": ". The min keeps the start
        // inside the line, since substr throws beyond it: on an empty line find gives npos, npos +
        // 2 wraps round to 1, and min brings it back to 0.
        for (std::string l; std::getline(in, l);) lines.push_back(l.substr(std::min(l.size(), l.find(": ") + 2)));
        auto done = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.starts_with("Collection done"); });
        auto at = std::find_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.starts_with("Peak memory"); });
        ASSERT_NE(done, lines.end());
        EXPECT_EQ(f.store->log().find("Peak memory"), std::string::npos);
        if (row.line.empty()) {
            EXPECT_EQ(at, lines.end());
            // at is the end iterator here and must not be read by the checks below.
            continue;
        }
        ASSERT_NE(at, lines.end()) << row.line;
        EXPECT_EQ(*at, row.line);
        EXPECT_GT(at, done);
        // A distance of 1 means the peak line is the last one, 2 that a single line follows it.
        EXPECT_LE(lines.end() - at, 2) << "more than the last line after it: " << lines.back();
    }
    std::filesystem::remove_all(dir);
}

TEST(Driver, CriticalErrorInADefinitionSkipsItsRestAndEndsTheRunWithIt) {
    Fixture f;
    CapturedLog cap;
    // Must name the line of the throw, two below, because the expected error text contains it. Put
    // nothing between this line and the throw without changing the offset.
    const int boom_line = __LINE__ + 2;
    f.on_collect = [](const std::string&, const Source& s) {
        if (s.Attributes.Paths[0] == "\\A\\0") throw std::runtime_error("boom");
    };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    ASSERT_NE(o.status.error().find<PanicError>(), nullptr);
    EXPECT_EQ(o.status.error().find<PanicError>()->record.value, "boom");
    // The text names this test's generated class and the lambda in it, so renaming the test
    // changes the expected string.
    EXPECT_EQ(o.status.error().text(),
              "a critical error (a panic: boom) ended the artifact early (artifact A, source 1 of 3: FILE \\A\\0, at "
              "qn::run::(anonymous namespace)::Driver_CriticalErrorInADefinitionSkipsItsRestAndEndsTheRunWithIt_Test::"
              "TestBody::{lambda} (driver_test.cpp:" +
                  std::to_string(boom_line) + ")); the collection went on with the rest");
    // The rest of A is skipped; B and C are still collected.
    EXPECT_EQ(f.collected, (std::vector<std::string>{"A:\\A\\0", "B:\\B\\0", "C:\\C\\0"}));
    auto list = panicList();
    ASSERT_TRUE(list);
    auto panics = list->first;
    ASSERT_EQ(panics.size(), 1u);
    // The record tells how far the error reached: "the artifact" here, as B and C were still
    // collected, but "the collection" in the next test, where the walk itself broke.
    EXPECT_EQ(panics[0].ended, "the artifact");
    EXPECT_EQ(panics[0].artifact, "A");
    EXPECT_EQ(panics[0].source, "1 of 3: FILE \\A\\0");
    EXPECT_TRUE(f.store->closed());
    std::string want = "quarrion: the collection ended with an error (" + o.status.error().text() + "), see the log: " +
                       o.run->StorePath + " may be incomplete\n";
    EXPECT_NE(cap.err().find(want), std::string::npos) << cap.err();
}

TEST(Driver, CriticalErrorOutsideADefinitionEndsTheCollectionAndCleanUpsRunInReverse) {
    Fixture f;
    std::vector<std::string> events;
    CapturedLog cap;
    // Observe the clean-ups: the store's close, the temporary directory's removal and
    // the last line, which were scheduled in the opposite order.
    struct Recording : sys::fake::FakeHost {
        // A local class can't use the variables of the function around it, so the list is passed
        // in as a pointer, which must be set before the run.
        std::vector<std::string>* events = nullptr;
        // Notes the event, then lets the fake do its usual work.
        Status remove_all(const std::string& p) override {
            events->push_back("remove temporary directory");
            return FakeHost::remove_all(p);
        }
    } host;
    host.events = &events;
    // Installed after the fixture's own host and destroyed before it, so the run sees this
    // recording host and the earlier one outlives it.
    sys::fake::ScopedHost scoped(&host);
    auto inner = f.store;
    // Wraps the store's close to record when it happens. The closure keeps its own reference to
    // the store but refers to events in this test's frame.
    f.hooks.create_store = [&](const std::string&, const artifacts::Configuration&,
                               const std::vector<ArtifactDefinition>&) -> Result<CreatedStore> {
        return CreatedStore{inner, [&, inner] {
                                events.push_back("close store");
                                return inner->Close();
                            }};
    };
    cap.on_err([&](std::string_view s) {
        if (s.find("quarrion: ") != std::string_view::npos) events.push_back("last line");
    });
    f.on_collect = [&](const std::string& d, const Source&) {
        // Set during A's first source, yet the throw comes after its third: the run doesn't ask
        // Interrupted() between the sources of one definition. The error still names source 3 of
        // 3, the last place the progress had reached.
        if (d == "A") f.collector->throw_between_definitions = true;
    };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    ASSERT_NE(o.status.error().find<PanicError>(), nullptr);
    EXPECT_EQ(o.status.error().text(),
              "a critical error (a panic: walk broke) ended the collection early (artifact A, source 3 of 3: FILE "
              "\\A\\2, at qn::run::(anonymous namespace)::ScriptedCollector::Interrupted (driver_test.cpp:" +
                  std::to_string(kWalkBrokeLine) + "))");
    auto panics = panicList()->first;
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].ended, "the collection");
    EXPECT_EQ(panics[0].phase, "collecting");
    EXPECT_EQ(f.collected.size(), 3u);  // A's three sources, then the walk broke
    EXPECT_EQ(events, (std::vector<std::string>{"close store", "remove temporary directory", "last line"}));
}

TEST(Driver, StoppedArchiveEndsTheWalkAndStillClosesWithTheStateReports) {
    Fixture f;
    CapturedLog cap;
    f.on_collect = [&](const std::string& d, const Source&) {
        // The store reports the stop from B's only source on, so C is the one definition that
        // isn't started, hence "1 of 3" below.
        if (d == "B") f.store->stopped = Error("archive file: disk full");
    };
    // Replaces the default reports. The one that returns an empty optional gets no entry, while
    // the other two keep their order, as the tail of the archive shows below.
    f.hooks.state_reports = {
        {"summary/server_service.json", [] { return std::optional<std::string>("{}"); }},
        {"summary/ntfs_volumes.json", [] { return std::optional<std::string>(); }},  // nothing to say
        {"summary/drives.json", [] { return std::optional<std::string>("[]"); }},
    };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().text(), "archive file: disk full");
    EXPECT_EQ(f.collected, (std::vector<std::string>{"A:\\A\\0", "A:\\A\\1", "A:\\A\\2", "B:\\B\\0"}));
    EXPECT_TRUE(f.store->closed());
    // Guards names.end() - 6, which would step before the beginning of a shorter list.
    ASSERT_GE(f.store->names().size(), 6u);
    auto names = f.store->names();
    std::vector<std::string> tail(names.end() - 6, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"summary/server_service.json", "summary/drives.json",
                                              "summary/incomplete.json", "summary/truncations.json",
                                              "summary/unreadable_dirs.json", "summary/sizes.json"}));
    // The archive-failure variant, with the place the walk noticed the stop.
    const std::string inc = f.store->content("summary/incomplete.json");
    EXPECT_NE(inc.find("\"stop\": \"the archive's own file failed\""), std::string::npos) << inc;
    EXPECT_NE(inc.find("\"reason\": \"archive file: disk full; the collection stopped at its next source"),
              std::string::npos) << inc;
    EXPECT_NE(cap.out().find("the collection stops: archive file: disk full; 1 of 3 definitions not started\n"),
              std::string::npos) << cap.out();
    // The last line: closed, and the incomplete record is in the archive.
    EXPECT_NE(cap.err().find("quarrion: the collection ended with an error (archive file: disk full), see the log: " +
                           o.run->StorePath +
                           " is incomplete - the entry being written was left out and nothing was collected after "
                           "it (summary/incomplete.json)\n"),
              std::string::npos) << cap.err();
}

TEST(Driver, CollectorThatCannotBeMadeLeavesAClosedArchive) {
    Fixture f;
    CapturedLog cap;
    // The archive already exists when this hook fails, so the run must still close it although
    // nothing was collected.
    f.hooks.new_collector = [](RunStore&, const std::shared_ptr<SizeTracker>&, const std::string&,
                               const std::vector<ArtifactDefinition>&)
        -> Result<std::unique_ptr<SourceCollector>> { return fail("no drives"); };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().text(), "Collector creation failed: no drives");
    EXPECT_TRUE(f.store->closed());  // by the clean-up, without summaries
    EXPECT_NE(cap.out().find("Collector creation failed: no drives\n"), std::string::npos);
}

// A disk that holds only `capacity` bytes of the archive.
class SmallDisk final : public zip::File {
public:
    // Keeps the bytes in memory. The capacity limits writes by their position, so bytes already
    // there can be rewritten even when the disk is full.
    explicit SmallDisk(std::int64_t capacity) : capacity_(capacity) {}
    zip::IoResult write(std::span<const std::uint8_t> d) override {
        zip::IoResult r;
        // Room from the current position, never below zero. With capacity 3000 and position 2950,
        // a write of 100 bytes stores 50 and returns n = 50 together with the error; after a seek
        // beyond 3000 the room is 0.
        const std::int64_t room = std::max<std::int64_t>(0, capacity_ - pos_);
        r.n = static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(d.size())));
        // Grows the data but never shrinks it, so a write in the middle leaves what follows in
        // place. After a seek past the end, the gap is filled with zeros.
        if (data.size() < static_cast<std::size_t>(pos_) + r.n) data.resize(static_cast<std::size_t>(pos_) + r.n);
        std::copy(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(r.n), data.begin() + pos_);
        pos_ += static_cast<std::int64_t>(r.n);
        if (r.n < d.size()) r.err = Error("write archive.zip: no space left on device");
        return r;
    }
    zip::IoResult read_at(std::span<std::uint8_t> out, std::int64_t off) override {
        zip::IoResult r;
        if (off < static_cast<std::int64_t>(data.size())) {
            r.n = std::min(out.size(), data.size() - static_cast<std::size_t>(off));
            std::copy_n(data.begin() + off, r.n, out.begin());
        }
        // Reading moves the position too, so a writer has to seek back before its next write. At
        // or past the end, n is 0 and no error is set.
        pos_ = off + static_cast<std::int64_t>(r.n);
        return r;
    }
    Status seek(std::int64_t off) override {
        pos_ = off;
        return ok();
    }
    Result<std::int64_t> tell() override { return pos_; }
    // Leaves the position where it was.
    Status truncate(std::int64_t size) override {
        data.resize(static_cast<std::size_t>(size));
        return ok();
    }
    Status sync() override { return ok(); }
    Status close() override { return ok(); }
    std::vector<std::uint8_t> data;

private:
    std::int64_t capacity_;
    std::int64_t pos_ = 0;
};

// The archive's file fills while the first records are written: the run's error is the
// archive error, which says the archive was closed, and the last line says so.
TEST(Driver, ArchiveThatFailsOnItsFirstRecordsEndsWithTheArchiveError) {
    Fixture f;
    CapturedLog cap;
    auto disk = std::make_shared<SmallDisk>(3000);
    // Puts the real archive code on the small disk; the fixture's memory store isn't used in this
    // test. The disk is shared, so its bytes can be looked at after the run.
    f.hooks.create_store = [&](const std::string&, const artifacts::Configuration& c,
                               const std::vector<ArtifactDefinition>& selected) {
        return createStoreOn(disk, c, selected);
    };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    const RunArchiveError* ae = o.status.error().find<RunArchiveError>();
    ASSERT_NE(ae, nullptr) << o.status.error().text();
    EXPECT_TRUE(ae->Closed);
    // No incomplete record got into the archive, so the last line below doesn't point to
    // summary/incomplete.json.
    EXPECT_FALSE(ae->Recorded);
    EXPECT_NE(o.status.error().text().find("in the entry artifacts/_config/definitions.json"), std::string::npos)
        << o.status.error().text();
    EXPECT_TRUE(f.collected.empty());
    EXPECT_NE(cap.err().find("quarrion: the collection ended with an error (" + o.status.error().text() +
                             "), see the log: " + o.run->StorePath +
                             " is incomplete - the entry being written was left out\n"),
              std::string::npos)
        << cap.err();
    // What is on the disk is a closed archive: it ends with the end record.
    ASSERT_GE(disk->data.size(), 22u);
    // A ZIP end record without a comment is 22 bytes long and starts with this signature, stored
    // with its low byte first, so the bytes are put together in that order.
    const std::uint8_t* end = disk->data.data() + disk->data.size() - 22;
    EXPECT_EQ(end[0] | end[1] << 8 | end[2] << 16 | end[3] << 24, 0x06054b50);
}

// A critical error in a clean-up is the collection's: recorded, logged, the run's error;
// and the close it broke still ends, so a cut would not wait for it for ever.
TEST(Driver, CriticalErrorInTheEmergencyCloseIsTheRunsError) {
    Fixture f;
    CapturedLog cap;
    auto inner = f.store;
    f.hooks.create_store = [&](const std::string&, const artifacts::Configuration&,
                               const std::vector<ArtifactDefinition>&) -> Result<CreatedStore> {
        // This close throws instead of returning an error, so nothing but the run's own handling
        // can mark the archive as closed.
        return CreatedStore{inner, []() -> Status { throw std::runtime_error("cipher failed"); }};
    };
    // Failing here makes the run reach the close through its clean-up and not at the end of a
    // normal collection.
    f.hooks.new_collector = [](RunStore&, const std::shared_ptr<SizeTracker>&, const std::string&,
                               const std::vector<ArtifactDefinition>&)
        -> Result<std::unique_ptr<SourceCollector>> { return fail("no drives"); };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    const PanicError* p = o.status.error().find<PanicError>();
    // The critical error takes the place of the "no drives" failure that came first.
    ASSERT_NE(p, nullptr) << o.status.error().text();
    EXPECT_EQ(p->record.value, "cipher failed");
    EXPECT_EQ(p->record.ended, "the collection");
    EXPECT_NE(cap.out().find("A critical error occurred (a panic, issue #209): cipher failed; it ended the collection"),
              std::string::npos)
        << cap.out();
    EXPECT_EQ(currentArchive()->state(), ArchiveState::Closed);
    EXPECT_NE(cap.err().find("quarrion: the collection ended with an error (" + o.status.error().text()),
              std::string::npos)
        << cap.err();
}

// Before the log exists there is no clean-up to say the last line: the last-resort catch does.
TEST(Driver, CriticalErrorBeforeTheLogStillSaysTheLastLine) {
    Fixture f;
    CapturedLog cap;
    // Thrown before create_store is reached, so there is no archive to close or record the error
    // in.
    f.hooks.open_log = [](const std::string&) { throw std::runtime_error("log setup broke"); };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    ASSERT_NE(o.status.error().find<PanicError>(), nullptr);
    EXPECT_NE(cap.err().find("quarrion: the collection ended with an error (a critical error (a panic: log setup "
                             "broke) ended the collection early"),
              std::string::npos)
        << cap.err();
    EXPECT_FALSE(f.store_created);
}

// The critical-error record names the phase of the panic, not the definition the run had
// reached when it closed.
TEST(Driver, CriticalErrorRecordDoesNotNameTheLastDefinition) {
    Fixture f;
    CapturedLog cap;
    // A breaks at its second source and the run goes on through B and C. C is therefore the last
    // definition reached at the close, and the one the record must not name.
    f.on_collect = [](const std::string&, const Source& s) {
        if (s.Attributes.Paths[0] == "\\A\\1") throw std::runtime_error("boom");
    };
    auto o = f.run();
    ASSERT_FALSE(o.status);
    const std::string inc = f.store->content("summary/incomplete.json");
    // The checks below that a text is absent would all pass on an empty record.
    ASSERT_FALSE(inc.empty());
    EXPECT_NE(inc.find("\"phase\": \"collecting\""), std::string::npos) << inc;
    EXPECT_EQ(inc.find("\"artifact\": \"C\""), std::string::npos) << inc;
    EXPECT_EQ(inc.find("\"artifact_index\": 3"), std::string::npos) << inc;
    EXPECT_NE(inc.find("\"artifact\": \"A\""), std::string::npos) << inc;  // in the panics list
}

// Stopped before the first definition: every definition counts as not started.
TEST(Driver, ArchiveStoppedBeforeTheFirstDefinitionCountsAllNotStarted) {
    Fixture f;
    CapturedLog cap;
    // Set before the run, so the walk finds the archive stopped before it collects a source.
    f.store->stopped = Error("archive file: disk full");
    auto o = f.run();
    ASSERT_FALSE(o.status);
    EXPECT_TRUE(f.collected.empty());
    EXPECT_NE(cap.out().find("3 of 3 definitions not started"), std::string::npos);
    const std::string inc = f.store->content("summary/incomplete.json");
    EXPECT_NE(inc.find("\"artifacts_not_started\": 3"), std::string::npos) << inc;
    EXPECT_NE(inc.find("\"artifact_count\": 3"), std::string::npos) << inc;
}

// The size summary says how many entries the archive holds only once its entry is open.
TEST(Driver, SizeSummaryThatCannotBeOpenedSaysNoEntryCount) {
    Fixture f;
    CapturedLog cap;
    // The store turns down this one entry, after the sizes have been added up: the totals reach
    // the log, but the entry count doesn't.
    f.store->refuse = {"summary/sizes.json"};
    (void)f.run();
    EXPECT_NE(cap.out().find("size summary: open summary/sizes.json: refused by the test"), std::string::npos)
        << cap.out();
    const std::string log = f.store->log();
    EXPECT_NE(log.find(" bytes (uncompressed) in "), std::string::npos) << log;  // the summary was made
    EXPECT_EQ(log.find("Archive entries so far"), std::string::npos) << log;
}

// The full text would be 5 + 400 = 405 bytes; it is cut to 300 and "..." is added, which makes
// 303. The kind of source counts towards the 300, so 295 of the x remain.
TEST(Progress, SourceDescriptionIsCutAt300Bytes) {
    Source s;
    s.Type = "FILE";
    s.Attributes.Paths = {std::string(400, 'x')};
    std::string d = sourceDescription(s);
    EXPECT_EQ(d.size(), 303u);
    EXPECT_EQ(d.substr(0, 5), "FILE ");
    EXPECT_EQ(d.substr(300), "...");

    Source cmd;
    cmd.Type = "COMMAND";
    cmd.Attributes.Cmd = "powershell.exe";
    cmd.Attributes.Args = {"-NoProfile", "-Command", "Get-Process"};
    EXPECT_EQ(sourceDescription(cmd), "COMMAND powershell.exe -NoProfile -Command Get-Process");
    Source keys;
    keys.Type = "REGISTRY_KEY";
    keys.Attributes.Keys = {"HKEY_LOCAL_MACHINE\\A", "HKEY_LOCAL_MACHINE\\B"};
    EXPECT_EQ(sourceDescription(keys), "REGISTRY_KEY HKEY_LOCAL_MACHINE\\A HKEY_LOCAL_MACHINE\\B");
    // With no path, command or key there is just the type, without a space after it.
    Source bare;
    bare.Type = "PROCESS_MEMSCAN";
    EXPECT_EQ(sourceDescription(bare), "PROCESS_MEMSCAN");
}

}  // namespace
}  // namespace qn::run
