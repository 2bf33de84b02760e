#pragma once
// summary/incomplete.json: why an archive holds less than the run meant to collect.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "run/driver.h"
#include "run/progress.h"

namespace qn::run {

struct Incomplete {
    bool cut_short = false;
    std::string reason, stop, stop_time, cut_time, cut_after;
    Progress where;
    int artifacts_not_started = 0;
    std::string blocked_note;
    std::optional<json::Value> entry_unfinished;
    std::string last_log_line;
    std::vector<std::string> summaries_not_written;
    std::vector<json::Value> panics;
    int panics_not_listed = 0;
    std::vector<json::Value> archive_write_failed;
    int archive_write_failed_not_listed = 0;
    std::string no_drive_read;
    std::string note;

    void set_where(const Progress& p);
    json::Object to_json() const;
};

inline constexpr const char* kIncompleteEntry = "summary/incomplete.json";

// The parts every variant adds: the critical errors, the archive file's failures, and the
// no-drive-read outcome (which also extends the reason).
void addPanics(Incomplete& r);
void addArchiveFailures(Incomplete& r, RunStore& store);
void addNoDriveRead(Incomplete& r);

// Indented JSON into one entry; failures are logged with the prefix.
void writeSummaryJSON(RunStore& store, const std::string& name, const std::string& prefix, const json::Value& v);

// The run's error when no drive's files were read.
struct NoDriveReadError {
    std::string Reason;
    std::string message() const {
        return "no drive's files were read: " + Reason + " (summary/drives.json, summary/incomplete.json)";
    }
};
// When the error is empty or the interrupt and no drive's files were read: that outcome.
Status withNoDriveRead(Status err);

// The reason no drive's files were read, empty when some were (set by the inventory).
void setNoDriveReadSource(std::function<std::string()> f);

// The dispatch at the normal close: interrupted, critical error, archive failure or no
// drive read, first match only. Answers whether the record is in the archive after an
// archive failure ("recorded").
bool writeIncomplete(RunStore& store, const Status& collection_error);

void writeInterrupted(RunStore& store);
void writePanicked(RunStore& store);
void writeArchiveFailed(RunStore& store);
void writeNoDriveRead(RunStore& store);

// Whether the archive-stop note was taken by the walk (the walk noticed the stop).
// The first place the walk found the archive stopped, with the definitions it did not start.
void noteArchiveStop(const Progress& where, int not_started, int count);
void resetArchiveStop();

}  // namespace qn::run
