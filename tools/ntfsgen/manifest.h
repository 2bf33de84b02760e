#pragma once
// What the generator promises about each thing it made, one line per path:
//
//   <path> TAB kind=<kind> TAB key=value TAB ...
//
// Paths are absolute inside the volume; "/dir/file:name" is a named data stream and
// "/dir/file@<offset>" a byte range of a file (kind=range, with offset= and length=).
// Kinds: file, stream, dir, junction, symlink, alias (another spelling that must find
// the record of target=), stale (an index entry whose reference no longer matches the
// record it names), range. Facts read back from the finished volume: record, seq,
// links, names, ns, std_flags, attrlist, resident, data_flags, alloc, runs, holes,
// clusters, extents, reparse_tag, reparse_size, reparse_sha256, in_use, current_seq.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ntfsgen {

class Volume;

struct Entry {
    std::string path;
    std::string kind;
    std::string sha256;  // of the content, when it has one
    std::optional<std::uint64_t> size;
    std::vector<std::pair<std::string, std::string>> facts;

    Entry& fact(const std::string& key, const std::string& value);
    const std::string* find(const std::string& key) const;
};

using Manifest = std::vector<Entry>;

// Adds what the finished volume says about the entry, and checks that it holds what
// the scenario meant to make (sizes, references, alias targets); throws if not.
void describe(Volume& v, Entry& e);
void checkAliases(const Manifest& m);

std::string format(const Manifest& m);

}  // namespace ntfsgen
