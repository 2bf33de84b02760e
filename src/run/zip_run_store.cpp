/*
 * Lets the run write to a zip store through the RunStore interface. Calls are passed to zs_, with
 * JSON text parsed first and text entries opened, written and ended in one go. Cut stops the
 * normal store and hands back a CutRunStore over the same file, which takes the last entries. From
 * then on that object closes the file, and teardown leaves it alone.
 */
#include "run/zip_run_store.h"

#include "run/log.h"

namespace qn::run {

Status ZipRunStore::InsertStruct(std::string_view table, std::string_view id, const std::string& json) {
    auto v = json::Value::raw(json);
    // Text that does not parse is refused before the store is touched.
    if (!v) return fail(v.error());
    return zs_->insert_struct(table, id, *v);
}

Status ZipRunStore::StoreText(std::string_view name, std::string_view content) {
    return StoreText(name, content, [] {});
}

Status ZipRunStore::StoreText(std::string_view name, std::string_view content, const std::function<void()>& on_open) {
    auto f = zs_->store_file(name);
    if (!f) return fail(f.error());
    // Runs after the entry is open and before its content is written, so a failed open never
    // triggers it.
    on_open();
    QN_TRY_STATUS(f->writer->write(content));
    return zs_->end_open_entry();
}

namespace {

// The archive after a cut, as the run writes its last entries and closes it.
class CutRunStore final : public RunStore {
public:
    CutRunStore(std::shared_ptr<store::CutStore> cs, std::shared_ptr<zip::File> file)
        : cs_(std::move(cs)), file_(std::move(file)) {}
    // After a cut, log text is dropped and success reported, so callers that log need no special
    // case.
    Status write_log(std::string_view) override { return ok(); }
    Status InsertStruct(std::string_view table, std::string_view id, const std::string& json) override {
        auto v = json::Value::raw(json);
        if (!v) return fail(v.error());
        return cs_->insert_struct(table, id, *v);
    }
    Status StoreText(std::string_view name, std::string_view content) override {
        return StoreText(name, content, [] {});
    }
    Status StoreText(std::string_view name, std::string_view content, const std::function<void()>& on_open) override {
        auto f = cs_->store_file(name);
        if (!f) return fail(f.error());
        on_open();
        return f->writer->write(content);
    }
    Status Close() override {
        Status closed = cs_->close();
        // Both closes run before either result is looked at, so a store error does not leave the
        // file open. The store's error is the one returned.
        Status file_closed = file_->close();
        if (!closed) return closed;
        return file_closed;
    }
    std::int64_t Entries() override { return cs_->entries(); }
    std::string EntryCounts() override { return cs_->entry_counts(); }
    Result<std::string> LoadFile(std::string_view name) override { return cs_->load_file(name); }
    std::shared_ptr<store::Store> AsStore() override { return cs_; }

private:
    std::shared_ptr<store::CutStore> cs_;
    std::shared_ptr<zip::File> file_;
};

}  // namespace

RunStore::CutOutcome ZipRunStore::Cut() {
    store::CutResult r = zs_->cut();
    CutOutcome out;
    // Sharing file_ keeps the file alive for the last entries. Without a store in the result,
    // cut_store stays null.
    if (r.store) out.cut_store = std::make_shared<CutRunStore>(r.store, file_);
    out.unfinished = {r.unfinished.name, r.unfinished.bytes, r.unfinished.kept, r.unfinished.end_err};
    out.err = r.err;
    return out;
}

Status ZipRunStore::teardown() {
    Status closed = zs_->close();
    // Closing the file here would take it away from the CutRunStore, which may still be writing to
    // it.
    if (!closed && closed.error().is(store::err_store_cut())) return closed;  // the cut owns the file
    Status file_closed = file_->close();
    if (!closed) return closed;
    return file_closed;
}

}  // namespace qn::run
