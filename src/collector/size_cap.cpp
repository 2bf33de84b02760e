#include "collector/size_cap.h"

#include <algorithm>

#include "base/bytesize.h"
#include "base/text.h"
#include "base/uuid.h"
#include "collector/hash_withheld.h"
#include "run/log.h"

namespace qn::collector {

std::string CapWords(std::int64_t n) { return size_with_count(n); }

std::string CapText(std::int64_t n) { return n <= 0 ? "none" : CapWords(n); }

CapReader::CapReader(Reader& inner, SizeCap& cap, std::int64_t limit)
    : inner_(inner), cap_(cap), left_(limit), limit_(limit) {}

Result<std::size_t> CapReader::Read(std::span<std::uint8_t> buf) {
    if (limit_ < 0) {
        QN_TRY(auto n, inner_.Read(buf));
        cap_.used += static_cast<std::int64_t>(n);
        return n;
    }
    if (left_ > 0) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf.size())));
        QN_TRY(auto n, inner_.Read(buf.first(want)));
        left_ -= static_cast<std::int64_t>(n);
        cap_.used += static_cast<std::int64_t>(n);
        return n;
    }
    if (over_ || buf.empty()) return std::size_t{0};
    // At the allowance: one more byte says the file went on past it.
    std::uint8_t probe = 0;
    QN_TRY(auto n, inner_.Read(std::span<std::uint8_t>(&probe, 1)));
    if (n > 0) over_ = true;
    return std::size_t{0};
}

std::unique_ptr<SizeCap> SizeCap::New(const artifacts::Attributes& a) {
    if (a.MaxSize <= 0 && a.MaxTotal <= 0 && a.KeepFree <= 0) return nullptr;
    auto c = std::make_unique<SizeCap>();
    if (a.MaxSize > 0) c->maxSize = a.MaxSize;
    if (a.MaxTotal > 0) {
        c->maxTotal = a.MaxTotal;
        c->fill = a.MaxTotalFill;
    }
    if (a.KeepFree > 0) c->keepFree = a.KeepFree;
    c->hashWithheld = a.HashWithheld;
    if (c->maxSize > 0 && c->maxTotal > 0) c->fileLimit = std::min(c->maxSize, c->maxTotal);
    else if (c->maxSize > 0) c->fileLimit = c->maxSize;
    else if (c->maxTotal > 0) c->fileLimit = c->maxTotal;
    return c;
}

std::optional<SizeCap::Withholding> SizeCap::Admit(std::int64_t size) {
    if (maxSize > 0 && size > maxSize) {
        ++overSize;
        overSizeBytes += size;
        return Withholding{"larger than this source's max_size " + CapWords(maxSize) + " (issue #124)", "max_size"};
    }
    if (maxTotal > 0 && size > maxTotal) {
        ++overTotal;
        overTotalBytes += size;
        return Withholding{"larger than this source's whole max_total " + CapWords(maxTotal) + " (issue #124)",
                           "max_total"};
    }
    if (maxTotal > 0 && (full || size > maxTotal - used)) {
        full = !fill;
        ++overTotal;
        overTotalBytes += size;
        return Withholding{
            "over this source's max_total " + CapWords(maxTotal) + ": the newer files of the source took it (issue #124)",
            "max_total"};
    }
    fileLimit = -1;
    if (maxSize > 0) fileLimit = maxSize;
    if (maxTotal > 0) {
        std::int64_t left = std::max<std::int64_t>(maxTotal - used, 0);
        fileLimit = fileLimit < 0 ? left : std::min(fileLimit, left);
    }
    return std::nullopt;
}

std::optional<SizeCap::Withholding> SizeCap::AdmitFree(std::int64_t size,
                                                        const std::function<Result<std::int64_t>()>& free_bytes) {
    if (keepFree <= 0) return std::nullopt;
    Result<std::int64_t> free = free_bytes ? free_bytes() : fail("the output's free space is not asked on Windows");
    if (!free) {
        if (freeUnchecked.empty()) {
            freeUnchecked = free.error().text();
            QN_LOG("keep_free %s not checked: %s; the source copies as without it", CapWords(keepFree), freeUnchecked);
        }
        return std::nullopt;
    }
    if (*free - size >= keepFree) return std::nullopt;
    ++overKeepFree;
    overKeepFreeBytes += size;
    return Withholding{format("the collection's output volume has %d bytes free: copying it would leave less than this "
                              "source's keep_free %s (review of #222)",
                              *free, CapWords(keepFree)),
                       "keep_free", *free};
}

void SizeCap::WithholdBySize(File& f, const std::string& path, const Withholding& w) {
    ++withheld_;
    if (withheld_ <= 20) QN_LOG("%s: content not copied, %s", path, w.reason);
    f.Attributes["content_withheld"] = w.reason;
    f.Attributes["size_cap"] = w.cap;
    if (w.cap == "keep_free") f.Attributes["output_free_bytes"] = w.free_bytes;
}

std::string SizeCap::MarkCut(File& f, const CapReader& r) {
    if (!r.over()) return {};
    ++truncated;
    std::string text = format(
        "the file grew past this source's size cap during the copy: the copy holds its first %d bytes (issue #124)",
        r.limit());
    f.Attributes["content_truncated"] = text;
    f.AddError(format("copy truncated at %d bytes by the size cap of the source", r.limit()));
    return text;
}

void SizeCap::End(store::Store& store, const std::string& name, std::int64_t run_hash_bytes) {
    std::string tail;
    if (keepFree > 0) {
        tail = format("; keep_free %s: withheld %d file(s) (%d bytes)", CapWords(keepFree), overKeepFree,
                      overKeepFreeBytes);
        if (!freeUnchecked.empty()) tail += ", the output's free space not checked: " + freeUnchecked;
    }
    QN_LOG("FILE %s: size cap (max_size %s, max_total %s): copied %d file(s), %d bytes; withheld %d file(s) over "
           "max_size (%d bytes), %d over max_total (%d bytes); truncated %d%s",
           name, CapText(maxSize), CapText(maxTotal), copied, used, overSize, overSizeBytes, overTotal, overTotalBytes,
           truncated, tail);
    std::optional<json::Object> hashes;
    if (hashTally.any()) {
        const HashTally& t = hashTally;
        QN_LOG("FILE %s: hash_withheld: %d hashed, %d changed while hashed, %d over the ceiling, %d over the budget, %d "
               "not read, %d failed; %d bytes read in %ss (the run has read %d of its %s)",
               name, t.hashed, t.changed, t.over_ceiling, t.over_budget, t.not_read, t.failed, t.bytes,
               fixed1(t.seconds), run_hash_bytes, CapWords(kHashWithheldBudget));
        json::Object h;
        h.add("hashed", t.hashed);
        h.add("reused", t.reused);
        h.add("changed_while_hashed", t.changed);
        h.add("over_ceiling", t.over_ceiling);
        h.add("budget_reached", t.over_budget);
        h.add("not_read", t.not_read);
        h.add("failed", t.failed);
        h.add("bytes_read", t.bytes);
        h.add("seconds", t.seconds);
        h.add("ceiling_bytes", kHashWithheldCeiling);
        h.add("run_bytes_read", run_hash_bytes);
        h.add("run_budget_bytes", kHashWithheldBudget);
        hashes = h;
    }
    bool withheld = overSize + overTotal + overKeepFree + truncated > 0;
    if (!withheld && freeUnchecked.empty()) return;
    std::string id = new_record_id("size-cap");
    json::Object r;
    r.add("id", id);
    r.add("type", "size_cap");
    r.add("artifact", name);
    if (maxSize > 0) r.add("max_size", maxSize);
    if (maxTotal > 0) r.add("max_total", maxTotal);
    r.add("copied", copied);
    r.add("copied_bytes", used);
    r.add("over_max_size", overSize);
    r.add("over_max_size_bytes", overSizeBytes);
    r.add("over_max_total", overTotal);
    r.add("over_max_total_bytes", overTotalBytes);
    r.add("truncated", truncated);
    r.add("note",
          "files of this source were recorded without content (attributes.content_withheld, attributes.size_cap) or "
          "copied only up to the cap (attributes.content_truncated); with max_total the files are copied newest "
          "first, so the withheld ones are the oldest");
    if (hashes) r.add("hash_withheld", json::Value(*hashes));
    if (keepFree > 0) r.add("keep_free", keepFree);
    if (overKeepFree > 0) r.add("over_keep_free", overKeepFree);
    if (overKeepFreeBytes > 0) r.add("over_keep_free_bytes", overKeepFreeBytes);
    if (!freeUnchecked.empty()) r.add("keep_free_unchecked", freeUnchecked);
    if (auto s = store.insert_struct(name, id, json::Value(r)); !s) QN_LOG("could not insert struct: %s", s.error());
}

Status StoreGlobTruncation(store::Store& store, const std::string& artifact, const std::string& pattern, int kept,
                           int limit) {
    std::string id = new_record_id("glob-truncation");
    json::Object r;
    r.add("id", id);
    r.add("type", "glob_truncation");
    r.add("artifact", artifact);
    r.add("pattern", pattern);
    r.add("kept", kept);
    r.add("limit", limit);
    r.add("note",
          "the pattern matched more paths than the limit: the walk is breadth-first and stopped at the limit, so the "
          "kept paths are the shallowest; deeper paths (and part of the deepest level reached) are missing");
    return store.insert_struct(artifact, id, json::Value(r));
}

Status StoreGlobUnreadable(store::Store& store, const std::string& artifact, const std::string& pattern, int count,
                           const std::vector<std::string>& sample) {
    std::string id = new_record_id("glob-unreadable");
    json::Object r;
    r.add("id", id);
    r.add("type", "glob_unreadable");
    r.add("artifact", artifact);
    r.add("pattern", pattern);
    r.add("count", count);
    std::vector<std::string> kept(sample.begin(), sample.begin() + std::min<std::size_t>(sample.size(), 20));
    r.add("sample", json::Value(kept));
    r.add("note",
          "directories below the pattern's start that could not be listed (e.g. permission denied) were skipped: "
          "their contents are missing from the collection, not absent on the device");
    return store.insert_struct(artifact, id, json::Value(r));
}

}  // namespace qn::collector
