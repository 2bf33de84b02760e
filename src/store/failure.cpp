/*
 * Turns a recorded archive failure into the texts, JSON and Error values that others see, and
 * decides which entry names count as the collection's own records. An ArchiveError wraps one
 * ArchiveFailure with its circumstances: message() picks the wording from them, and to_error()
 * attaches the whole value so that a caller can get at the fields again.
 */
#include "store/failure.h"

#include "base/text.h"

namespace qn::store {

std::string ArchiveFailure::description() const {
    if (what == "entry")
        return format("in the entry %s after %d bytes of it, the archive's file at %d bytes: %s", entry, bytes_written,
                      archive_bytes, error);
    if (what == "flush at close") return "the flush of its file to the disk: " + error;
    if (what == "central directory") return format("its central directory, the archive's file at %d bytes: %s", archive_bytes, error);
    return error;
}

json::Object ArchiveFailure::to_json() const {
    json::Object o;
    o.add("what", what);
    o.add_if("entry", entry);
    o.add("bytes_written", bytes_written);
    o.add("archive_bytes", archive_bytes);
    o.add("error", error);
    o.add("left_out", left_out);
    o.add_if("cut_back_error", cut_back_error);
    o.add("time", time);
    return o;
}

// The order of the tests decides the wording. A refusal comes first because its failure field
// describes the earlier failure, whose left_out or cut_back_error may be set too and would
// otherwise blame the wrong entry.
std::string ArchiveError::message() const {
    if (!refused.empty()) {
        const std::string at = failure.entry.empty() ? std::string("its central directory") : failure.entry;
        return format("%s was not written: writing the archive failed before (at %s: %s), and the archive takes no more "
                      "collected entries",
                      refused, at, failure.error);
    }
    if (close) return "closing the archive failed: " + failure.description();
    if (!failure.cut_back_error.empty())
        return format("writing the archive failed (%s), and its file could not be cut back (%s): nothing more is written to it",
                      failure.description(), failure.cut_back_error);
    if (failure.left_out && !failure.entry.empty())
        return format("writing the archive failed (%s): the entry was left out of the archive", failure.description());
    return "writing the archive failed: " + failure.description();
}

Error ArchiveError::to_error() const { return Error(message()).with_payload(*this); }

// The trailing slash is part of the prefix: "logs/run.txt" is a record, "logs2/run.txt" is not.
std::vector<std::string> record_prefixes() { return {"summary/", "logs/"}; }

bool is_record_entry(std::string_view name) {
    for (const auto& p : record_prefixes()) {
        if (name.starts_with(p)) return true;
    }
    return false;
}

}  // namespace qn::store
