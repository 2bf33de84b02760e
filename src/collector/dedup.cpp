/*
 * Keeps a run's memory of copied and withheld files and settles later records from it. Path keys
 * are digested and lead through two tables, copied_ and withheld_, to positions in copies_ and
 * withholdings_. RememberCopy packs a copy into a small record plus bytes in the shared text
 * store; EarlierCopy finds it again and rebuilds path, size and digests, reading a small copy back
 * through reload_. The stores are only appended to, because the tables hold positions and a stored
 * path builds on the ones before it. EarlierCopy must be asked before a file is copied and
 * RememberCopy told afterwards, with the same keys and stamp.
 */
#include "collector/dedup.h"

#include <algorithm>
#include <cstring>
#include <span>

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

// Takes lower-case digits only: "ab" gives 10 * 16 + 11 = 171, "AB" is refused. Bytes before a bad
// digit are already written by then, so `out` counts only when the result is true.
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

// A path key names a file as the view spells it ("p\0c/windows/x"), a host-path key as the
// system does ("r\0c:/windows/x"); for a file reached through no link they are one place.
// Both are digested in the host form, so such a file is remembered under one key.
TextDigest key_digest(std::string_view key) {
    // Keys come lower-cased, so a drive is one letter a to z followed by a slash; "p\0etc/x" has a
    // 't' at position 3 and is digested as it stands.
    if (key.size() >= 4 && key[0] == 'p' && key[1] == '\0' && key[3] == '/' && key[2] >= 'a' && key[2] <= 'z') {
        std::string host;
        host.reserve(key.size() + 1);
        // The length is passed because the literal holds a NUL, where a plain append would stop.
        host.append("r\0", 2);
        host += key[2];
        host += ':';
        host.append(key.substr(3));
        return text_digest(host);
    }
    return text_digest(key);
}

// The three digests of a copy, in binary; false when the record's digests are anything else.
bool pack_digests(const std::map<std::string, std::string>& hashes, PackedDigests& bin) {
    // A missing digest becomes an empty view, which unhex refuses by its length.
    auto get = [&](const char* name) -> std::string_view {
        auto it = hashes.find(name);
        return it == hashes.end() ? std::string_view() : std::string_view(it->second);
    };
    // MD5 lies at 0, SHA-1 at 16 and SHA-256 at 36 (16 + 20); hashes_of cuts at the same offsets.
    // The size test refuses a record that has a further digest, which the packed form would lose.
    return hashes.size() == 3 && unhex(get("MD5"), bin.data(), 16) && unhex(get("SHA-1"), bin.data() + 16, 20) &&
           unhex(get("SHA-256"), bin.data() + 36, 32);
}

}  // namespace

// Copied by iterator, since a deque's bytes do not lie in one block.
std::string CopyMemory::text_at(std::uint32_t at, std::uint32_t len) const {
    return std::string(text_.begin() + at, text_.begin() + at + len);
}

// Starts at the last whole path and replays the differences up to the one asked for: index 37
// starts at 37 - 5 = 32 and applies 32 to 37. Each step cuts the path to the bytes it shares with
// its predecessor and appends its own part; at a restart `shared` is 0, so nothing earlier is
// needed.
std::string CopyMemory::srcpath(std::uint32_t index) const {
    std::string path;
    for (std::uint32_t i = index - index % CopiedFile::kRestart; i <= index; ++i) {
        const CopiedFile& c = copies_[i];
        path.resize(c.shared);
        path += text_at(c.text, c.src_len - c.shared);
    }
    return path;
}

// A whole export path begins where the source part ends: with text 100, src_len 30 and shared 20
// the part fills 100 to 109 and the export path starts at 110. Otherwise `src` must be this copy's
// own source path, as the prefix was cut off in front of it.
std::string CopyMemory::export_path(const CopiedFile& c, const std::string& src) const {
    if (c.export_prefix == CopiedFile::kWholeExport) return text_at(c.text + c.src_len - c.shared, c.export_len);
    return export_prefixes_[c.export_prefix] + src;
}

double CopyMemory::size_of(std::uint32_t index) const {
    const CopiedFile& c = copies_[index];
    // RememberCopy sets the flag and the map entry together, so at() finds it.
    if ((c.flags & CopiedFile::kOwnSize) != 0) return own_sizes_.at(index);
    return static_cast<double>(c.stamp_size);
}

Result<std::map<std::string, std::string>> CopyMemory::hashes_of(std::uint32_t index, const std::string& exp) const {
    const CopiedFile& c = copies_[index];
    if ((c.flags & CopiedFile::kOtherHashes) != 0) return other_hashes_.at(index);
    if ((c.flags & CopiedFile::kKeptDigests) != 0) {
        // Indexes were appended in ascending order, which the binary search needs; the flag
        // guarantees a match, so the end is not tested for.
        auto it = std::lower_bound(kept_digests_.begin(), kept_digests_.end(), index,
                                   [](const auto& kept, std::uint32_t i) { return kept.first < i; });
        const std::span<const std::uint8_t> b(it->second);
        return std::map<std::string, std::string>{{"MD5", crypto::hex(b.subspan(0, 16))},
                                                  {"SHA-1", crypto::hex(b.subspan(16, 20))},
                                                  {"SHA-256", crypto::hex(b.subspan(36, 32))}};
    }
    // Only copies below kKeepDigestsFrom come here, so the content held in memory stays small.
    // They were remembered without digests because reload_ was set, so it has to stay set as long
    // as they may be asked for.
    auto content = reload_(exp);
    if (!content) return fail(content.error());
    // The entry is the copy only if it is as long as the copy was.
    if (static_cast<double>(content->size()) != size_of(index)) {
        return fail(format("%s holds %d bytes, the copy had %d", exp, static_cast<std::int64_t>(content->size()),
                           static_cast<std::int64_t>(size_of(index))));
    }
    crypto::MultiHash hash;
    hash.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content->data()), content->size()));
    auto d = hash.finish();
    return std::map<std::string, std::string>{{"MD5", d.md5}, {"SHA-1", d.sha1}, {"SHA-256", d.sha256}};
}

std::uint32_t CopyMemory::artifact_index(const std::string& name) {
    // The size is taken before the name is appended, so a new name's number is its position in
    // artifacts_; a known name keeps the number it has.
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
    // The colon that marks a stream is looked for in the last element only; one further up the
    // path does not cost the file its host-path key.
    if (last_element(path).find(':') == std::string::npos && host_path) {
        std::string real = host_path(path);
        if (!real.empty()) keys.push_back(std::string("r") + '\0' + ascii_lower(real));
    }
    return keys;
}

// Ends in one of three ways: an equal stamp reuses the copy; a changed file under skip_copied also
// takes the old copy, with a note of the change; any other changed file is only marked, and false
// tells the caller to copy it. `found` says whether a usable copy exists, which copyContents needs
// to decide if SkipCopiedFile should be asked.
bool CopyMemory::EarlierCopy(File& f, const std::string& path, const std::vector<std::string>& keys,
                             const SourceStamp& stamp, bool skip_copied, bool* found) {
    std::optional<std::uint32_t> at;
    // The first key that hits decides; CopyKeysOf puts the path key before the host-path key.
    for (const auto& k : keys) {
        if ((at = copied_.find(key_digest(k)))) break;
    }
    if (found) *found = at.has_value();
    if (!at) return false;
    const CopiedFile& hit = copies_[*at];
    const std::string& artifact = artifacts_[hit.artifact];
    const SourceStamp copied = stamp_of(hit);
    const std::string src = srcpath(*at), exp = export_path(hit, src);
    Result<std::map<std::string, std::string>> hashes = fail("not read");
    // A copy that cannot be read back is as good as none: the file is copied again.
    auto readable = [&] {
        hashes = hashes_of(*at, exp);
        if (hashes) return true;
        QN_LOG("%s: the copy %s made could not be read back from the archive (%v); copied again", path, artifact,
               hashes.error());
        // With no usable copy left, the caller may still find the file among the withheld ones.
        if (found) *found = false;
        return false;
    };
    // Needs a true readable() first: it dereferences the digests and moves them out, so it can run
    // only once.
    auto reuse = [&] {
        f.Size = size_of(*at);
        f.ExportPath = exp;
        f.Hashes = std::move(*hashes);
        json::Object d;
        d.add("artifact", artifact);
        d.add("path", src);
        f.Attributes["duplicate_of"] = json::Value(d);
    };
    // Size, seconds and nanoseconds must all agree; a file of the same size with a time one
    // nanosecond off counts as changed.
    if (copied == stamp) {
        if (!readable()) return false;
        reuse();
        return true;
    }
    if (skip_copied) {
        if (!readable()) return false;
        QN_LOG("%s: changed since %s copied it, not copied again (skip_copied)", path, artifact);
        // Taken before reuse() overwrites f.Size: for a file copied at 100 bytes that now has 140,
        // size_now is 140 while the record's Size becomes 100.
        std::int64_t size_now = static_cast<std::int64_t>(f.Size);
        reuse();
        std::string copied_at = rfc3339nano_local(Time{hit.at_sec, static_cast<std::int32_t>(hit.at_ns)});
        json::Object n;
        n.add("artifact", artifact);
        n.add("path", src);
        n.add("export_path", exp);
        n.add("copied_at", copied_at);
        n.add("copied_size", copied.size);
        n.add("copied_modified", rfc3339nano_local(Time{copied.mtimeSec, static_cast<std::int32_t>(copied.mtimeNs)}));
        n.add("size_now", size_now);
        n.add("modified_now", "");
        n.add("reason", format("already copied by %s at %s; changed since, not copied again (skip_copied)",
                               artifact, copied_at));
        f.Attributes["not_copied_again"] = json::Value(n);
        return true;
    }
    // The digests are not read back here, since the record only points at the older entry and gets
    // its own copy.
    json::Object c;
    c.add("artifact", artifact);
    c.add("path", src);
    c.add("export_path", exp);
    f.Attributes["changed_since_copy"] = json::Value(c);
    return false;
}

bool CopyMemory::SkipCopiedFile(File& f, const std::string& path, const std::vector<std::string>& keys) {
    const WithheldFile* hit = nullptr;
    std::vector<std::string> order;
    // The path key is tried even when `keys` is empty, as RememberWithheld files the entry under
    // it in any case.
    order.push_back(std::string("p") + '\0' + ascii_lower(path));
    order.insert(order.end(), keys.begin(), keys.end());
    for (const auto& k : order) {
        if (auto at = withheld_.find(key_digest(k))) {
            hit = &withholdings_[*at];
            break;
        }
    }
    if (hit == nullptr) return false;
    const std::string& artifact = artifacts_[hit->artifact];
    QN_LOG("%s: %s recorded it without (complete) content, not copied (skip_copied)", path, artifact);
    // Gives this record the earlier one's reasons, replacing values already there under the same
    // names.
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
    // Only errors added since errors_before rule a copy out: a record that had one error before
    // copying and still has one is remembered, one that now has two is not.
    if (keys.empty() || f.ExportPath.empty() || f.Errors.size() != errors_before || f.HasAttribute("copy_failed")) {
        return;
    }
    const auto index = static_cast<std::uint32_t>(copies_.size());
    const Time now = Time::from(sys::host().now());
    CopiedFile c;
    c.artifact = artifact_index(f.Artifact);
    c.stamp_size = stamp.size;
    c.mtime_sec = stamp.mtimeSec;
    c.mtime_ns = static_cast<std::uint32_t>(stamp.mtimeNs);
    c.at_sec = now.sec;
    c.at_ns = static_cast<std::uint32_t>(now.nsec);
    const std::string_view exp(f.ExportPath);
    // "files/h/c/x" for the source "c/x" leaves the prefix "files/h/". An export path that does
    // not end in the source path, such as one where ExportName turned a colon into '_', is kept
    // whole.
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
    // The part of the path past what it shares with the previous copy's.
    std::size_t shared = 0;
    // After "c/windows/a.txt", the path "c/windows/b.txt" shares 10 bytes and stores only "b.txt".
    // The bound of 0xFFFF is what the 16-bit `shared` can hold, and every 16th copy shares nothing
    // so that srcpath has a place to start.
    if (index % CopiedFile::kRestart != 0) {
        const std::size_t most = std::min({path.size(), last_src_.size(), std::size_t{0xFFFF}});
        while (shared < most && path[shared] == last_src_[shared]) ++shared;
    }
    const std::string_view part = std::string_view(path).substr(shared);
    const std::size_t stored = part.size() + (c.export_prefix == CopiedFile::kWholeExport ? exp.size() : 0);
    // Offsets are 32-bit: past 4 GiB of paths the file is not remembered (a later source
    // copies it again).
    if (text_.size() + stored > 0xFFFFFFFFu || path.size() > 0xFFFFFFFFu) return;
    c.text = static_cast<std::uint32_t>(text_.size());
    c.src_len = static_cast<std::uint32_t>(path.size());
    c.shared = static_cast<std::uint16_t>(shared);
    text_.insert(text_.end(), part.begin(), part.end());
    if (c.export_prefix == CopiedFile::kWholeExport) {
        text_.insert(text_.end(), exp.begin(), exp.end());
        c.export_len = static_cast<std::uint32_t>(exp.size());
    }
    if (f.Size != static_cast<double>(stamp.size)) {
        c.flags |= CopiedFile::kOwnSize;
        own_sizes_[index] = f.Size;
    }
    PackedDigests digests{};
    // Digests that do not pack are kept as they are. Those that do are kept for copies of 65536
    // bytes or more, or when there is no reload_; a copy of 65535 bytes with reload_ set gets
    // neither flag, and hashes_of then reads its entry.
    if (!pack_digests(f.Hashes, digests)) {
        c.flags |= CopiedFile::kOtherHashes;
        other_hashes_[index] = f.Hashes;
    } else if (!reload_ || f.Size >= static_cast<double>(kKeepDigestsFrom)) {
        c.flags |= CopiedFile::kKeptDigests;
        kept_digests_.emplace_back(index, digests);
    }
    copies_.push_back(c);
    // Changes together with copies_, so that `shared` is measured against the record just before.
    // The early return for a full text store leaves both alone.
    last_src_ = path;
    for (const auto& k : keys) copied_.set(key_digest(k), index);
}

// Keeps only the attributes that tell why content is lacking; a record with none of them leaves no
// trace here.
void CopyMemory::RememberWithheld(const File& f, const std::string& path, const std::vector<std::string>& keys,
                                  const std::string& truncation) {
    if (f.Attributes.empty()) return;
    WithheldFile w{artifact_index(f.Artifact), path, {}};
    for (const char* key : kWithholding) {
        auto it = f.Attributes.find(key);
        if (std::string_view(key) == "content_withheld") {
            // A truncated copy has an entry but not the whole content, so it is remembered as
            // withheld, with a text naming the artifact and the cut. That text takes the place of
            // a content_withheld value the record may have.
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
    withheld_.set(key_digest(std::string("p") + '\0' + ascii_lower(path)), at);
    for (const auto& k : keys) withheld_.set(key_digest(k), at);
}

}  // namespace qn::collector
