#pragma once
// The collection driver: sets the run up, walks the selected definitions through the
// collector, writes the summaries and closes the archive, with clean-ups that run on
// every way out.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "base/error.h"
#include "base/json.h"
#include "run/log.h"
#include "run/run.h"
#include "store/store.h"
#include "store/zip/file.h"

namespace qn::run {

// The archive as the run writes into it. The zip store implements it.
class RunStore : public logging::Writer {
public:
    // One JSON record: artifacts/<table>/<id>.json.
    virtual Status InsertStruct(std::string_view table, std::string_view id, const std::string& json) = 0;
    // One whole entry (summaries, records of the run).
    virtual Status StoreText(std::string_view name, std::string_view content) = 0;
    // The same, calling `on_open` once the entry is open and before its bytes are written.
    virtual Status StoreText(std::string_view name, std::string_view content, const std::function<void()>& on_open) {
        on_open();
        return StoreText(name, content);
    }
    virtual void EndOpenEntry() {}
    virtual Status Close() = 0;
    virtual std::int64_t Entries() = 0;
    virtual std::string EntryCounts() = 0;
    // The archive's file failed in a way that stops the collection.
    virtual std::optional<Error> ArchiveStopped() { return std::nullopt; }

    struct FailureInfo {
        std::string message;
        std::string time;  // RFC 3339, UTC
    };
    // The first failure of the archive's file, and the one that stopped the collection.
    virtual std::optional<FailureInfo> FirstFailure() { return std::nullopt; }
    virtual std::optional<FailureInfo> StoppingFailure() { return std::nullopt; }
    // The failures listed (as records) and how many more there were.
    virtual std::pair<std::vector<json::Value>, int> FailureList() { return {}; }
    virtual Result<std::string> LoadFile(std::string_view name) { return fail("not kept: " + std::string(name)); }
    virtual std::string LastLogLine() { return ""; }
    // The store the collector writes through (tracked for sizes); none for test stores.
    virtual std::shared_ptr<store::Store> AsStore() { return nullptr; }
    // The close completed (central directory written, file flushed).
    virtual bool Finished() { return false; }

    // Cutting the archive short: from then on only the cut store writes to it.
    struct Unfinished {
        std::string name;
        std::int64_t bytes = 0;
        bool kept = false;
        std::string end_err;
    };
    struct CutOutcome {
        std::shared_ptr<RunStore> cut_store;  // none: the store was closing or closed already
        Unfinished unfinished;                // empty name: no entry was open
        Status err;
    };
    virtual CutOutcome Cut() { return {}; }
};

class SizeTracker;

// One state report written at the normal end: its entry name and its content, or
// nothing when there is nothing to report.
struct StateReport {
    std::string name;
    std::function<std::optional<std::string>()> content;
};

// The collector as the driver uses it.
class SourceCollector {
public:
    virtual ~SourceCollector() = default;
    virtual void Collect(const std::string& definition, const artifacts::Source& source) = 0;
    virtual bool Interrupted() = 0;
};

// A created archive: the store and how to tear it down (closes the store, then the file).
struct CreatedStore {
    std::shared_ptr<RunStore> store;
    std::function<Status()> teardown;
};

// The collaborators the driver reaches through seams. Defaults are the real ones where
// they exist.
struct Hooks {
    std::function<std::string()> output_flag;  // the -o value
    std::function<void(const std::string&)> open_log;  // opens the log file
    std::function<Unpacked(const EmbeddedFiles&)> unpack;
    std::function<Status(bool)> enforce_admin;
    // Creates the archive file, the store over it, and writes the two _config records.
    std::function<Result<CreatedStore>(const std::string& path, const artifacts::Configuration&,
                                       const std::vector<artifacts::ArtifactDefinition>&)>
        create_store;
    std::function<Result<std::unique_ptr<SourceCollector>>(RunStore&, const std::shared_ptr<SizeTracker>&,
                                                           const std::string& temp_dir,
                                                           const std::vector<artifacts::ArtifactDefinition>&)>
        new_collector;
    std::string console_note;              // from quietConsole, written after the start line
    std::function<void()> console_restore;  // from quietConsole; the forced exit calls it too
    // Called as the collection starts (the Server service's first reading).
    std::function<void()> collection_starts;
    // The state reports in the order they are written (server service, NTFS volumes,
    // VSS, CIM, drives, mounts); their subsystems fill them in.
    std::vector<StateReport> state_reports;
};
Hooks default_hooks();

// The archive-file and store creation of the run (record writing included).
Result<CreatedStore> createStore(const std::string& path, const artifacts::Configuration& config,
                                 const std::vector<artifacts::ArtifactDefinition>& selected);
// The same over a file already made (tests give it one that fails).
Result<CreatedStore> createStoreOn(std::shared_ptr<zip::File> file, const artifacts::Configuration& config,
                                   const std::vector<artifacts::ArtifactDefinition>& selected);

// Runs one collection. The Run is returned whenever it was made.
struct Outcome {
    std::optional<Run> run;
    Status status;
};
Outcome collectRun(const artifacts::Configuration& config, const std::vector<artifacts::ArtifactDefinition>& all,
                   const EmbeddedFiles& embedded, const Hooks& hooks);

// Interrupt request (the console handler calls it); the collection stops at its next
// definition.
void requestInterrupt();
bool interruptRequested();
void resetInterrupt();
const Error& errInterrupted();

}  // namespace qn::run
