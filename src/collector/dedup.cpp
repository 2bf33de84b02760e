#include "collector/dedup.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "base/text.h"
#include "run/log.h"
#include "sys/host.h"

namespace qn::collector {
namespace {

// Carried into a withheld file's memory, in this order.
const char* const kWithholding[] = {"content_withheld", "size_cap",        "cloud_only",  "file_attributes",
                                    "st_flags",         "list_only_drive", "remote_copy"};

std::string last_element(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool unhex(std::string_view h, std::uint8_t* out, std::size_t n) {
    if (h.size() != 2 * n) return false;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = val(h[2 * i]), lo = val(h[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

}  // namespace

PackedHashes::PackedHashes(const std::map<std::string, std::string>& hashes) {
    auto get = [&](const char* name) -> std::string_view {
        auto it = hashes.find(name);
        return it == hashes.end() ? std::string_view() : std::string_view(it->second);
    };
    if (hashes.size() == 3 && unhex(get("MD5"), bin_.data(), 16) && unhex(get("SHA-1"), bin_.data() + 16, 20) &&
        unhex(get("SHA-256"), bin_.data() + 36, 32))
        return;
    other_ = std::make_unique<std::map<std::string, std::string>>(hashes);
}

std::map<std::string, std::string> PackedHashes::unpack() const {
    if (other_) return *other_;
    const std::span<const std::uint8_t> b(bin_);
    return {{"MD5", crypto::hex(b.subspan(0, 16))}, {"SHA-1", crypto::hex(b.subspan(16, 20))}, {"SHA-256", crypto::hex(b.subspan(36, 32))}};
}

std::string CopyMemory::export_path(const CopiedFile& c) const {
    if (c.export_prefix == CopiedFile::kWholeExport) return std::string(c.text.get() + c.src_len, c.export_len);
    return export_prefixes_[c.export_prefix] + std::string(c.srcpath());
}

std::uint32_t CopyMemory::artifact_index(const std::string& name) {
    auto [it, added] = artifact_ids_.try_emplace(name, static_cast<std::uint32_t>(artifacts_.size()));
    if (added) artifacts_.push_back(name);
    return it->second;
}

SourceStamp StampOf(const doublestar::FileInfo& info) {
    Time t = Time::from(info.mod_time);
    return SourceStamp{info.size, t.sec, t.nsec};
}

std::vector<std::string> CopyKeysOf(const std::string& path,
                                    const std::function<std::string(const std::string&)>& host_path) {
    std::vector<std::string> keys;
    keys.push_back(std::string("p") + '\0' + ascii_lower(path));
    if (last_element(path).find(':') == std::string::npos && host_path) {
        std::string real = host_path(path);
        if (!real.empty()) keys.push_back(std::string("r") + '\0' + ascii_lower(real));
    }
    return keys;
}

bool CopyMemory::EarlierCopy(File& f, const std::string& path, const std::vector<std::string>& keys,
                             const SourceStamp& stamp, bool skip_copied, bool* found) {
    const CopiedFile* hit = nullptr;
    for (const auto& k : keys) {
        if (auto at = copied_.find(text_digest(k))) {
            hit = &copies_[*at];
            break;
        }
    }
    if (found) *found = hit != nullptr;
    if (hit == nullptr) return false;
    const std::string& artifact = artifacts_[hit->artifact];
    auto reuse = [&] {
        f.Size = hit->size;
        f.ExportPath = export_path(*hit);
        f.Hashes = hit->hashes.unpack();
        json::Object d;
        d.add("artifact", artifact);
        d.add("path", std::string(hit->srcpath()));
        f.Attributes["duplicate_of"] = json::Value(d);
    };
    if (hit->stamp == stamp) {
        reuse();
        return true;
    }
    if (skip_copied) {
        QN_LOG("%s: changed since %s copied it, not copied again (skip_copied)", path, artifact);
        std::int64_t size_now = static_cast<std::int64_t>(f.Size);
        reuse();
        std::string copied_at = rfc3339nano_local(hit->at);
        json::Object n;
        n.add("artifact", artifact);
        n.add("path", std::string(hit->srcpath()));
        n.add("export_path", export_path(*hit));
        n.add("copied_at", copied_at);
        n.add("copied_size", hit->stamp.size);
        n.add("copied_modified", rfc3339nano_local(Time{hit->stamp.mtimeSec, static_cast<std::int32_t>(hit->stamp.mtimeNs)}));
        n.add("size_now", size_now);
        n.add("modified_now", "");
        n.add("reason", format("already copied by %s at %s; changed since, not copied again (skip_copied)",
                               artifact, copied_at));
        f.Attributes["not_copied_again"] = json::Value(n);
        return true;
    }
    json::Object c;
    c.add("artifact", artifact);
    c.add("path", std::string(hit->srcpath()));
    c.add("export_path", export_path(*hit));
    f.Attributes["changed_since_copy"] = json::Value(c);
    return false;
}

bool CopyMemory::SkipCopiedFile(File& f, const std::string& path, const std::vector<std::string>& keys) {
    const WithheldFile* hit = nullptr;
    std::vector<std::string> order;
    order.push_back(std::string("p") + '\0' + ascii_lower(path));
    order.insert(order.end(), keys.begin(), keys.end());
    for (const auto& k : order) {
        if (auto at = withheld_.find(text_digest(k))) {
            hit = &withholdings_[*at];
            break;
        }
    }
    if (hit == nullptr) return false;
    const std::string& artifact = artifacts_[hit->artifact];
    QN_LOG("%s: %s recorded it without (complete) content, not copied (skip_copied)", path, artifact);
    for (const auto& [k, v] : hit->attrs) f.Attributes[k] = v;
    json::Object w;
    w.add("artifact", artifact);
    w.add("path", hit->srcpath);
    w.add("reason", format("%s recorded it without its (complete) content; not copied by this skip_copied source either",
                           artifact));
    f.Attributes["withheld_by"] = json::Value(w);
    return true;
}

void CopyMemory::RememberCopy(const std::vector<std::string>& keys, const File& f, const std::string& path,
                              std::size_t errors_before, const SourceStamp& stamp) {
    if (keys.empty() || f.ExportPath.empty() || f.Errors.size() != errors_before || f.HasAttribute("copy_failed")) {
        return;
    }
    CopiedFile c{artifact_index(f.Artifact), CopiedFile::kWholeExport, nullptr, 0, 0, f.Size, PackedHashes(f.Hashes),
                 stamp, Time::from(sys::host().now())};
    const std::string_view exp(f.ExportPath);
    std::size_t stored = path.size();
    if (exp.size() > path.size() && exp.ends_with(path)) {
        const std::string_view prefix = exp.substr(0, exp.size() - path.size());
        auto it = std::find(export_prefixes_.begin(), export_prefixes_.end(), prefix);
        // A handful in a run (one a host); past that, the path is kept whole.
        if (it == export_prefixes_.end() && export_prefixes_.size() < 16) {
            export_prefixes_.emplace_back(prefix);
            it = export_prefixes_.end() - 1;
        }
        if (it != export_prefixes_.end()) c.export_prefix = static_cast<std::uint32_t>(it - export_prefixes_.begin());
    }
    if (c.export_prefix == CopiedFile::kWholeExport) stored += exp.size();
    c.text = std::make_unique<char[]>(stored + 1);
    std::memcpy(c.text.get(), path.data(), path.size());
    c.src_len = static_cast<std::uint32_t>(path.size());
    if (c.export_prefix == CopiedFile::kWholeExport) {
        std::memcpy(c.text.get() + path.size(), exp.data(), exp.size());
        c.export_len = static_cast<std::uint32_t>(exp.size());
    }
    copies_.push_back(std::move(c));
    for (const auto& k : keys) copied_.set(text_digest(k), static_cast<std::uint32_t>(copies_.size() - 1));
}

void CopyMemory::RememberWithheld(const File& f, const std::string& path, const std::vector<std::string>& keys,
                                  const std::string& truncation) {
    if (f.Attributes.empty()) return;
    WithheldFile w{artifact_index(f.Artifact), path, {}};
    for (const char* key : kWithholding) {
        auto it = f.Attributes.find(key);
        if (std::string_view(key) == "content_withheld") {
            if (f.HasAttribute("content_truncated")) {
                w.attrs.emplace_back(key, json::Value(format("%s copied only part of it: %s", f.Artifact, truncation)));
                continue;
            }
        }
        if (it != f.Attributes.end()) w.attrs.emplace_back(key, it->second);
    }
    if (w.attrs.empty()) return;
    withholdings_.push_back(std::move(w));
    const auto at = static_cast<std::uint32_t>(withholdings_.size() - 1);
    withheld_.set(text_digest(std::string("p") + '\0' + ascii_lower(path)), at);
    for (const auto& k : keys) withheld_.set(text_digest(k), at);
}

}  // namespace qn::collector
