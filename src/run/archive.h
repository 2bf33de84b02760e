#pragma once
// The archive record: decides, under one lock, whether the normal close or a cut owns
// the archive, lets each wait for the other within fixed limits, and makes sure exactly
// one of them ends the process. Also the run's archive error and its last line.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "run/driver.h"
#include "run/run.h"

namespace qn::run {

class SizeTracker;

// A one-shot signal many threads may wait on.
class OneShot {
public:
    void fire();
    bool fired();
    void wait();
    bool wait_for(std::chrono::milliseconds d);  // true when fired

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool fired_ = false;
};

struct CutResult {
    std::optional<Run> run;
    bool noStore = false;
    bool closedBefore = false;
    bool gaveUp = false;
    Status err;
    int entries = 0;
    std::string where;
    std::string stop;
    bool fault = false;  // a hardware fault ended the collection's thread
};

// The run's own view of an archive failure.
struct RunArchiveError {
    Error Err;
    bool Closed = false;
    bool Recorded = false;
    bool Stopped = false;
};
Error toError(const RunArchiveError& e);

// Time limits; tests shorten them.
struct Limits {
    std::chrono::milliseconds closeGrace{20000};
    std::chrono::milliseconds forceExitAfter{120000};
    std::chrono::milliseconds cutOffWait{60000};
    std::chrono::milliseconds reportWait{10000};
};
Limits& limits();

enum class ArchiveState { None, Open, Closing, Cut, Closed };

class ArchiveRecord {
public:
    explicit ArchiveRecord(Run run) : run_(std::move(run)) {}

    void armStore(std::shared_ptr<RunStore> store, std::function<Status()> teardown,
                  std::shared_ptr<SizeTracker> tracker, std::vector<StateReport> reports = {});
    bool beginClose();
    bool finishReports();
    void endClose();
    bool closeAborted();
    void waitClose(std::chrono::milliseconds d);
    // Answers the result to report, and whether the cut may proceed.
    std::pair<CutResult, bool> takeForCut();
    CutResult cutEnded(CutResult r);
    CutResult result();
    bool claimExit(const std::string& who);
    void markExited();
    void finish();
    bool trySayLast(bool by_cut);  // sets lastSaid; false when the line was said already

    const Run& run() const { return run_; }
    ArchiveState state();
    // The armed store, teardown and tracker (under the lock).
    struct Armed {
        std::shared_ptr<RunStore> store;
        std::function<Status()> teardown;
        std::shared_ptr<SizeTracker> tracker;
        std::vector<StateReport> reports;
    };
    Armed armed();

private:
    bool overClose(std::unique_lock<std::mutex>& lock);

    Run run_;
    std::mutex mu_;
    Armed armed_;
    ArchiveState state_ = ArchiveState::None;
    bool closeBegun_ = false, pastReports_ = false, byCut_ = false, closeDoneOK_ = false, lastSaid_ = false;
    OneShot closeDone_, cutDone_, exited_;
    std::optional<CutResult> cut_;
    std::string exitBy_;
};

// The current record of the process (the signal handler finds the archive through it).
std::shared_ptr<ArchiveRecord> armRun(const Run& run);
std::shared_ptr<ArchiveRecord> currentArchive();

// Stops the walk when the archive's file failed: notes where, says so, returns the failure.
Status stopOnArchiveFailure(RunStore& store, int i, int n);
// The run's error for the archive after its close.
Status archiveResult(RunStore& store, const Status& closing, bool recorded);

// The last line for an ending; empty when none is due.
std::string lastLine(const Run* run, const Status& result, const std::optional<CutResult>& cut);
void sayLast(const Run* run, const Status& result, const std::optional<CutResult>& cut, bool by_cut);

const Error& errCutShort();

}  // namespace qn::run
