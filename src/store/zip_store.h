#pragma once
// The zip store: the Store over the archive's zip writer. It names entries (unique
// variants, records under artifacts/), carries the run's log into the archive in parts,
// counts entries by top directory, turns failed writes of the archive file into a stop
// of the collection, and lets the run cut the archive short and finish it through a
// CutStore.
//
// Two locks: the archive lock serialises every archive operation (each write into an
// open entry included); the log lock guards only the log buffer, so the log can be
// written while an archive operation runs. Order: archive lock, then log lock.
//
//   auto file = zip::create_file(path);                   // the run owns the file
//   auto st = store::ZipStore::create(**file);             // the file outlives the store
//   auto e = st->store_file("files/host/C/x.txt");         // name + writer
//   e->writer->write(bytes);
//   st->insert_struct("Def", id, record);                  // artifacts/Def/<id>.json
//   st->close();                                           // log part, directory, flush
//   (*file)->close();
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "store/failure.h"
#include "store/store.h"
#include "store/zip/aes.h"
#include "store/zip/file.h"
#include "store/log_buffer.h"
#include "store/zip/writer.h"

namespace qn::store {

class ZipStore final : public std::enable_shared_from_this<ZipStore>,
                       public Store,
                       public ModifiedTimeStore,
                       public OpenEntryEnder,
                       public EntryCounter,
                       public Closer,
                       public FinishReporter,
                       public LogLineReporter,
                       public FailureReporter,
                       public Cutter {
public:
    // Sizes of the log carried into the archive.
    static constexpr std::size_t kLogBufferMax = 32u << 20;  // buffered at most; more is dropped
    static constexpr std::size_t kLogPartMin = 16u << 20;    // moved in at the next entry
    static constexpr std::size_t kLastLineMax = 1024;
    static constexpr int kFailuresListed = 20;
    static constexpr const char* kCutComment =
        "partial: the collection was cut short while this entry was being written; see summary/incomplete.json";

    struct Options {
        zip::PasswordSource password = zip::archive_password();
        // Where the zip data starts in the file (0 for a new archive).
        std::int64_t start = 0;
        // The time of failure records; Time::now when empty.
        std::function<Time()> clock;
        // A log line of the failure handling (without line feed); standard error when empty.
        std::function<void(const std::string&)> log;
        // Text for standard error (the close's log-entry failure); stderr when empty.
        std::function<void(const std::string&)> print_stderr;
        // Room held on the disk for the close (zip::Writer::hold_room): for the summaries
        // beyond the directory and the buffered log, and what a failure keeps at the least.
        bool hold_room = true;
        std::int64_t summaries_room = 32 << 10;
        std::int64_t fit_room = 16 << 10;
        // Threads that deflate and derive keys beside the collection: -1 for
        // WorkerPool::DefaultWorkers (at most 4, never every core), 0 for none.
        int workers = -1;
    };

    static std::shared_ptr<ZipStore> create(zip::File& file);
    static std::shared_ptr<ZipStore> create(zip::File& file, Options options);
    ~ZipStore() override;

    // Store
    Result<StoredFile> store_file(std::string_view name) override;
    Status insert_struct(std::string_view first, std::string_view second, const json::Value& record) override;
    Result<std::string> load_file(std::string_view name) override;
    // Abilities
    Result<StoredFile> store_file_modified(std::string_view name, std::optional<Time> modified) override;
    Status end_open_entry() override;
    int entries() override;
    std::string entry_counts() override;
    Status close() override;
    bool finished() override;
    std::string last_log_line() override;
    std::optional<ArchiveError> archive_failed() override;
    std::optional<ArchiveError> archive_stopped() override;
    std::pair<std::vector<ArchiveFailure>, int> archive_failures() override;
    CutResult cut() override;

    // The log sink: the run's log lines, carried into the archive. Never fails for lack
    // of room (bytes beyond the buffer are counted and dropped); after the final log part
    // was taken it returns err_store_closed().
    Status write_log(std::string_view bytes);

    struct PrivateTag {};
    ZipStore(PrivateTag, zip::File& file, Options options);

private:
    friend class CutStore;
    class Entry;
    using Caller = const CutStore*;

    Status gate(Caller caller) const;
    Result<StoredFile> open_entry(std::string_view name, std::optional<Time> modified, Caller caller);
    Status insert(std::string_view first, std::string_view second, const json::Value& record, Caller caller);
    Result<std::string> load(std::string_view name, Caller caller);
    Status close_as(Caller caller);
    int entries_locked();
    std::string entry_counts_locked() const;

    // When the zip writer holds a failed write of the file: the failure state's error for it
    // (recovering the file first). nullptr otherwise.
    std::shared_ptr<ArchiveError> file_failure();
    Error failed(Error err);
    Error close_failed(Error err);
    std::optional<Error> refuse(std::string_view name) const;
    void record_failure(const std::shared_ptr<ArchiveError>& ae);
    void count(std::string_view name);
    void uncount(std::string_view name);

    // A log part taken from the buffer: its text, then a line or two of its own.
    struct LogPart {
        std::unique_ptr<LogBuffer> text;
        std::string tail;
    };
    std::optional<LogPart> take_log(bool final);
    // Sets the room the writer holds for the close before the entry `name` is created.
    void room_for(std::string_view name);
    Status rotate_log();
    Status flush_log();
    Status write_whole(const std::string& name, std::string_view bytes);
    Status write_log_part(const std::string& name, LogPart& part);
    Time now() const;

    Options opt_;
    zip::Writer w_;

    mutable std::mutex zmu_;  // the archive lock
    std::map<std::string, int> counts_;
    const CutStore* cut_by_ = nullptr;
    bool done_ = false;
    std::shared_ptr<ArchiveError> first_failure_, stopped_, stuck_;
    std::vector<ArchiveFailure> failures_;
    int failures_not_listed_ = 0;
    std::shared_ptr<Entry> open_;
    bool finished_ = false;

    mutable std::mutex mu_;  // the log lock
    std::unique_ptr<LogBuffer> log_ = std::make_unique<LogBuffer>();
    int log_parts_ = 0;
    std::int64_t log_dropped_ = 0;
    bool log_closed_ = false;
    std::string last_line_;
};

// The archive after a cut: only this handle still writes to it and closes it.
class CutStore final : public Store, public EntryCounter, public Closer {
public:
    explicit CutStore(std::shared_ptr<ZipStore> k) : k_(std::move(k)) {}
    Result<StoredFile> store_file(std::string_view name) override;
    Status insert_struct(std::string_view first, std::string_view second, const json::Value& record) override;
    Result<std::string> load_file(std::string_view name) override;
    int entries() override;
    std::string entry_counts() override;
    Status close() override;

private:
    std::shared_ptr<ZipStore> k_;
};

// Entry names: "\" becomes "/"; the top directory is the part before the first "/".
std::string slash_name(std::string_view name);
std::string top_directory(std::string_view name);
// The i-th free variant of a name: "a/b.txt" -> "a/b_<i>.txt", "a/.profile" -> "a/_<i>.profile".
std::string numbered_name(std::string_view name, int i);

}  // namespace qn::store
