#pragma once
// HASH_WALK and HASH_LIST sources, and COMMAND sources with roots_from: tree walks and
// listing commands that hash what they find. None of them runs on Windows; each still
// leaves a report (or a Process record) saying so, in the layout readers of the other
// systems' reports expect.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/store.h"

namespace qn::collector {

// Writes "hashwalk/<name>.json"; a store or write error is returned.
Status CollectHashWalk(store::Store& store, const std::string& name, const artifacts::Source& source);
// Writes "hashlist/<name>.json"; a store or write error is returned.
Status CollectHashList(store::Store& store, const std::string& name, const artifacts::Source& source);

// The report texts, as stored (no final line feed).
std::string HashWalkReportJSON(const std::string& name, const artifacts::Source& source, Time started,
                               double elapsed_seconds);
std::string HashListReportJSON(const std::string& name, const artifacts::Source& source, Time started,
                               double elapsed_seconds);

// The `files` list of a report, as the value of a top-level member: each file object
// compact on a line of its own, indented four blanks; "[]" when there are none.
std::string FilesListJSON(std::span<const json::Value> files);

// Go's %v of a map of counts: "map[a:1 b:2]", keys in order.
std::string CountsText(const std::map<std::string, std::int64_t>& counts);

// The Process record of a COMMAND source with roots_from, which is not run here; the
// caller stores it. Its error is logged.
// `id`, when given, receives the record's id (the entry's name).
json::Object RootsListingProcess(const std::string& name, const artifacts::Source& source, int timeout_seconds,
                                 std::string* id = nullptr);

}  // namespace qn::collector
