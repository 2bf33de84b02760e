/*
 * Builds the record of why a run's archive is incomplete and stores it as one JSON entry.
 * writeIncomplete picks a single cause in a fixed order; the writer for that cause fills an
 * Incomplete with its place, reason and note, and the add functions attach other outcomes that
 * happened as well. The facts come from the signal note, the panic list, the store's failures and
 * two globals kept here: the no-drive-read callback and the archive-stop note. Both globals count
 * only if they were set before the writers run.
 */
#include "run/incomplete.h"

#include <mutex>

#include "base/timefmt.h"
#include "run/interrupts.h"
#include "run/log.h"
#include "run/panics.h"

namespace qn::run {
namespace {

// Guards the two globals below. The callback is copied out under it and called after its release.
std::mutex g_mu;
std::function<std::string()> g_no_drive_read;
struct ArchiveStopNote {
    Progress where;
    int not_started = 0;
};
std::optional<ArchiveStopNote> g_archive_stop;

// Empty both when no source is set and when the source has nothing to report; callers treat the
// two alike. Calling the copy outside the lock lets the source call back into this file without
// deadlocking on g_mu.
std::string no_drive_read_reason() {
    std::function<std::string()> f;
    {
        std::lock_guard lock(g_mu);
        f = g_no_drive_read;
    }
    return f ? f() : std::string();
}

}  // namespace

// The panic list is capped at kPanicsListed (20): after 23 panics, 20 are added here and
// panics_not_listed becomes 3. Records are appended, so a second call on the same Incomplete would
// list them twice.
void addPanics(Incomplete& r) {
    if (auto list = panicList()) {
        for (const auto& p : list->first) r.panics.emplace_back(p.to_json());
        r.panics_not_listed = list->second;
    }
}

void addArchiveFailures(Incomplete& r, RunStore& store) {
    auto [list, more] = store.FailureList();
    r.archive_write_failed = std::move(list);
    r.archive_write_failed_not_listed = more;
}

// Extends r.reason, so it has to run after the writer has assigned the reason; a later assignment
// would drop the addition.
void addNoDriveRead(Incomplete& r) {
    std::string why = no_drive_read_reason();
    if (why.empty()) return;
    r.no_drive_read = why;
    r.reason += "; and no drive's files were read (no_drive_read)";
}

namespace {

void write_record(RunStore& store, const Incomplete& r) {
    writeSummaryJSON(store, kIncompleteEntry, "incomplete summary: ", json::Value(r.to_json()));
}

}  // namespace

// Counts the artifact at p.index as started: index 3 of 10 leaves 7 not started, while index 0
// means that none was begun and leaves all 10. An index beyond the count would go negative and is
// clamped to 0.
void Incomplete::set_where(const Progress& p) {
    where = p;
    artifacts_not_started = p.index > 0 ? p.count - p.index : p.count;
    if (artifacts_not_started < 0) artifacts_not_started = 0;
}

// The writers in this file leave cut_short, cut_time, cut_after, blocked_note, entry_unfinished
// and summaries_not_written at their defaults, so their records say cut_short false.
json::Object Incomplete::to_json() const {
    json::Object o;
    o.add("incomplete", true);
    o.add("cut_short", cut_short);
    o.add("reason", reason);
    o.add("stop", stop);
    o.add_if("stop_time", stop_time);
    o.add_if("cut_time", cut_time);
    o.add_if("cut_after", cut_after);
    o.add("phase", where.phase);
    o.add_if("artifact", where.artifact);
    o.add_if("artifact_index", where.index);
    o.add_if("artifact_count", where.count);
    o.add_if("source", where.source);
    o.add("artifacts_not_started", artifacts_not_started);
    o.add_if("blocked_note", blocked_note);
    if (entry_unfinished) o.add("entry_unfinished", *entry_unfinished);
    o.add_if("last_log_line", last_log_line);
    o.add_if("summaries_not_written", json::Value(summaries_not_written));
    o.add_if("panics", json::Value(panics));
    o.add_if("panics_not_listed", panics_not_listed);
    o.add_if("archive_write_failed", json::Value(archive_write_failed));
    o.add_if("archive_write_failed_not_listed", archive_write_failed_not_listed);
    o.add_if("no_drive_read", no_drive_read);
    o.add("note", note);
    return o;
}

// A failed store is only logged, not returned, which is why writeIncomplete loads the entry back
// to learn whether it was written.
void writeSummaryJSON(RunStore& store, const std::string& name, const std::string& prefix, const json::Value& v) {
    if (auto s = store.StoreText(name, json::indented(v)); !s) {
        logging::log_print(prefix + " " + s.error().text());
    }
}

void setNoDriveReadSource(std::function<std::string()> f) {
    std::lock_guard lock(g_mu);
    g_no_drive_read = std::move(f);
}

// A Status tests true when it holds no error. Success and the interrupt give way to the
// no-drive-read error; another error is the more specific result and is passed through unchanged.
// The payload keeps the reason available without parsing the message.
Status withNoDriveRead(Status err) {
    if (err || err.error().is(errInterrupted())) {
        std::string why = no_drive_read_reason();
        if (!why.empty()) {
            NoDriveReadError e{why};
            return fail(Error(e.message()).with_payload(e));
        }
    }
    return err;
}

// The first call wins until resetArchiveStop, so later calls cannot move the recorded place.
// not_started is stored as given, not derived from the progress.
void noteArchiveStop(const Progress& where, int not_started, int count) {
    std::lock_guard lock(g_mu);
    if (g_archive_stop) return;
    ArchiveStopNote n{where, not_started};
    // Stopped before the first definition: the progress has no count yet.
    if (n.where.count == 0) n.where.count = count;
    g_archive_stop = n;
}

// Without this, a second run in the same process would keep the earlier run's place, as
// noteArchiveStop ignores calls once a note exists.
void resetArchiveStop() {
    std::lock_guard lock(g_mu);
    g_archive_stop.reset();
}

void writeInterrupted(RunStore& store) {
    Incomplete r;
    StopNote n = stopped();
    r.last_log_line = n.line;
    // Without a stop note the signal's name and time are unknown: the text becomes generic,
    // stop_time stays empty and the place is the progress at this moment.
    r.stop = n.noted ? n.what : "a signal";
    if (n.noted) r.stop_time = rfc3339_utc(Time::from(n.at));
    r.set_where(n.noted ? n.where : progressOf());
    r.reason = "the collection was interrupted by " + r.stop +
               ": it stopped at the next path, command or artifact and closed the archive normally";
    addPanics(r);
    // The dispatch stops at the interrupt, so panics and archive failures of the same run are
    // reported through this record or not at all.
    if (auto p = panicErr()) r.reason += "; and " + p->message() + " (panics)";
    addArchiveFailures(r, store);
    if (auto f = store.FirstFailure()) r.reason += "; and " + f->message + " (archive_write_failed)";
    addNoDriveRead(r);
    r.note = "the archive holds every entry collected before the stop and its summaries; artifact was cut off where "
             "the stop found it, and the definitions after it were not started";
    write_record(store, r);
}

void writePanicked(RunStore& store) {
    // An existing record is kept: a panic that comes after the close must not replace the cause
    // already stored.
    if (store.LoadFile(kIncompleteEntry)) {
        logging::log_print(
            "the panic is not added to summary/incomplete.json: the archive has it already (written by the "
            "collection's close); see the log");
        return;
    }
    auto p = panicErr();
    if (!p) return;
    Incomplete r;
    addPanics(r);
    // Compares with the exact text that collectionPanicked passes in panics.cpp; the two must
    // change together. panicErr prefers the panic that ended the collection over earlier ones, so
    // this branch is taken even if a source panicked first.
    if (p->record.ended == "the collection") {
        r.stop = "a critical error (a panic) in the collector";
        r.stop_time = rfc3339_utc(p->record.time);
        r.last_log_line = p->record.before;
        r.set_where(progressOf());
        r.reason = "a critical error (a panic) in the collector stopped the collection: " + p->message();
        r.note = "the archive holds the entries written before the panic; nothing was collected after it, and the "
                 "summaries that the collection writes when it closes were not written; see the log for the stack";
    } else {
        // Only the phase: the progress now is the close's, not where the panic struck.
        Progress w;
        w.phase = p->record.phase;
        r.set_where(w);
        r.reason = p->message();
        r.note = "the archive holds every other source and artifact and the summaries; what the panics ended is "
                 "missing from where they happened (see panics, and the log for the stacks)";
    }
    addArchiveFailures(r, store);
    if (auto f = store.FirstFailure()) r.reason += "; and " + f->message + " (archive_write_failed)";
    addNoDriveRead(r);
    write_record(store, r);
}

void writeArchiveFailed(RunStore& store) {
    auto first = store.FirstFailure();
    if (!first) return;
    auto stopping = store.StoppingFailure();
    // The failure that stopped the archive explains the record better than an earlier one that did
    // not; the first serves when no stopping failure is known.
    const auto& f = stopping ? *stopping : *first;
    Incomplete r;
    r.stop = "the archive's own file failed";
    r.stop_time = f.time;
    std::optional<ArchiveStopNote> noted;
    {
        std::lock_guard lock(g_mu);
        noted = g_archive_stop;
    }
    if (noted) {
        // Copied field by field instead of through set_where, which would recompute the number and
        // overwrite the one the walk counted.
        r.where = noted->where;
        r.artifacts_not_started = noted->not_started;
        r.reason = f.message +
                   "; the collection stopped at its next source and closed the archive with every entry complete "
                   "before the failure";
    } else {
        // No note means that the walk did not run into the stop, so the current progress gives the
        // phase.
        r.set_where(progressOf());
        r.reason = f.message + "; it failed after the artifacts were collected (phase " + r.where.phase +
                   "), and the archive was closed with every entry complete before the failure";
    }
    r.note = "the entry being written when the archive's file failed was left out (cut off the file, its space free "
             "again; archive_write_failed), and nothing collected after it is in the archive; it holds the entries "
             "written before, the summaries and the log as far as they still fit. Collect again with the output "
             "(-o) on a volume with enough free space";
    addArchiveFailures(r, store);
    addNoDriveRead(r);
    write_record(store, r);
}

void writeNoDriveRead(RunStore& store) {
    std::string why = no_drive_read_reason();
    if (why.empty()) return;
    Incomplete r;
    Progress p;
    p.phase = "closing";
    // Assigned directly so that artifacts_not_started stays 0: this run reached its end.
    r.where = p;
    r.no_drive_read = why;
    r.reason = "no drive's files were read: " + why;
    r.note = "the collection ran to its end: the archive holds what the sources that read no drive's files "
             "collected (the registry, WMI, process memory, commands) and the summaries; no file of a live drive is "
             "in it (summary/drives.json)";
    write_record(store, r);
}

// The order matters: an interrupted run that also panicked gets the interrupt's record, with the
// panic added to its reason. The result is false whenever the archive has had no failure, even if
// a record was written.
bool writeIncomplete(RunStore& store, const Status& collection_error) {
    if (!collection_error && collection_error.error().is(errInterrupted())) {
        writeInterrupted(store);
    } else if (panicErr()) {
        writePanicked(store);
    } else if (store.FirstFailure()) {
        writeArchiveFailed(store);
    } else if (!no_drive_read_reason().empty()) {
        writeNoDriveRead(store);
    }
    return store.FirstFailure().has_value() && store.LoadFile(kIncompleteEntry).has_value();
}

}  // namespace qn::run
