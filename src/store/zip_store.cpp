/*
 * Stores files, JSON records and log text as entries of one ZIP archive, all through a single
 * zip::Writer. zmu_ serialises the use of that writer and mu_ guards the log buffer; where both
 * are held, zmu_ is taken first, so log lines can still arrive while an entry is written. A
 * storing call passes gate(), which knows who may use the store, then refuse(), which knows what a
 * damaged archive still takes. Writer errors go through failed(), which recovers the file and
 * records the failure. cut() hands the archive to a CutStore, which comes back through the same
 * functions under its own identity.
 */
#include "store/zip_store.h"

#include <cstdio>
#include <utility>

#include "base/text.h"
#include "store/entry_name.h"

namespace qn::store {

const Error& err_store_cut() {
    static const Error e = Error::named("store closed: the collection was cut short");
    return e;
}

const Error& err_store_closed() {
    static const Error e = Error::named("store closed");
    return e;
}

// open_entry() and load() both go through this, so a file stored as `a\b` is found again as `a/b`.
std::string slash_name(std::string_view name) {
    std::string s(name);
    for (char& c : s) {
        if (c == '\\') c = '/';
    }
    return s;
}

// "logs/collect.log" counts under "logs"; a name without a slash is its own key.
std::string top_directory(std::string_view name) {
    const auto slash = name.find('/');
    return std::string(slash == std::string_view::npos ? name : name.substr(0, slash));
}

// The number goes before the last extension of the base name: "a/b.tar.gz" with 0 gives
// "a/b.tar_0.gz". A dot in a directory is not an extension, so "a.d/file" gives "a.d/file_0".
std::string numbered_name(std::string_view name, int i) {
    const auto slash = name.rfind('/');
    const std::size_t base = slash == std::string_view::npos ? 0 : slash + 1;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < base) dot = name.size();
    return format("%s_%d%s", name.substr(0, dot), i, name.substr(dot));
}

// ---- the entry writer StoreFile hands out --------------------------------------------

class ZipStore::Entry final : public EntrySink {
public:
    // Sharing ownership of the store keeps its Writer alive for as long as a caller holds this
    // sink, which w_ depends on.
    Entry(std::shared_ptr<ZipStore> k, std::shared_ptr<zip::EntryWriter> w, Caller by, std::string name)
        : k_(std::move(k)), w_(std::move(w)), by_(by), name_(std::move(name)) {}

    Status write(std::span<const std::uint8_t> data) override {
        std::lock_guard lock(k_->zmu_);
        // by_ is fixed when the entry is opened: after a cut, sinks from the store itself stop
        // here, while those opened through the CutStore go on.
        QN_TRY_STATUS(k_->gate(by_));
        // Asked before the writer, so later writes keep reporting the failure that removed the
        // entry instead of the writer's plain "dropped" error.
        if (left_) return fail(left_->to_error());
        if (auto st = w_->write(data); !st) return fail(k_->failed(st.error()));
        return ok();
    }

private:
    friend class ZipStore;
    std::shared_ptr<ZipStore> k_;
    std::shared_ptr<zip::EntryWriter> w_;
    Caller by_;
    std::string name_;
    std::shared_ptr<ArchiveError> left_;  // set once this entry was left out
};

// ---- construction --------------------------------------------------------------------

ZipStore::ZipStore(PrivateTag, zip::File& file, Options options)
    : opt_(std::move(options)), w_(file, opt_.password, opt_.start) {
    w_.hold_room(opt_.hold_room);
    w_.set_fit_room(opt_.fit_room);
    // A negative setting means the pool's default number; 0 makes no pool, and deflate then runs
    // on the caller's thread.
    const int workers = opt_.workers < 0 ? zip::WorkerPool::DefaultWorkers() : opt_.workers;
    if (workers > 0) w_.use_workers(std::make_shared<zip::WorkerPool>(workers));
}

// Called before each create, because the room the closing log entry needs grows with the buffered
// log. Takes mu_, so the caller must not hold it.
void ZipStore::room_for(std::string_view name) {
    // The collection's own records may spend the room; collected entries must leave it.
    if (is_record_entry(name)) {
        w_.set_close_room(0);
        return;
    }
    std::int64_t log_bytes;
    {
        std::lock_guard lock(mu_);
        log_bytes = static_cast<std::int64_t>(log_->size());
    }
    // Log lines repeat themselves: deflate takes them to well under half.
    w_.set_close_room(opt_.summaries_room + log_bytes / 2 + 1024);
}

ZipStore::~ZipStore() = default;

std::shared_ptr<ZipStore> ZipStore::create(zip::File& file) { return create(file, Options{}); }

std::shared_ptr<ZipStore> ZipStore::create(zip::File& file, Options options) {
    // The store has to live in a shared_ptr: open_entry() and cut() call shared_from_this().
    return std::make_shared<ZipStore>(PrivateTag{}, file, std::move(options));
}

Time ZipStore::now() const { return opt_.clock ? opt_.clock() : Time::now(); }

// The caller is nullptr for the store's own methods and the CutStore's address for calls through
// it. cut_by_ is null until the cut, so the first test passes everyone before it. It comes first,
// so the store's own callers hear of the cut even once the archive is closed as well. Needs zmu_.
Status ZipStore::gate(Caller caller) const {
    if (cut_by_ != nullptr && caller != cut_by_) return fail(err_store_cut());
    if (done_) return fail(err_store_closed());
    return ok();
}

void ZipStore::count(std::string_view name) { ++counts_[top_directory(name)]; }

void ZipStore::uncount(std::string_view name) {
    auto it = counts_.find(top_directory(name));
    if (it == counts_.end()) return;
    // A directory that falls to zero is erased, so entry_counts() does not list it as "x=0".
    if (--it->second <= 0) counts_.erase(it);
}

// ---- failures --------------------------------------------------------------------------

void ZipStore::record_failure(const std::shared_ptr<ArchiveError>& ae) {
    if (!first_failure_) first_failure_ = ae;
    if (!stopped_) stopped_ = ae;
    if (static_cast<int>(failures_.size()) < kFailuresListed) {
        failures_.push_back(ae->failure);
    } else {
        ++failures_not_listed_;
    }
}

// Null means the error did not come from the archive's file. Otherwise the file is cut back to its
// complete entries, and the failure is recorded and logged. Once a cut-back has failed, the same
// stuck_ failure is returned without another try.
std::shared_ptr<ArchiveError> ZipStore::file_failure() {
    if (!w_.err()) return nullptr;  // not a failure of the archive's file
    if (stuck_) return stuck_;
    // Taken before recover(), which removes entries from the directory.
    const int before = w_.count();
    zip::Writer::Recovered rec = w_.recover();
    // Filled for certain: recover() reports a failure whenever err() had one, which was checked
    // above.
    const zip::WriteError& we = *rec.failure;

    auto ae = std::make_shared<ArchiveError>();
    ArchiveFailure& f = ae->failure;
    f.what = we.entry.empty() ? "central directory" : "entry";
    f.entry = we.entry;
    f.bytes_written = we.written;
    f.archive_bytes = we.size;
    f.error = we.err.message();
    f.left_out = !we.entry.empty();
    f.time = rfc3339_utc(now());
    // Separates the failed entry from complete ones given up for room: 10 entries before, 7 after
    // and 2 dropped for room leave 1, the failed entry itself, which is then uncounted.
    const int lost = before - w_.count() - static_cast<int>(w_.dropped_for_room().size());
    if (lost > 0) uncount(we.entry);
    for (const auto& gone : w_.dropped_for_room()) {
        uncount(gone);
        const std::string line = format("quarrion: %s was left out of the archive too, to keep room for closing it",
                                        gone);
        if (opt_.log) {
            opt_.log(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    if (!rec.cut) {
        f.cut_back_error = rec.cut.error().message();
        // With the file not cut back, nothing may follow what is in it; refuse() now turns away
        // record entries too, and close_as() writes nothing.
        stuck_ = ae;
    }
    record_failure(ae);
    // The open sink shares this object, so its next write reports the failure. The name test keeps
    // a failure in another entry from being pinned on it.
    if (open_ && open_->w_->dropped() && open_->name_ == f.entry) open_->left_ = ae;

    std::string prefixes;
    for (const auto& p : record_prefixes()) prefixes += (prefixes.empty() ? "" : ", ") + p;
    const std::string line = format(
        "quarrion: %v; the archive takes no more collected entries, only the collection's records (%s), and is closed "
        "with every complete entry",
        ae->message(), prefixes);
    if (opt_.log) {
        opt_.log(line);
    } else {
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    return ae;
}

// An error that is not the file's passes through unchanged and is not recorded, so the store goes
// on taking entries.
Error ZipStore::failed(Error err) {
    if (auto ae = file_failure()) return ae->to_error();
    return err;
}

Error ZipStore::close_failed(Error err) {
    if (auto ae = file_failure()) {
        // The object the failure state holds, so the first failure reads as a close too.
        ae->close = true;
        return ae->to_error();
    }
    auto ae = std::make_shared<ArchiveError>();
    ae->close = true;
    ArchiveFailure& f = ae->failure;
    f.what = "flush at close";
    f.error = err.message();
    f.time = rfc3339_utc(now());
    // Only a failed final flush has sync set; its plain file system message and size are then
    // used. Any other error here is put down to the central directory.
    if (const zip::WriteError* we = err.find<zip::WriteError>(); we && we->sync) {
        f.error = we->err.message();
        f.archive_bytes = we->size;
    } else {
        f.what = "central directory";
    }
    record_failure(ae);
    return ae->to_error();
}

// A stuck archive refuses everything. After a recovered failure, record entries still pass and
// collected ones are refused.
std::optional<Error> ZipStore::refuse(std::string_view name) const {
    if (!stopped_) return std::nullopt;
    if (stuck_) return stuck_->to_error();
    if (is_record_entry(name)) return std::nullopt;
    // A copy, so the refused name does not end up in the failure object that others share.
    ArchiveError copy = *stopped_;
    copy.refused = std::string(name);
    return copy.to_error();
}

std::optional<ArchiveError> ZipStore::archive_failed() {
    std::lock_guard lock(zmu_);
    if (!first_failure_) return std::nullopt;
    return *first_failure_;
}

std::optional<ArchiveError> ZipStore::archive_stopped() {
    std::lock_guard lock(zmu_);
    if (!stopped_) return std::nullopt;
    return *stopped_;
}

std::pair<std::vector<ArchiveFailure>, int> ZipStore::archive_failures() {
    std::lock_guard lock(zmu_);
    return {failures_, failures_not_listed_};
}

// ---- the log ---------------------------------------------------------------------------

Status ZipStore::write_log(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (log_closed_) return fail(err_store_closed());
    if (const auto last = bytes.rfind('\n'); last != std::string_view::npos) {
        // last_line_ becomes the last finished line: "a\nbc\nde" gives last = 4, prev = 1 and
        // "bc". For a newline at 0, last - 1 would wrap around and find that same newline again,
        // hence the separate case.
        const auto prev = last == 0 ? std::string_view::npos : bytes.rfind('\n', last - 1);
        const std::size_t from = prev == std::string_view::npos ? 0 : prev + 1;
        last_line_ = std::string(bytes.substr(from, std::min(last - from, kLastLineMax)));
    }
    // A piece that does not fit is dropped whole and still answered with ok; take_log() reports
    // the dropped bytes in the tail of the next part.
    if (log_->size() + bytes.size() <= kLogBufferMax) {
        log_->append(bytes);
    } else {
        log_dropped_ += static_cast<std::int64_t>(bytes.size());
    }
    return ok();
}

std::string ZipStore::last_log_line() {
    std::lock_guard lock(mu_);
    return last_line_;
}

// Swaps in an empty buffer, so the part is deflated without holding mu_ while new lines collect. A
// final call closes the log to write_log(), ignores the minimum size and therefore always returns
// a part.
std::optional<ZipStore::LogPart> ZipStore::take_log(bool final) {
    std::lock_guard lock(mu_);
    if (final) log_closed_ = true;
    if (!final && log_->size() < kLogPartMin) return std::nullopt;
    LogPart out{std::exchange(log_, std::make_unique<LogBuffer>()), {}};
    if (log_dropped_ > 0) {
        out.tail = format(
            "quarrion: %d bytes of log output dropped from the archive log (buffer limit); the log file next to the "
            "archive is complete\n",
            log_dropped_);
        log_dropped_ = 0;
    }
    return out;
}

Status ZipStore::write_whole(const std::string& name, std::string_view bytes) {
    room_for(name);
    auto created = w_.create_modified(name, std::nullopt);
    if (!created) return fail(failed(created.error()));
    // A new entry has begun, so the sink in open_ no longer stands for the open one and must not
    // be marked by a later failure.
    open_.reset();
    // Counted once the entry exists; if a write then fails and the entry is left out,
    // file_failure() takes the count back.
    count(name);
    if (auto st = (*created)->write(bytes); !st) return fail(failed(st.error()));
    if (auto st = w_.end_open(); !st) return fail(failed(st.error()));
    return ok();
}

Status ZipStore::write_log_part(const std::string& name, LogPart& part) {
    room_for(name);
    auto created = w_.create_modified(name, std::nullopt);
    if (!created) return fail(failed(created.error()));
    open_.reset();
    count(name);
    Status st = part.text->drain([&](std::string_view piece) { return (*created)->write(piece); });
    if (st && !part.tail.empty()) st = (*created)->write(part.tail);
    if (!st) return fail(failed(st.error()));
    if (auto e = w_.end_open(); !e) return fail(failed(e.error()));
    return ok();
}

Status ZipStore::rotate_log() {
    std::optional<LogPart> part = take_log(false);
    if (!part) return ok();
    std::string name;
    {
        std::lock_guard lock(mu_);
        // The number is used up even when writing the part fails, so no later part gets the same
        // name.
        name = format("logs/collect.%d.log", ++log_parts_);
    }
    return write_log_part(name, *part);
}

Status ZipStore::flush_log() {
    LogPart part = *take_log(true);
    std::string name;
    {
        std::lock_guard lock(mu_);
        // A log that was never rotated is "collect.log"; after two parts the rest becomes
        // "collect.3.log".
        name = log_parts_ == 0 ? std::string("logs/collect.log") : format("logs/collect.%d.log", log_parts_ + 1);
    }
    // The text must state totals that include the entry it stands in. With logs=2 it says logs=3,
    // goes back to 2, and write_log_part() then counts the real entry.
    ++counts_["logs"];  // this entry counts itself
    const std::string counts = entry_counts_locked();
    uncount("logs");
    part.tail += format("quarrion: archive entries: %d (%s; this log entry included)\n", w_.count() + 1, counts);
    return write_log_part(name, part);
}

// ---- entries -----------------------------------------------------------------------------

Result<StoredFile> ZipStore::store_file(std::string_view name) { return open_entry(name, std::nullopt, nullptr); }

Result<StoredFile> ZipStore::store_file_modified(std::string_view name, std::optional<Time> modified) {
    return open_entry(name, modified, nullptr);
}

// The stored name can differ from the one asked for, so callers must use the name in the returned
// StoredFile.
Result<StoredFile> ZipStore::open_entry(std::string_view asked, std::optional<Time> modified, Caller caller) {
    std::lock_guard lock(zmu_);
    QN_TRY_STATUS(gate(caller));
    std::string name = slash_name(asked);
    // A bad name is the caller's fault, not the file's: refused before anything is written.
    QN_TRY_STATUS(check_entry_name(name));
    if (auto refused = refuse(name)) return fail(*refused);
    // A due log part has to go in before the new entry opens, since entries are written one after
    // another. If it fails, a record entry may still pass refuse() and carry on.
    if (auto rotated = rotate_log(); !rotated) {
        // The log part failed the file: this entry obeys that failure too.
        if (auto refused = refuse(name)) return fail(*refused);
    }
    // This ends the entry opened before, so an error here may belong to that one.
    auto exists = w_.exists(name);
    if (!exists) return fail(failed(exists.error()));
    if (*exists) {
        // The first free number wins: with "a/b.txt" and "a/b_0.txt" present, the next becomes
        // "a/b_1.txt".
        for (int i = 0;; ++i) {
            std::string candidate = numbered_name(name, i);
            auto taken = w_.exists(candidate);
            if (!taken) return fail(failed(taken.error()));
            if (!*taken) {
                name = std::move(candidate);
                break;
            }
        }
    }
    room_for(name);
    auto created = w_.create_modified(name, modified);
    if (!created) return fail(failed(created.error()));
    count(name);
    auto entry = std::make_shared<Entry>(shared_from_this(), *created, caller, name);
    // Kept so that file_failure() can mark the sink when its entry is left out.
    open_ = entry;
    return StoredFile{name, entry};
}

Status ZipStore::insert_struct(std::string_view first, std::string_view second, const json::Value& record) {
    return insert(first, second, record, nullptr);
}

// The entry is complete when this returns, so unlike open_entry() there is no sink to hand out.
Status ZipStore::insert(std::string_view first, std::string_view second, const json::Value& record, Caller caller) {
    const std::string& text = record.text();  // encoded when the value was made, outside the lock
    std::lock_guard lock(zmu_);
    QN_TRY_STATUS(gate(caller));
    const std::string name = format("artifacts/%s/%s.json", first, second);
    if (auto refused = refuse(name)) return fail(*refused);
    if (auto rotated = rotate_log(); !rotated) {
        if (auto refused = refuse(name)) return fail(*refused);
    }
    return write_whole(name, text);
}

Result<std::string> ZipStore::load_file(std::string_view name) { return load(name, nullptr); }

// Reading ends the open entry, so a caller must finish writing its sink before loading anything.
// refuse() is not asked: a stopped archive can still be read, a closed one cannot.
Result<std::string> ZipStore::load(std::string_view name, Caller caller) {
    std::lock_guard lock(zmu_);
    QN_TRY_STATUS(gate(caller));
    auto data = w_.read(slash_name(name));
    if (!data) return fail(failed(data.error()));
    return data;
}

Status ZipStore::end_open_entry() {
    std::lock_guard lock(zmu_);
    QN_TRY_STATUS(gate(nullptr));
    if (auto st = w_.end_open(); !st) return fail(failed(st.error()));
    return ok();
}

int ZipStore::entries() {
    std::lock_guard lock(zmu_);
    return entries_locked();
}

// For code that already holds zmu_, as entry_counts_locked() is for flush_log().
int ZipStore::entries_locked() { return w_.count(); }

std::string ZipStore::entry_counts() {
    std::lock_guard lock(zmu_);
    return entry_counts_locked();
}

std::string ZipStore::entry_counts_locked() const {
    std::string s;
    for (const auto& [top, n] : counts_) {
        if (!s.empty()) s += ' ';
        s += format("%s=%d", top, n);
    }
    return s;
}

// ---- closing and cutting -------------------------------------------------------------------

Status ZipStore::close() { return close_as(nullptr); }

Status ZipStore::close_as(Caller caller) {
    std::lock_guard lock(zmu_);
    QN_TRY_STATUS(gate(caller));
    // Set before anything is written, so closing is tried once; a second call gets the closed
    // error even if the first failed.
    done_ = true;
    if (stuck_) {
        // Closes the log and discards its text, as the archive can take no more entries.
        take_log(true);
        return fail(stuck_->to_error());
    }
    w_.set_fit_room(0);  // the last entry is being written: only the directory remains
    // A failure here does not end the close: the directory must still be written, or the complete
    // entries could not be opened.
    Status log_err = flush_log();
    if (!log_err) {
        const std::string text = format("store: writing the log entry failed: %v\n", log_err.error());
        // The log was closed by flush_log(), so this message can only go to stderr.
        if (opt_.print_stderr) {
            opt_.print_stderr(text);
        } else {
            std::fputs(text.c_str(), stderr);
        }
    }
    if (auto st = w_.close(); !st) {
        Error cerr = close_failed(st.error());
        if (!log_err) return fail(Error(format("%v (writing the log entry also failed: %v)", cerr, log_err.error()), cerr));
        return fail(cerr);
    }
    // True once directory and flush succeeded, even when the log entry failed; that error is still
    // returned.
    finished_ = true;
    return log_err;
}

bool ZipStore::finished() {
    std::lock_guard lock(zmu_);
    return finished_;
}

CutResult ZipStore::cut() {
    std::lock_guard lock(zmu_);
    CutResult r;
    if (cut_by_ != nullptr) {
        r.err = fail(err_store_cut());
        return r;
    }
    if (done_) {
        r.err = fail(err_store_closed());
        return r;
    }
    r.store = std::make_shared<CutStore>(shared_from_this());
    // Compared by address only. From here on gate() turns away the store's own callers and the
    // sinks they hold.
    cut_by_ = r.store.get();
    auto ended = w_.end_or_drop_open(kCutComment);
    if (!ended) {
        r.err = fail(ended.error());
        return r;
    }
    const zip::OpenEntry& oe = ended->entry;
    if (!oe.name.empty()) {
        r.unfinished.name = oe.name;
        r.unfinished.bytes = oe.written;
        r.unfinished.kept = oe.kept;
        if (oe.end_err) r.unfinished.end_err = oe.end_err->message();
        // open_entry() counted it when it was opened.
        if (!oe.kept) uncount(oe.name);
    }
    // Holds an error only when the entry was left out and cutting the file back failed. r.store is
    // set either way.
    r.err = std::move(ended->cut);
    return r;
}

// ---- the cut store -------------------------------------------------------------------------

Result<StoredFile> CutStore::store_file(std::string_view name) { return k_->open_entry(name, std::nullopt, this); }

Status CutStore::insert_struct(std::string_view first, std::string_view second, const json::Value& record) {
    // Passing `this` is what gets the call through gate(), which compares it with cut_by_.
    return k_->insert(first, second, record, this);
}

Result<std::string> CutStore::load_file(std::string_view name) { return k_->load(name, this); }

int CutStore::entries() { return k_->entries(); }

std::string CutStore::entry_counts() { return k_->entry_counts(); }

Status CutStore::close() { return k_->close_as(this); }

}  // namespace qn::store
