/*
 * Passes a run's records and text entries to the zip store, and at the end closes the store, then
 * the file.
 */
#include "collect/zip_run_store.h"

#include "collect/log.h"

namespace qn::collect {

Status ZipRunStore::InsertStruct(std::string_view table, std::string_view id, const std::string& json) {
    auto v = json::Value::raw(json);
    if (!v) return fail(v.error());
    return zs_->insert_struct(table, id, *v);
}

Status ZipRunStore::StoreText(std::string_view name, std::string_view content) {
    auto f = zs_->store_file(name);
    if (!f) return fail(f.error());
    QN_TRY_STATUS(f->writer->write(content));
    return zs_->end_open_entry();
}

Status ZipRunStore::teardown() {
    Status closed = zs_->close();
    if (!closed && closed.error().is(store::err_store_cut())) return closed;  // the cut owns the file
    // The file is closed even when closing the store failed; the store's error, being the earlier
    // one, is returned first.
    Status file_closed = file_->close();
    if (!closed) return closed;
    return file_closed;
}

}  // namespace qn::collect
