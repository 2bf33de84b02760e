/*
 * Adapts the zip store to the RunStore interface the run driver works with. Logging, entry counts,
 * closing and loading go straight to the shared ZipStore, while failures are converted on the way
 * out from the store's own types into the driver's Error, FailureInfo and JSON forms. The archive
 * file is held beside the store because the two are closed as separate steps.
 */
#pragma once
// The run's view of the zip store and the archive file under it.
#include <memory>

#include "run/driver.h"
#include "store/zip_store.h"

namespace qn::run {

class ZipRunStore final : public RunStore {
public:
    // Takes the file over entirely, turning it into shared ownership; with the overload below the
    // caller can keep a reference.
    ZipRunStore(std::unique_ptr<zip::File> file, std::shared_ptr<store::ZipStore> zs)
        : file_(std::move(file)), zs_(std::move(zs)) {}
    ZipRunStore(std::shared_ptr<zip::File> file, std::shared_ptr<store::ZipStore> zs)
        : file_(std::move(file)), zs_(std::move(zs)) {}

    Status write_log(std::string_view line) override { return zs_->write_log(line); }
    Status InsertStruct(std::string_view table, std::string_view id, const std::string& json) override;
    Status StoreText(std::string_view name, std::string_view content) override;
    Status StoreText(std::string_view name, std::string_view content, const std::function<void()>& on_open) override;
    void EndOpenEntry() override { (void)zs_->end_open_entry(); }
    Status Close() override { return zs_->close(); }
    std::int64_t Entries() override { return zs_->entries(); }
    std::string EntryCounts() override { return zs_->entry_counts(); }
    std::optional<Error> ArchiveStopped() override {
        if (auto e = zs_->archive_stopped()) return e->to_error();
        return std::nullopt;
    }

    std::optional<FailureInfo> FirstFailure() override {
        if (auto e = zs_->archive_failed()) return FailureInfo{e->message(), e->failure.time};
        return std::nullopt;
    }
    // Tests the same state as ArchiveStopped but yields only message and time, where
    // ArchiveStopped's Error carries the whole ArchiveError as payload.
    std::optional<FailureInfo> StoppingFailure() override {
        if (auto e = zs_->archive_stopped()) return FailureInfo{e->message(), e->failure.time};
        return std::nullopt;
    }
    std::pair<std::vector<json::Value>, int> FailureList() override {
        auto [list, more] = zs_->archive_failures();
        std::vector<json::Value> out;
        for (const auto& f : list) out.emplace_back(f.to_json());
        return {out, more};
    }
    Result<std::string> LoadFile(std::string_view name) override { return zs_->load_file(name); }
    std::string LastLogLine() override { return zs_->last_log_line(); }

    std::shared_ptr<store::Store> AsStore() override { return zs_; }
    bool Finished() override { return zs_->finished(); }
    CutOutcome Cut() override;
    store::ZipStore& zip() { return *zs_; }
    // Closes the store, then the file, unless a cut owns the file.
    Status teardown();

private:
    // Declared before zs_, so that on destruction this object lets go of the store first and the
    // file after it.
    std::shared_ptr<zip::File> file_;
    std::shared_ptr<store::ZipStore> zs_;
};

}  // namespace qn::run
