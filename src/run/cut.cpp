#include "run/cut.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/timefmt.h"
#include "run/incomplete.h"
#include "run/interrupts.h"
#include "run/log.h"
#include "run/panics.h"
#include "run/progress.h"
#include "run/sizes.h"
#include "sys/host.h"
#include "sys/unjoined.h"

namespace qn::run {
namespace {

std::mutex g_exit_mu;
std::function<void(int)> g_exit_hook;

// Where the state reports are written during a cut: in memory first, under a time
// limit, because the collector's state they read may not answer.
struct ReportBuffer {
    std::mutex mu;
    std::map<std::string, std::string> entries;
    // Also names reports that had no content, so its length tells how many of the reports
    // answered.
    std::vector<std::string> finished;
    // Set once the wait is over; the worker then adds nothing more.
    bool taken = false;
};

void noteUnfinished(Incomplete& r, const RunStore::Unfinished& u, SizeTracker* tracker) {
    json::Object o;
    o.add("path", u.name);
    o.add("bytes_written", u.bytes);
    o.add("kept", u.kept);
    if (u.kept) {
        o.add("note",
              "the entry was still open when the collection was cut short: it is kept with the bytes written to it "
              "so far and may be partial (its zip comment says so too); its record (a file copy's, with hashes) is "
              "written after the content and never was, so no hash in the archive claims the whole file");
    } else {
        o.add("note", "ending the entry failed (" + u.end_err + "): it was left out of the archive");
        // An entry that is not in the archive must not stay in the tracker, which the size summary
        // is written from later.
        if (tracker) tracker->forget(u.name);
    }
    r.entry_unfinished = json::Value(o);
}

std::pair<int, Status> closeCut(RunStore& cut_store) {
    QN_LOGPRINT("COLLECTION CUT SHORT: closing the archive with what was collected (%d entries before the log)",
                cut_store.Entries());
    logging::reset_logger();
    Status err = cut_store.Close();
    // Counted again after Close, because the number logged above was taken before the log was
    // added.
    int n = static_cast<int>(cut_store.Entries());
    if (!err) {
        QN_LOGPRINT("Close Store failed: %s", err.error());
    } else {
        QN_LOGPRINT("Collection cut short. Archive entries: %d (%s)", n, cut_store.EntryCounts());
    }
    return {n, err};
}

CutResult cutStore(const std::string& why, const std::optional<CutCause>& cause, ArchiveRecord& rec) {
    auto armed = rec.armed();
    CutResult res;
    res.run = rec.run();
    Incomplete r;
    r.cut_short = true;
    r.cut_time = rfc3339_utc(Time::from(sys::host().now()));
    r.cut_after = why;
    if (cause) {
        // A cause brings its own stop details; without one they come from the stop note, and
        // failing that from the store's last log line and "a signal".
        r.last_log_line = cause->line.empty() ? armed.store->LastLogLine() : cause->line;
        r.stop = cause->stop;
        r.stop_time = cause->stop_time;
    } else {
        StopNote note = stopped();
        r.last_log_line = note.noted ? note.line : armed.store->LastLogLine();
        r.stop = note.noted ? note.what : "a signal";
        if (note.noted) r.stop_time = rfc3339_utc(Time::from(note.at));
    }
    r.set_where(progressOf());

    RunStore::CutOutcome cut = armed.store->Cut();
    // No cut store means the normal close got there first. cutEnded sees closedBefore and hands
    // the archive back to it.
    if (!cut.cut_store) {
        res.closedBefore = true;
        return res;
    }
    // Not fatal: only the open entry is lost, and the cut goes on with the rest.
    if (!cut.err) {
        logging::log_print("cutting the archive short: ending the open entry failed, and leaving it out too: " +
                           cut.err.error().text());
    }
    if (!cut.unfinished.name.empty()) noteUnfinished(r, cut.unfinished, armed.tracker.get());
    r.blocked_note = "the blocked calls are looked for on Linux only; see artifact, source and last_log_line";
    addPanics(r);
    addArchiveFailures(r, *armed.store);

    // Between artifacts the name is empty, so the phase says where the run stood.
    res.where = r.where.artifact.empty() ? r.where.phase : r.where.artifact;
    res.stop = r.stop;

    std::string reason = cause ? cause->reason
                               : format("the collection was cut short: it did not stop after %s (%s)", r.stop, why);
    if (!r.where.artifact.empty()) {
        reason += format("; it was collecting %s (%d of %d)", r.where.artifact, r.where.index, r.where.count);
    }
    if (!r.where.phase.empty() && r.where.phase != "collecting") reason += "; phase " + r.where.phase;
    // A cause's own critical errors ended the run and were not recovered from, so they are taken
    // off: 3 listed, 2 not listed and 1 of its own give 4.
    int recovered = static_cast<int>(r.panics.size()) + r.panics_not_listed - (cause ? cause->own_panics : 0);
    if (recovered > 0) {
        reason += format("; before it, the collection recovered from %d critical error(s) (panics, issue #209)",
                         recovered);
    }
    reason += "; the archive is closed with what was collected";
    r.reason = reason;
    addNoDriveRead(r);
    logging::log_print("COLLECTION CUT SHORT: " + r.reason);
    if (!cut.unfinished.name.empty()) {
        QN_LOGPRINT("COLLECTION CUT SHORT: the entry %s was still open (%d bytes written): %s",
                    safe_text(cut.unfinished.name), cut.unfinished.bytes,
                    cut.unfinished.kept ? "kept, it may be partial" : "left out of the archive (ending it failed)");
    }

    // Runs before the record is written, so that the record can name the summaries that are
    // missing.
    r.summaries_not_written = writeStateReports(*cut.cut_store, armed.reports);
    r.note = "the archive holds every entry written before the cut (entry_unfinished, if any, may be partial), its "
             "summaries and this record; what the collection would have written after it is missing (the rest of "
             "artifact, and the definitions after it)";
    // A close that was overtaken may have written this entry before the cut took the archive.
    if (!cut.cut_store->LoadFile(kIncompleteEntry)) {
        writeSummaryJSON(*cut.cut_store, kIncompleteEntry, "incomplete summary: ", json::Value(r.to_json()));
    } else {
        logging::log_print(
            "COLLECTION CUT SHORT: summary/incomplete.json is in the archive already (written by the collection's "
            "close): not adding a second");
    }
    // Written after the other summaries and just before the close, which accepts nothing further.
    if (armed.tracker) writeSizeSummary(*cut.cut_store, *armed.tracker);
    auto [n, err] = closeCut(*cut.cut_store);
    res.entries = n;
    res.err = err;
    return res;
}

}  // namespace

void setExitHook(std::function<void(int)> hook) {
    std::lock_guard lock(g_exit_mu);
    g_exit_hook = std::move(hook);
}

void exitProcess(int status) {
    std::function<void(int)> hook;
    {
        std::lock_guard lock(g_exit_mu);
        // Copied so that the hook runs without the mutex; it may then call setExitHook itself
        // without a deadlock.
        hook = g_exit_hook;
    }
    if (hook) {
        hook(status);
        // With a hook set, this function returns to its caller, unlike the real exit below.
        return;
    }
    // _Exit need not flush the stdio buffers, so it is done here first.
    std::fflush(nullptr);
    // Stuck threads may still run: end without running destructors under their feet.
    std::_Exit(status);
}

std::vector<std::string> writeStateReports(RunStore& cut_store, const std::vector<StateReport>& reports) {
    auto buf = std::make_shared<ReportBuffer>();
    auto done = std::make_shared<OneShot>();
    sys::runUnjoined([buf, done, reports] {
        for (const auto& rep : reports) {
            auto content = rep.content();
            std::lock_guard lock(buf->mu);
            if (buf->taken) return;  // too late: the archive was cut short without this summary
            if (content) buf->entries[rep.name] = *content;
            buf->finished.push_back(rep.name);
        }
        done->fire();
    });
    (void)done->wait_for(limits().reportWait);
    std::map<std::string, std::string> entries;
    std::vector<std::string> finished;
    {
        std::lock_guard lock(buf->mu);
        buf->taken = true;
        entries = buf->entries;
        finished = buf->finished;
    }
    for (const auto& name : finished) {
        auto it = entries.find(name);
        if (it == entries.end()) continue;
        if (cut_store.LoadFile(name)) continue;  // the normal close wrote it already
        if (auto s = cut_store.StoreText(name, it->second); !s) logging::log_print(name + ": " + s.error().text());
    }
    std::vector<std::string> missing;
    for (std::size_t i = finished.size(); i < reports.size(); ++i) {
        missing.push_back(reports[i].name + " (the collector's state did not answer within " +
                          duration_text(limits().reportWait) + ")");
    }
    return missing;
}

CutResult cutShort(const std::string& why, const std::optional<CutCause>& cause) {
    auto rec = currentArchive();
    if (!rec) {
        CutResult r;
        r.noStore = true;
        return r;
    }
    auto [answer, given] = rec->takeForCut();
    // Not the owner: the answer already says why, or carries the result of the cut that was.
    if (!given) return answer;
    CutResult r = cutStore(why, cause, *rec);
    // Has to follow a granted takeForCut, because it wakes the threads waiting for the cut to end.
    return rec->cutEnded(r);
}

CutResult cutOffBounded(const std::string& why, const std::function<bool()>& another_signal,
                        const std::optional<CutCause>& cause) {
    struct Slot {
        std::mutex mu;
        std::optional<CutResult> result;
        OneShot done;
    };
    auto slot = std::make_shared<Slot>();
    sys::runUnjoined([slot, why, cause] {
        CutResult r = cutShort(why, cause);
        {
            std::lock_guard lock(slot->mu);
            slot->result = r;
        }
        slot->done.fire();
    });  // abandoned if it does not end in time
    auto deadline = std::chrono::steady_clock::now() + limits().cutOffWait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (slot->done.wait_for(std::min(left, std::chrono::milliseconds(50)))) {
            std::lock_guard lock(slot->mu);
            return *slot->result;
        }
        while (another_signal && another_signal()) {
            logging::log_print(format("received interrupt while the archive is being closed: closing it goes on (at "
                                      "most %s; SIGKILL ends the process at once, and the archive is then "
                                      "incomplete)",
                                      duration_text(limits().cutOffWait)));
        }
    }
    logging::log_print(format("the archive could not be closed within %s (its own file does not answer): exiting "
                              "(it is incomplete)",
                              duration_text(limits().cutOffWait)));
    CutResult r;
    if (auto rec = currentArchive()) r.run = rec->run();
    r.gaveUp = true;
    return r;
}

}  // namespace qn::run
