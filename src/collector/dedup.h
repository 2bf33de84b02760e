#pragma once
// The run's memory of copied and withheld files: a file is copied once per run, a later
// source that meets it unchanged points its record at the earlier entry, and everything
// recorded without (complete) content is remembered so that skip_copied sources do not
// try it again.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/digest_table.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "collector/records.h"
#include "doublestar/fs.h"

namespace qn::collector {

// What must be equal for a file to count as unchanged.
struct SourceStamp {
    std::int64_t size = 0;
    std::int64_t mtimeSec = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const SourceStamp&) const = default;
};
SourceStamp StampOf(const doublestar::FileInfo& info);

// The path key ("p\0" + lower-case path) and, for a path that is not a stream and whose
// host path is known, the real-path key ("r\0" + lower-case host path).
std::vector<std::string> CopyKeysOf(const std::string& path, const std::function<std::string(const std::string&)>& host_path);

// One copied file, remembered once however many keys lead to it: a run remembers a few
// hundred thousand, so every field is packed and the texts live in the memory's one text
// store. A source path is kept as the part that differs from the previous copy's (files
// come folder by folder), with the whole path every kRestart copies. The record's size is
// kept apart only when it is not the stamp's. The three digests of a small copy are not
// kept: a later source that reuses the copy reads it back from the archive and digests it
// again; a large copy's, or digests other than the usual three, are kept apart.
struct CopiedFile {
    // The export path is nearly always a run-wide prefix ("files/<host>/") and then the
    // source path: then only the prefix's number is kept, else the whole export path
    // follows the source path's part in the text store.
    static constexpr std::uint32_t kWholeExport = 0xFFFFFFFF;
    static constexpr std::uint8_t kOwnSize = 1, kOtherHashes = 2, kKeptDigests = 4;  // flags: kept apart
    static constexpr std::uint32_t kRestart = 16;
    std::uint32_t artifact = 0;  // in the memory's artifact names
    std::uint32_t export_prefix = kWholeExport;
    std::uint32_t text = 0;  // offset of the source path's part in the text store
    std::uint32_t src_len = 0, export_len = 0;
    std::uint32_t mtime_ns = 0, at_ns = 0;
    std::uint8_t flags = 0;
    std::uint8_t unused = 0;
    std::uint16_t shared = 0;  // leading bytes the source path shares with the previous copy's
    std::int64_t stamp_size = 0, mtime_sec = 0, at_sec = 0;
};
static_assert(sizeof(CopiedFile) == 56);  // in the 32-bit product too
using PackedDigests = std::array<std::uint8_t, 16 + 20 + 32>;  // MD5, SHA-1, SHA-256

struct WithheldFile {
    std::uint32_t artifact = 0;
    std::string srcpath;
    std::vector<std::pair<std::string, json::Value>> attrs;
};

class CopyMemory {
public:
    // Reads a stored copy back by its export path. Without one every copy's digests are kept.
    using Reload = std::function<Result<std::string>(const std::string& export_path)>;
    void SetReload(Reload reload) { reload_ = std::move(reload); }
    // Copies of this size or more keep their digests: reading them back would cost more than
    // the bytes saved, and they are few.
    static constexpr std::int64_t kKeepDigestsFrom = 64 * 1024;

    // True when an earlier copy settles the record (reused, or for skip_copied not copied
    // again); a changed file of another source gets changed_since_copy and goes on.
    bool EarlierCopy(File& f, const std::string& path, const std::vector<std::string>& keys, const SourceStamp& stamp,
                     bool skip_copied, bool* found = nullptr);
    // For skip_copied: true when an earlier source recorded the file without (complete) content.
    bool SkipCopiedFile(File& f, const std::string& path, const std::vector<std::string>& keys);
    void RememberCopy(const std::vector<std::string>& keys, const File& f, const std::string& path,
                      std::size_t errors_before, const SourceStamp& stamp);
    // `truncation`: the content_truncated text, when the record has one.
    void RememberWithheld(const File& f, const std::string& path, const std::vector<std::string>& keys,
                          const std::string& truncation = "");
    // Keys that lead to copies (a file's path and host path, one key when they agree).
    std::size_t copy_keys() const { return copied_.size(); }

private:
    std::uint32_t artifact_index(const std::string& name);
    std::string text_at(std::uint32_t at, std::uint32_t len) const;
    std::string srcpath(std::uint32_t index) const;
    std::string export_path(const CopiedFile& c, const std::string& src) const;
    SourceStamp stamp_of(const CopiedFile& c) const { return {c.stamp_size, c.mtime_sec, c.mtime_ns}; }
    double size_of(std::uint32_t index) const;
    // The copy's digests; for a small copy, read back from the archive (its entry `exp`).
    Result<std::map<std::string, std::string>> hashes_of(std::uint32_t index, const std::string& exp) const;

    std::vector<std::string> artifacts_;
    std::unordered_map<std::string, std::uint32_t> artifact_ids_;
    std::vector<std::string> export_prefixes_;
    std::deque<CopiedFile> copies_;
    std::deque<char> text_;  // the copies' paths, end to end
    std::string last_src_;   // the previous copy's source path
    std::map<std::uint32_t, double> own_sizes_;
    std::map<std::uint32_t, std::map<std::string, std::string>> other_hashes_;
    std::vector<std::pair<std::uint32_t, PackedDigests>> kept_digests_;  // by index, ascending
    Reload reload_;
    DigestTable copied_;
    std::deque<WithheldFile> withholdings_;
    DigestTable withheld_;
};

}  // namespace qn::collector
