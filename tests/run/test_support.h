#pragma once
// Shared by the run's tests: the log captured in memory, and an in-memory run store.
#include <condition_variable>
#include <stdexcept>
#include <chrono>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run/archive.h"
#include "run/driver.h"
#include "run/log.h"

namespace qn::run::testing {

// Captures standard output and standard error (where the log goes before a file exists)
// for the life of the object; the log starts and ends in its initial state.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string out();
    std::string err();
    // Log messages without their date, time and position.
    std::vector<std::string> log_messages();
    bool logged(const std::string& message);
    // Called on every piece of standard error (to observe the order of events).
    void on_err(std::function<void(std::string_view)> f);

private:
    std::mutex mu_;
    std::string out_, err_;
    std::function<void(std::string_view)> on_err_;
};

// An in-memory run store. Copies made with share() see the same entries (a cut store).
class MemoryRunStore : public RunStore {
public:
    struct Data {
        std::mutex mu;
        std::vector<std::string> names;
        std::map<std::string, std::string> content;
        std::string log;
        bool closed = false;
    };
    std::shared_ptr<Data> d = std::make_shared<Data>();
    std::optional<Error> stopped;          // the archive's file failed and stopped the walk
    std::int64_t extra_entries = 0;        // entries counted but not kept
    std::string counts = "counts";
    std::vector<std::string> refuse;      // entries whose opening fails

    Status write_log(std::string_view line) override;
    Status InsertStruct(std::string_view table, std::string_view id, const std::string& json) override;
    Status StoreText(std::string_view name, std::string_view text) override;
    Status StoreText(std::string_view name, std::string_view text, const std::function<void()>& on_open) override;
    Status Close() override;
    std::int64_t Entries() override;
    std::string EntryCounts() override { return counts; }
    Result<std::string> LoadFile(std::string_view name) override;
    std::optional<Error> ArchiveStopped() override { return stopped; }
    std::optional<FailureInfo> FirstFailure() override;
    std::optional<FailureInfo> StoppingFailure() override { return FirstFailure(); }

    std::vector<std::string> names();
    std::string content(const std::string& name);
    std::string log();
    bool closed();
};

// A store whose cut hands out a store over the same entries, reporting `unfinished` as the
// entry that was open at the cut.
class SharedStore final : public MemoryRunStore {
public:
    explicit SharedStore(Unfinished unfinished = {}) : unfinished_(std::move(unfinished)) {}
    CutOutcome Cut() override {
        CutOutcome c;
        auto s = std::make_shared<SharedStore>();
        s->d = d;
        c.cut_store = s;
        c.unfinished = unfinished_;
        return c;
    }

private:
    Unfinished unfinished_;
};

// Collects definitions of one source each; inside definition B it blocks, as a call that
// never returns, until released. With `panic_in_a`, definition A throws.
class BlockingCollector final : public SourceCollector {
public:
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false, panic_in_a = false;
    void Collect(const std::string& def, const artifacts::Source&) override {
        if (panic_in_a && def == "A") throw std::runtime_error("bad record in A");
        if (def != "B") return;
        std::unique_lock l(mu);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
    }
    bool Interrupted() override { return interruptRequested(); }
};

// Waits up to 5 s until the collection is stuck inside B; false when it never got there.
inline bool waitStuckInB(BlockingCollector* const& collector) {
    for (int i = 0; i < 1000; ++i) {
        if (BlockingCollector* c = collector) {
            std::lock_guard l(c->mu);
            if (c->entered) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A definition with one FILE source naming "\<name>".
inline artifacts::ArtifactDefinition oneSourceDefinition(const std::string& name) {
    artifacts::ArtifactDefinition d;
    d.Name = name;
    artifacts::Source s;
    s.Parent = name;
    s.Type = "FILE";
    s.Attributes.Paths = {"\\" + name};
    d.Sources = {s};
    return d;
}

}  // namespace qn::run::testing

namespace qn::run {

// The run's time limits shortened for a test, and put back after it.
struct ShortLimits {
    Limits saved = limits();
    explicit ShortLimits(std::chrono::milliseconds close_grace) {
        limits().closeGrace = close_grace;
        limits().forceExitAfter = std::chrono::milliseconds(60000);
        limits().cutOffWait = std::chrono::milliseconds(5000);
        limits().reportWait = std::chrono::milliseconds(200);
    }
    ~ShortLimits() { limits() = saved; }
};

}  // namespace qn::run
