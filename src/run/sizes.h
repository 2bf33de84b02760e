/*
 * Declares a store that wraps another store, and the plain records it fills. SizeTracker offers
 * the same interface as the store beneath it, so callers store entries as usual while it keeps the
 * figures. Its Record methods add findings that do not pass through the store as entries, and
 * summary, truncations and unreadable hand out copies. Create it with std::make_shared, because
 * the writers it returns hold a reference to it.
 */
#pragma once
// The size tracker: every entry the collector stores passes through it, so the run can
// say how much each definition put into the archive, which entries were largest, and
// which patterns were truncated or met unreadable directories.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "run/driver.h"
#include "store/store.h"

namespace qn::run {

struct ArtifactSize {
    std::string artifact;
    std::int64_t bytes = 0;
    int files = 0;
    int records = 0;
    // One item for each RecordTruncation call; a pattern reported twice appears twice.
    std::vector<std::string> truncated_patterns;
    json::Object to_json() const;
};

struct EntrySize {
    std::string path;
    std::string artifact;
    // Grows with each successful write while the entry is being written.
    std::int64_t bytes = 0;
    json::Object to_json() const;
};

// One pattern that matched more than limit paths, of which kept were used.
struct Truncation {
    std::string artifact, pattern;
    int kept = 0, limit = 0;
    json::Object to_json() const;
};

// Holds either of two findings: a pattern that could not list directories, with mount_point and
// klass empty and patterns 0, or a place that was not looked at, with those fields filled in.
struct UnreadableGlob {
    std::string artifact, pattern;
    int count = 0;
    std::vector<std::string> sample;
    std::string mount_point, klass;
    int patterns = 0;
    json::Object to_json() const;
};

struct SizeSummary {
    std::int64_t total_bytes = 0;
    int file_count = 0, record_count = 0;
    // Both are sorted by bytes, largest first; top_artifacts repeats the first 20 at most.
    std::vector<ArtifactSize> top_artifacts, artifacts;
    std::vector<EntrySize> largest_entries;
    // Left unset by summary; writeSizeSummary fills it in.
    std::optional<int> archive_entries;
    json::Object to_json() const;
};

class SizeTracker final : public store::Store,
                          public store::ModifiedTimeStore,
                          public std::enable_shared_from_this<SizeTracker> {
public:
    explicit SizeTracker(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)) {}

    Result<store::StoredFile> store_file(std::string_view name) override;
    Status insert_struct(std::string_view table, std::string_view id, const json::Value& record) override;
    Result<std::string> load_file(std::string_view name) override { return inner_->load_file(name); }
    Result<store::StoredFile> store_file_modified(std::string_view name, std::optional<Time> modified) override;

    void RecordTruncation(const std::string& artifact, const std::string& pattern, int kept, int limit);
    void RecordUnreadable(const std::string& artifact, const std::string& pattern, int count,
                          const std::vector<std::string>& sample);
    void RecordUnreachable(const std::string& artifact, const std::string& mount_point, const std::string& klass,
                           const std::string& pattern, int count, int patterns,
                           const std::vector<std::string>& sample);

    void setCurrent(const std::string& name);
    void forget(const std::string& entry);
    // Not const: it closes the open entry, after which forget can no longer take that entry back.
    SizeSummary summary();
    std::vector<Truncation> truncations();
    std::vector<UnreadableGlob> unreadable();

    store::Store& inner() { return *inner_; }

    // Called by the counting writer.
    void counted(const std::shared_ptr<EntrySize>& entry, std::int64_t n);

private:
    Result<store::StoredFile> track(Result<store::StoredFile> r, const std::string& artifact);
    void close_open_locked();
    ArtifactSize& size_of_locked(const std::string& artifact);

    std::shared_ptr<store::Store> inner_;
    // Guards the fields below it. inner_ is used without it.
    std::mutex mu_;
    // The name that newly opened files are charged to, as last given to setCurrent.
    std::string current_;
    std::map<std::string, ArtifactSize> artifacts_;
    // Shared with the entry's CountingWriter; null when no entry is open.
    std::shared_ptr<EntrySize> open_;
    std::vector<EntrySize> largest_;
    std::vector<Truncation> truncated_;
    std::vector<UnreadableGlob> unreadable_;
};

// Writes truncations.json, unreadable_dirs.json and sizes.json with their log lines.
void writeSizeSummary(RunStore& store, SizeTracker& tracker);

}  // namespace qn::run
