#pragma once
// The Store: the single door into the archive for every writer of the run. Three
// operations every store has; further abilities are separate interfaces that callers
// look for with dynamic_cast and use where present:
//
//   if (auto* m = dynamic_cast<store::ModifiedTimeStore*>(&st)) m->store_file_modified(name, t);
//
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "store/failure.h"

namespace qn::store {

// The writer StoreFile hands out for an entry's content. Use it before the next
// operation on the store: opening, checking or reading another entry ends this one.
class EntrySink {
public:
    virtual ~EntrySink() = default;
    // All of `data`, or an error.
    virtual Status write(std::span<const std::uint8_t> data) = 0;
    Status write(std::string_view text) {
        return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
};

struct StoredFile {
    std::string name;  // the name actually used (a free variant of the one asked for)
    std::shared_ptr<EntrySink> writer;
};

class Store {
public:
    virtual ~Store() = default;
    // Opens a new entry under `name`, or under a free variant of it ("a/b_0.txt").
    virtual Result<StoredFile> store_file(std::string_view name) = 0;
    // Writes `record` (compact JSON; a json::Object, a record with to_json() or
    // json::Value::raw text all convert) as the entry "artifacts/<first>/<second>.json".
    virtual Status insert_struct(std::string_view first, std::string_view second, const json::Value& record) = 0;
    // The content of an entry already in the archive.
    virtual Result<std::string> load_file(std::string_view name) = 0;
};

// ---- abilities callers look for ----------------------------------------------------

class ModifiedTimeStore {
public:
    virtual ~ModifiedTimeStore() = default;
    // As store_file, stamped with `modified` (now when nullopt).
    virtual Result<StoredFile> store_file_modified(std::string_view name, std::optional<Time> modified) = 0;
};

class OpenEntryEnder {
public:
    virtual ~OpenEntryEnder() = default;
    virtual Status end_open_entry() = 0;
};

class EntryCounter {
public:
    virtual ~EntryCounter() = default;
    // Entries in the archive.
    virtual int entries() = 0;
    // "top=count" per top directory, sorted, joined by spaces ("C:=2 artifacts=1").
    virtual std::string entry_counts() = 0;
};

class Closer {
public:
    virtual ~Closer() = default;
    virtual Status close() = 0;
};

class FinishReporter {
public:
    virtual ~FinishReporter() = default;
    // The close completed: the central directory is written and the file flushed.
    virtual bool finished() = 0;
};

class LogLineReporter {
public:
    virtual ~LogLineReporter() = default;
    // The last complete line the log sink received (at most 1024 bytes).
    virtual std::string last_log_line() = 0;
};

class FailureReporter {
public:
    virtual ~FailureReporter() = default;
    // The first failure of the archive's file.
    virtual std::optional<ArchiveError> archive_failed() = 0;
    // The failure that stops the collection (never cleared once set).
    virtual std::optional<ArchiveError> archive_stopped() = 0;
    // The first 20 failures, and how many more there were.
    virtual std::pair<std::vector<ArchiveFailure>, int> archive_failures() = 0;
};

// What a cut reports about the entry that was open.
struct Unfinished {
    std::string name;
    std::int64_t bytes = 0;
    bool kept = false;
    std::string end_err;  // why it could not be ended; empty when kept
};

class CutStore;

struct CutResult {
    std::shared_ptr<CutStore> store;  // none when the cut was refused
    Unfinished unfinished;            // empty when no entry was open
    Status err;                       // the refusal, or the failure to leave the entry out
};

class Cutter {
public:
    virtual ~Cutter() = default;
    // Cuts the archive short: from now on only the returned CutStore writes to it.
    virtual CutResult cut() = 0;
};

// The store's own refusals.
const Error& err_store_cut();     // "store closed: the collection was cut short"
const Error& err_store_closed();  // "store closed"

}  // namespace qn::store
