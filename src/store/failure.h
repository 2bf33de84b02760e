#pragma once
// Failures of the archive's own file (disk full, medium pulled, write refused) and the
// error callers receive for them. The archive keeps every entry complete before the
// failure; afterwards it takes only the collection's records (summaries, the log).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qn::store {

// One failure, as it is listed in the run's summaries.
struct ArchiveFailure {
    std::string what;            // "entry", "central directory" or "flush at close"
    std::string entry;           // the entry being written; empty outside any entry
    std::int64_t bytes_written = 0;  // plain bytes of that entry written before
    std::int64_t archive_bytes = 0;  // size of the archive's file at the failure
    std::string error;           // the file system's message
    bool left_out = false;       // the entry was left out of the archive
    std::string cut_back_error;  // why the file cannot be cut back; empty when it could
    std::string time;            // when it was handled, RFC 3339 UTC to the second

    // What failed, in words ("in the entry ... after ... bytes of it, ...").
    std::string description() const;
    json::Object to_json() const;
};

// The error value a failure gives callers; an Error carries it as payload
// (find<ArchiveError>()).
struct ArchiveError {
    ArchiveFailure failure;
    std::string refused;  // the entry refused because of this earlier failure
    bool close = false;   // the failure happened while closing the archive

    std::string message() const;
    // The entry being written was left out (and nothing was refused).
    bool entry_left_out() const { return refused.empty() && failure.left_out && !failure.entry.empty(); }
    Error to_error() const;
};

// Entry names the archive still takes after a failure: the collection's own records.
std::vector<std::string> record_prefixes();
bool is_record_entry(std::string_view name);

}  // namespace qn::store
