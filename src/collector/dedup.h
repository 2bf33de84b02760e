#pragma once
// The run's memory of copied and withheld files: a file is copied once per run, a later
// source that meets it unchanged points its record at the earlier entry, and everything
// recorded without (complete) content is remembered so that skip_copied sources do not
// try it again.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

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

struct CopiedFile {
    std::string artifact, srcpath, exportPath;
    double size = 0;
    std::map<std::string, std::string> hashes;
    SourceStamp stamp;
    Time at;
};

struct WithheldFile {
    std::string artifact, srcpath;
    std::vector<std::pair<std::string, json::Value>> attrs;
};

class CopyMemory {
public:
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

private:
    std::map<std::string, CopiedFile> copied_;
    std::map<std::string, WithheldFile> withheld_;
};

}  // namespace qn::collector
