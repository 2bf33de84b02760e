/*
 * Settles whether the normal close or a cut finishes the run's archive. The close moves the record
 * from Open through Closing to Closed, while a cut claims it with takeForCut and hands its outcome
 * back through cutEnded. One mutex guards that state, and the long waits on the one-shot signals
 * happen with it released, so the other side can move on. armStore has to come first: until then a
 * cut is answered with noStore. The free functions turn the outcome into an error and a closing
 * line.
 */
#include "run/archive.h"

#include "base/text.h"
#include "run/incomplete.h"
#include "run/log.h"
#include "run/panics.h"
#include "run/progress.h"
#include "run/sizes.h"

namespace qn::run {
namespace {

// Guards only the pointer below; the record it points to has its own mutex.
std::mutex g_current_mu;
std::shared_ptr<ArchiveRecord> g_current;

}  // namespace

void OneShot::fire() {
    std::lock_guard lock(mu_);
    // Set under the mutex, so a waiter between checking the flag and going to sleep cannot miss
    // the notify. Nothing resets it: a wait that starts after fire() returns at once.
    fired_ = true;
    cv_.notify_all();
}
bool OneShot::fired() {
    std::lock_guard lock(mu_);
    return fired_;
}
void OneShot::wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
}
bool OneShot::wait_for(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
}

Limits& limits() {
    static Limits l;
    return l;
}

const Error& errCutShort() {
    // A single shared instance, which lastLine recognises with is().
    static const Error e = Error::named(
        "the collection did not stop after the interrupt: the archive was cut short and closed with what was "
        "collected (summary/incomplete.json)");
    return e;
}

// The payload lets lastLine get Closed and Recorded back out of a plain Error.
Error toError(const RunArchiveError& e) { return Error(e.Err.text(), e.Err).with_payload(e); }

void ArchiveRecord::armStore(std::shared_ptr<RunStore> store, std::function<Status()> teardown,
                             std::shared_ptr<SizeTracker> tracker, std::vector<StateReport> reports) {
    std::lock_guard lock(mu_);
    // Only the first arming counts; a later call is ignored and its arguments are dropped.
    if (state_ != ArchiveState::None) return;
    armed_ = {std::move(store), std::move(teardown), std::move(tracker), std::move(reports)};
    state_ = ArchiveState::Open;
}

ArchiveRecord::Armed ArchiveRecord::armed() {
    std::lock_guard lock(mu_);
    // Answers a copy, so the caller's shared pointers keep the store and tracker alive without the
    // lock.
    return armed_;
}

ArchiveState ArchiveRecord::state() {
    std::lock_guard lock(mu_);
    return state_;
}

bool ArchiveRecord::beginClose() {
    std::lock_guard lock(mu_);
    // Nothing returns the state to Open, so at most one call answers true; false means a cut or an
    // earlier close got there first.
    if (state_ != ArchiveState::Open) return false;
    state_ = ArchiveState::Closing;
    closeBegun_ = true;
    return true;
}

bool ArchiveRecord::finishReports() {
    std::lock_guard lock(mu_);
    if (state_ != ArchiveState::Closing) return false;
    // From here on overClose no longer lets a cut take the archive; it waits for endClose instead.
    pastReports_ = true;
    return true;
}

void ArchiveRecord::endClose() {
    std::lock_guard lock(mu_);
    // If a cut has taken over, the state stays Cut, but the signal below still fires and
    // closeDoneOK_ tells cutEnded that the close did end.
    if (state_ == ArchiveState::Closing) state_ = ArchiveState::Closed;
    if (!closeDoneOK_) {
        closeDoneOK_ = true;
        closeDone_.fire();
    }
}

bool ArchiveRecord::closeAborted() {
    std::lock_guard lock(mu_);
    return closeBegun_ && !closeDoneOK_;
}

void ArchiveRecord::waitClose(std::chrono::milliseconds d) { (void)closeDone_.wait_for(d); }

// Called with the lock released; answers true with `lock` held again.
bool ArchiveRecord::overClose(std::unique_lock<std::mutex>& lock) {
    // Gives a running close closeGrace (20 s by default) to end. If it is then still Closing and
    // has not passed its reports, the cut may take it; once past them, the cut waits for the close
    // without a limit.
    bool past;
    {
        std::lock_guard l(mu_);
        past = pastReports_;
    }
    if (!past) waitClose(limits().closeGrace);
    for (;;) {
        lock.lock();
        // The state may have changed during the wait, so it is read afresh under the lock.
        if (state_ != ArchiveState::Closing || closeDoneOK_) {
            lock.unlock();
            return false;
        }
        // Returning with the lock held leaves finishReports no gap before takeForCut sets Cut.
        if (!pastReports_) return true;
        lock.unlock();
        closeDone_.wait();
    }
}

std::pair<CutResult, bool> ArchiveRecord::takeForCut() {
    std::unique_lock lock(mu_);
    // When the second value is true the caller owns the archive and must call cutEnded; otherwise
    // threads waiting on cutDone_ stay blocked.
    CutResult r;
    r.run = run_;
    switch (state_) {
        case ArchiveState::None:
            r.noStore = true;
            return {r, false};
        case ArchiveState::Open:
            state_ = ArchiveState::Cut;
            byCut_ = true;
            return {CutResult{}, true};
        case ArchiveState::Closing: {
            lock.unlock();
            if (!overClose(lock)) {
                r.closedBefore = true;
                return {r, false};
            }
            state_ = ArchiveState::Cut;
            byCut_ = true;
            return {CutResult{}, true};
        }
        case ArchiveState::Cut:
            // Released before waiting, because cutEnded needs the same mutex to store the result.
            lock.unlock();
            cutDone_.wait();
            return {result(), false};
        case ArchiveState::Closed:
            if (byCut_ && cut_) return {*cut_, false};
            r.closedBefore = true;
            return {r, false};
    }
    return {r, false};
}

CutResult ArchiveRecord::cutEnded(CutResult r) {
    std::unique_lock lock(mu_);
    // closedBefore means the store was no longer there to cut, so ownership goes back to the
    // normal close, which gets closeGrace to end.
    if (r.closedBefore) {
        state_ = ArchiveState::Closing;
        byCut_ = false;
        lock.unlock();
        waitClose(limits().closeGrace);
        lock.lock();
        // An endClose that ran while the state was Cut left it unchanged, so the move to Closed is
        // made up for here. If the close has not ended, the state stays Closing.
        if (state_ == ArchiveState::Closing && closeDoneOK_) state_ = ArchiveState::Closed;
    } else {
        state_ = ArchiveState::Closed;
    }
    // Stored before cutDone_ fires, since the woken threads read it through result().
    cut_ = r;
    lock.unlock();
    cutDone_.fire();
    return r;
}

CutResult ArchiveRecord::result() {
    std::lock_guard lock(mu_);
    if (cut_) return *cut_;
    CutResult r;
    r.run = run_;
    r.closedBefore = true;
    return r;
}

bool ArchiveRecord::claimExit(const std::string& who) {
    std::lock_guard lock(mu_);
    // The first name wins, and the same name may claim again and still get true. An empty string
    // stands for "unclaimed", so `who` must not be empty.
    if (exitBy_.empty()) exitBy_ = who;
    return exitBy_ == who;
}

void ArchiveRecord::markExited() { exited_.fire(); }

void ArchiveRecord::finish() {
    bool by_cut;
    {
        std::lock_guard lock(mu_);
        by_cut = byCut_;
    }
    // Keeps the collection from ending the process while a cut is still writing the archive.
    if (by_cut) cutDone_.wait();
    if (!claimExit("the collection")) exited_.wait();  // the signal handler ends the process
}

bool ArchiveRecord::trySayLast(bool by_cut) {
    std::lock_guard lock(mu_);
    // While a cut owns the archive, the collection's own line is refused without setting
    // lastSaid_, which leaves the turn to the cut.
    if (lastSaid_ || (!by_cut && byCut_)) return false;
    lastSaid_ = true;
    return true;
}

std::shared_ptr<ArchiveRecord> armRun(const Run& run) {
    auto r = std::make_shared<ArchiveRecord>(run);
    std::lock_guard lock(g_current_mu);
    g_current = r;
    return r;
}

std::shared_ptr<ArchiveRecord> currentArchive() {
    std::lock_guard lock(g_current_mu);
    return g_current;
}

Status stopOnArchiveFailure(RunStore& store, int i, int n) {
    auto stopped = store.ArchiveStopped();
    if (!stopped) return ok();
    Progress p = progressOf();
    // i is the index of the first definition not started: with i = 3 and n = 10, 7 of 10 are
    // reported.
    noteArchiveStop(p, n - i, n);
    logging::log_print(format("the collection stops: %s; %d of %d definitions not started", stopped->text(), n - i, n));
    return fail(*stopped);
}

Status archiveResult(RunStore& store, const Status& closing, bool recorded) {
    auto first = store.FirstFailure();
    // A store that is Finished and has a first failure counts as closed even when `closing` holds
    // an error; the failure is then what gets reported.
    if (closing || (first && store.Finished())) {
        if (!first) return ok();
        RunArchiveError e{Error(first->message), true, recorded, false};
        // The failure that stopped the store takes the place of the first one in the message.
        if (auto stopping = store.StoppingFailure()) {
            e.Err = Error(stopping->message);
            e.Stopped = true;
        }
        return fail(toError(e));
    }
    RunArchiveError e{Error(format("Close Store failed: %s", closing.error().text())), false, false, false};
    return fail(toError(e));
}

std::string lastLine(const Run* run, const Status& result, const std::optional<CutResult>& cut) {
    std::string archive = run ? safe_text(run->StorePath) : "the archive";
    if (cut) {
        const CutResult& c = *cut;
        if (c.run) archive = safe_text(c.run->StorePath);
        std::string line;
        // The first three cases come before c.err is looked at, because such results never had it
        // set from a close.
        if (c.noStore) {
            line = "stopped before the archive was ready: no complete archive was written (" + archive +
                   ", if it exists, is incomplete)";
        } else if (c.gaveUp) {
            line = format("THE ARCHIVE COULD NOT BE CLOSED within %s (its own file did not answer): %s is incomplete",
                          duration_text(limits().cutOffWait), archive);
        } else if (c.closedBefore) {
            line = "the collection closed the archive itself before it could be cut short: " + archive;
        } else if (!c.err) {
            line = format("the archive was cut short but closing it failed (%s): %s may be incomplete",
                          safe_text(c.err.error().text()), archive);
        } else {
            line = format("the archive is complete for what was collected: %s (%d entries); the collection was cut "
                          "short by %s, see %s",
                          archive, c.entries, c.stop.empty() ? std::string("a stop") : safe_text(c.stop),
                          "summary/incomplete.json") +
                   (c.fault ? "; the collection's thread faulted (" + safe_text(c.where) + ")"
                            : "; the collection's thread did not return (" + safe_text(c.where) +
                                  "): if this process does not end, it is waiting for that call");
        }
        return "quarrion: " + line;
    }
    // Without a cut, success needs no line, and neither does an error that matches none of the
    // kinds below.
    if (result) return "";
    const Error& err = result.error();
    if (err.is(errCutShort())) return "";
    std::string head =
        format("the collection ended with an error (%s), see the log: %s ", safe_text(err.text()), archive);
    if (const auto* ae = err.find<RunArchiveError>()) {
        if (!ae->Closed) return "quarrion: " + head + "is broken - it could not be closed";
        if (ae->Recorded) {
            return "quarrion: " + head +
                   "is incomplete - the entry being written was left out and nothing was collected after it "
                   "(summary/incomplete.json)";
        }
        return "quarrion: " + head + "is incomplete - the entry being written was left out";
    }
    if (err.find<PanicError>() || err.find<NoDriveReadError>()) return "quarrion: " + head + "may be incomplete";
    return "";
}

void sayLast(const Run* run, const Status& result, const std::optional<CutResult>& cut, bool by_cut) {
    if (auto rec = currentArchive()) {
        // The turn is taken before the line is built, so a call that ends with an empty line uses
        // it up too.
        if (!rec->trySayLast(by_cut)) return;
    }
    std::string line = lastLine(run, result, cut);
    if (line.empty()) return;
    logging::log_line(__FILE__, __LINE__, line);
    logging::print_err(line + "\n");
}

}  // namespace qn::run
