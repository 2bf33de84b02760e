#pragma once
// The size caps of one FILE source: max_size per file, max_total for the source (newest
// files first), keep_free for the output volume. The cap decides what is copied, limits
// each copy to what is left, and ends with one summary record of what it withheld.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "artifacts/model.h"
#include "base/error.h"
#include "collector/records.h"
#include "collector/view.h"
#include "store/store.h"

namespace qn::collector {

// "2 MB (2097152 bytes)"; a size text that is already a byte count stands alone.
std::string CapWords(std::int64_t n);
// "none" for zero or less.
std::string CapText(std::int64_t n);

// How the files a cap withheld were hashed (hash_withheld).
struct HashTally {
    int hashed = 0, reused = 0, changed = 0, over_ceiling = 0, over_budget = 0, not_read = 0, failed = 0;
    std::int64_t bytes = 0;
    double seconds = 0;
    bool any() const { return hashed + reused + changed + over_ceiling + over_budget + not_read + failed > 0; }
};

class SizeCap;

// Reads at most the cap's allowance; one byte past it marks the copy cut (that byte is
// not passed on). Without a per-file limit it only counts.
class CapReader final : public Reader {
public:
    CapReader(Reader& inner, SizeCap& cap, std::int64_t limit);
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
    std::string ReadVia() const override { return inner_.ReadVia(); }
    std::string ReadViaCheck() const override { return inner_.ReadViaCheck(); }
    bool over() const { return over_; }
    std::int64_t limit() const { return limit_; }

private:
    Reader& inner_;
    SizeCap& cap_;
    std::int64_t left_;
    std::int64_t limit_;  // -1: none
    bool over_ = false;
};

class SizeCap {
public:
    // None when max_size, max_total and keep_free are all zero or less.
    static std::unique_ptr<SizeCap> New(const artifacts::Attributes& a);

    struct Withholding {
        std::string reason;
        std::string cap;  // "max_size", "max_total" or "keep_free"
        std::int64_t free_bytes = -1;
    };
    // Whether a file of this size may be copied; sets the next copy's allowance.
    std::optional<Withholding> Admit(std::int64_t size);
    // After Admit let the file in: the output volume's free space against keep_free.
    std::optional<Withholding> AdmitFree(std::int64_t size, const std::function<Result<std::int64_t>()>& free_bytes);
    // The record of a withheld file (logged for the first 20 of the source).
    void WithholdBySize(File& f, const std::string& path, const Withholding& w);
    // Whether the source's withheld files so far are few enough to log one by one.
    bool LogEach() const { return withheld_ <= 20; }

    std::unique_ptr<CapReader> ReaderFor(Reader& inner) { return std::make_unique<CapReader>(inner, *this, fileLimit); }
    // A copy the cap cut: the record says so; returns the content_truncated text (empty: not cut).
    std::string MarkCut(File& f, const CapReader& r);
    void CountCopied() { ++copied; }

    // Logs the totals and, when anything was withheld or cut, stores the summary record.
    void End(store::Store& store, const std::string& name, std::int64_t run_hash_bytes);

    std::int64_t maxSize = 0, maxTotal = 0, used = 0;
    bool full = false, fill = false;
    std::int64_t fileLimit = -1;
    int copied = 0, overSize = 0, overTotal = 0, truncated = 0;
    std::int64_t overSizeBytes = 0, overTotalBytes = 0;
    bool hashWithheld = false;
    HashTally hashTally;
    std::int64_t keepFree = 0;
    std::int64_t overKeepFreeBytes = 0;
    int overKeepFree = 0;
    std::string freeUnchecked;

private:
    int withheld_ = 0;
};

// The two records the glob matcher's outcome leaves (the summaries count them too).
Status StoreGlobTruncation(store::Store& store, const std::string& artifact, const std::string& pattern, int kept,
                           int limit);
Status StoreGlobUnreadable(store::Store& store, const std::string& artifact, const std::string& pattern, int count,
                           const std::vector<std::string>& sample);

}  // namespace qn::collector
