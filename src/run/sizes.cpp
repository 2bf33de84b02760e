/*
 * Measures what a run stores and reports it. SizeTracker forwards each store call to the store it
 * wraps; track replaces the returned writer with a CountingWriter, which reports successful writes
 * back through counted, while insert_struct counts records itself. One entry at a time is open;
 * opening the next one, or asking for a summary, closes it into the list of largest entries.
 * writeSizeSummary then turns the collected figures into log lines and three JSON entries.
 */
#include "run/sizes.h"

#include <algorithm>

#include "base/text.h"
#include "run/incomplete.h"
#include "run/log.h"
#include "store/failure.h"

namespace qn::run {
namespace {

constexpr std::size_t kLargest = 20;

// Wraps an entry's real writer. It shares ownership of the tracker and of the entry's figures, so
// both outlive the call that opened the entry for as long as the writer is held.
class CountingWriter final : public store::EntrySink {
public:
    CountingWriter(std::shared_ptr<store::EntrySink> inner, std::shared_ptr<SizeTracker> tracker,
                   std::shared_ptr<EntrySize> entry)
        : inner_(std::move(inner)), tracker_(std::move(tracker)), entry_(std::move(entry)) {}

    Status write(std::span<const std::uint8_t> data) override {
        Status s = inner_->write(data);
        // The sink writes all of it or fails; a failed write counts nothing.
        if (s) {
            tracker_->counted(entry_, static_cast<std::int64_t>(data.size()));
        } else if (const auto* ae = s.error().find<store::ArchiveError>(); ae && ae->entry_left_out()) {
            // The archive will not contain this entry, so what earlier writes counted is taken
            // back. After other errors those bytes stay counted.
            tracker_->forget(entry_->path);
        }
        return s;
    }

private:
    std::shared_ptr<store::EntrySink> inner_;
    std::shared_ptr<SizeTracker> tracker_;
    std::shared_ptr<EntrySize> entry_;
};

json::Value sizes(const std::vector<ArtifactSize>& v) {
    if (v.empty()) return json::Value();  // null, like an absent list
    json::Array a;
    for (const auto& x : v) a.push(json::Value(x.to_json()));
    return json::Value(a);
}

}  // namespace

json::Object ArtifactSize::to_json() const {
    json::Object o;
    o.add("artifact", artifact);
    o.add("bytes", bytes);
    o.add("files", files);
    o.add("records", records);
    o.add_if("truncated_patterns", json::Value(truncated_patterns));
    return o;
}

json::Object EntrySize::to_json() const {
    json::Object o;
    o.add("path", path);
    o.add("artifact", artifact);
    o.add("bytes", bytes);
    return o;
}

json::Object Truncation::to_json() const {
    json::Object o;
    o.add("artifact", artifact);
    o.add("pattern", pattern);
    o.add("kept", kept);
    o.add("limit", limit);
    return o;
}

json::Object UnreadableGlob::to_json() const {
    json::Object o;
    o.add("artifact", artifact);
    o.add("pattern", pattern);
    o.add("count", count);
    o.add("sample", json::Value(sample));
    o.add_if("mount_point", mount_point);
    o.add_if("class", klass);
    o.add_if("patterns", patterns);
    return o;
}

json::Object SizeSummary::to_json() const {
    json::Object o;
    o.add("unit", "bytes written to the store, uncompressed (before zip compression and encryption)");
    o.add("total_bytes", total_bytes);
    // Files and records both count as entries: 3 files and 5 records give 8.
    o.add("entry_count", file_count + record_count);
    o.add("file_count", file_count);
    o.add("record_count", record_count);
    o.add("top_artifacts", sizes(top_artifacts));
    if (largest_entries.empty()) {
        o.add("largest_entries", json::Value());
    } else {
        json::Array a;
        for (const auto& e : largest_entries) a.push(json::Value(e.to_json()));
        o.add("largest_entries", json::Value(a));
    }
    o.add("artifacts", sizes(artifacts));
    o.add("artifact_count", static_cast<int>(artifacts.size()));
    // Without a value the count is written as 0 and the note below is empty.
    o.add("archive_entries", archive_entries.value_or(0));
    o.add("archive_entries_note",
          archive_entries ? "zip entries so far, this summary included; the collection log (logs/collect*.log) is "
                            "added when the archive is closed and its last line has the final count"
                          : "");
    return o;
}

// Finds or creates the row of an artifact; the caller must hold mu_. A new map row starts at zero
// with an empty name, which is why the name is set here.
ArtifactSize& SizeTracker::size_of_locked(const std::string& artifact) {
    auto& a = artifacts_[artifact];
    a.artifact = artifact;
    return a;
}

// Moves the open entry into the largest list; the caller must hold mu_. The entry is copied, so
// bytes written later through its old writer still reach the artifact's total but not this list.
void SizeTracker::close_open_locked() {
    if (!open_) return;
    largest_.push_back(*open_);
    open_.reset();
    std::stable_sort(largest_.begin(), largest_.end(), [](const EntrySize& a, const EntrySize& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        // Equal sizes are ordered by path, so the result does not depend on the order of storing.
        return a.path < b.path;
    });
    // With 20 entries held, a 21st pushes out the smallest. Listed sizes no longer change, so a
    // dropped entry could not have returned to the top.
    if (largest_.size() > kLargest) largest_.resize(kLargest);
}

// Starts the accounting for a newly opened entry. A failed open is passed on unchanged and counts
// nothing, and the previous open entry stays open.
Result<store::StoredFile> SizeTracker::track(Result<store::StoredFile> r, const std::string& artifact) {
    if (!r) return r;
    auto entry = std::make_shared<EntrySize>();
    entry->path = r->name;
    entry->artifact = artifact;
    {
        std::lock_guard lock(mu_);
        close_open_locked();
        // The file is counted on opening, before it has bytes, so an empty file counts as well;
        // forget undoes this.
        size_of_locked(artifact).files += 1;
        open_ = entry;
    }
    // shared_from_this needs the tracker itself to be owned by a shared_ptr; otherwise it throws
    // std::bad_weak_ptr.
    r->writer = std::make_shared<CountingWriter>(r->writer, shared_from_this(), entry);
    return r;
}

Result<store::StoredFile> SizeTracker::store_file(std::string_view name) {
    std::string artifact;
    {
        // The name is copied and the lock released before track runs, because track locks mu_
        // again and std::mutex is not recursive.
        std::lock_guard lock(mu_);
        artifact = current_;
    }
    return track(inner_->store_file(name), artifact);
}

Result<store::StoredFile> SizeTracker::store_file_modified(std::string_view name, std::optional<Time> modified) {
    std::string artifact;
    {
        std::lock_guard lock(mu_);
        artifact = current_;
    }
    // Keeps the modified time if the wrapped store can take one; otherwise the entry is stored by
    // the plain call below and the time is dropped.
    if (auto* m = dynamic_cast<store::ModifiedTimeStore*>(inner_.get())) {
        return track(m->store_file_modified(name, modified), artifact);
    }
    return track(inner_->store_file(name), artifact);
}

Status SizeTracker::insert_struct(std::string_view table, std::string_view id, const json::Value& record) {
    // Returns here on failure, so a record the store refused is not counted.
    QN_TRY_STATUS(inner_->insert_struct(table, id, record));
    std::lock_guard lock(mu_);
    // Records are charged to their table name, not to current_, and weigh as much as their compact
    // JSON text.
    auto& a = size_of_locked(std::string(table));
    a.records += 1;
    a.bytes += static_cast<std::int64_t>(json::compact(record).size());
    return ok();
}

void SizeTracker::counted(const std::shared_ptr<EntrySize>& entry, std::int64_t n) {
    std::lock_guard lock(mu_);
    size_of_locked(entry->artifact).bytes += n;
    entry->bytes += n;
}

void SizeTracker::forget(const std::string& name) {
    std::lock_guard lock(mu_);
    // Only the entry still open can be taken back. Once another entry was opened or a summary
    // taken, its figures are settled and this call does nothing.
    if (!open_ || open_->path != name) return;
    auto& a = size_of_locked(open_->artifact);
    // If 100 bytes had been counted, the row loses 100 bytes and one file. A row that falls back
    // to zero is skipped by summary.
    a.bytes -= open_->bytes;
    a.files -= 1;
    open_.reset();
}

void SizeTracker::setCurrent(const std::string& name) {
    std::lock_guard lock(mu_);
    current_ = name;
}

void SizeTracker::RecordTruncation(const std::string& artifact, const std::string& pattern, int kept, int limit) {
    std::lock_guard lock(mu_);
    size_of_locked(artifact).truncated_patterns.push_back(pattern);
    truncated_.push_back({artifact, pattern, kept, limit});
}

void SizeTracker::RecordUnreadable(const std::string& artifact, const std::string& pattern, int count,
                                   const std::vector<std::string>& sample) {
    std::lock_guard lock(mu_);
    // The empty mount point and class mark this as a plain listing failure; writeSizeSummary picks
    // its wording by them.
    unreadable_.push_back({artifact, pattern, count, sample, "", "", 0});
}

void SizeTracker::RecordUnreachable(const std::string& artifact, const std::string& mount_point,
                                    const std::string& klass, const std::string& pattern, int count, int patterns,
                                    const std::vector<std::string>& sample) {
    std::lock_guard lock(mu_);
    unreadable_.push_back({artifact, pattern, count, sample, mount_point, klass, patterns});
}

SizeSummary SizeTracker::summary() {
    std::lock_guard lock(mu_);
    // Closing first lets the entry still open compete for a place among the largest.
    close_open_locked();
    SizeSummary s;
    for (const auto& [name, a] : artifacts_) {
        // Rows can be all zero after forget. A row with a truncated pattern is kept even if it
        // stored nothing.
        if (a.bytes == 0 && a.files == 0 && a.records == 0 && a.truncated_patterns.empty()) continue;
        s.artifacts.push_back(a);
        s.total_bytes += a.bytes;
        s.file_count += a.files;
        s.record_count += a.records;
    }
    std::stable_sort(s.artifacts.begin(), s.artifacts.end(), [](const ArtifactSize& a, const ArtifactSize& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return a.artifact < b.artifact;
    });
    // The minimum keeps the end of the range inside the list when there are fewer than 20
    // artifacts.
    s.top_artifacts.assign(s.artifacts.begin(), s.artifacts.begin() + std::min<std::size_t>(20, s.artifacts.size()));
    s.largest_entries = largest_;
    return s;
}

std::vector<Truncation> SizeTracker::truncations() {
    // The copy lets the caller log and store the list without holding mu_.
    std::lock_guard lock(mu_);
    return truncated_;
}

std::vector<UnreadableGlob> SizeTracker::unreadable() {
    std::lock_guard lock(mu_);
    return unreadable_;
}

// Reports truncations first, then unreadable places, then sizes. The lists are written even when
// empty, as empty arrays.
void writeSizeSummary(RunStore& store, SizeTracker& tracker) {
    auto truncs = tracker.truncations();
    json::Array ta;
    for (const auto& t : truncs) {
        QN_LOGPRINT("Truncated: %s pattern %s kept the %d shallowest of more than %d matches", t.artifact, t.pattern,
                    t.kept, t.limit);
        ta.push(json::Value(t.to_json()));
    }
    writeSummaryJSON(store, "summary/truncations.json", "truncation summary: ", json::Value(ta));

    auto unread = tracker.unreadable();
    json::Array ua;
    for (const auto& u : unread) {
        // Either field being set means the entry came from RecordUnreachable, which groups several
        // patterns under one place; an empty mount point is then put into words.
        if (!u.klass.empty() || !u.mount_point.empty()) {
            QN_LOGPRINT(
                "Unreadable: %s: %d path(s) met by %d pattern(s) (the first %s) on %s not looked at (%s); their "
                "contents are missing",
                u.artifact, u.count, u.patterns, u.pattern,
                u.mount_point.empty() ? std::string("a file system not in the mount table") : u.mount_point, u.klass);
        } else {
            QN_LOGPRINT("Unreadable: %s pattern %s could not list %d director(ies); their contents are missing",
                        u.artifact, u.pattern, u.count);
        }
        ua.push(json::Value(u.to_json()));
    }
    writeSummaryJSON(store, "summary/unreadable_dirs.json", "unreadable summary: ", json::Value(ua));

    SizeSummary s = tracker.summary();
    QN_LOGPRINT("Collected %d bytes (uncompressed) in %d entries (%d files, %d records) from %d artifacts",
                s.total_bytes, s.file_count + s.record_count, s.file_count, s.record_count,
                static_cast<int>(s.artifacts.size()));
    // The log names at most 10 artifacts, while the JSON holds up to 20 as top artifacts.
    for (std::size_t i = 0; i < s.top_artifacts.size() && i < 10; ++i) {
        const auto& a = s.top_artifacts[i];
        QN_LOG("Largest artifact %s: %s %d bytes (%d files, %d records)", right_aligned(static_cast<int>(i + 1), 2),
               a.artifact, a.bytes, a.files, a.records);
    }
    // The entry is counted before it is written: the count includes it.
    s.archive_entries = static_cast<int>(store.Entries()) + 1;
    // Must follow the assignment above, since to_json reads archive_entries: after 41 entries the
    // text says 42.
    std::string text = json::indented(json::Value(s.to_json()));
    // The line is said only once the entry could be opened.
    if (auto st = store.StoreText("summary/sizes.json", text, [&] {
            QN_LOG("Archive entries so far: %d (summary/sizes.json included; the collection log is added on close)",
                   *s.archive_entries);
        });
        !st) {
        // A failure is logged and not returned, so the caller is not told of it.
        logging::log_print("size summary: " + st.error().text());
    }
}

}  // namespace qn::run
