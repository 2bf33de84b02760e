// Directory index nodes: the entries of one node, each checked against the node.
#include "ntfs/internal.h"

namespace qn::ntfs {

using namespace detail;

namespace detail {

// The VCN is read from the end of the entry, not from right behind the key, since padding may lie
// between the two. An entry under 24 bytes cannot hold both the 16-byte header and the 8-byte VCN,
// so it counts as having no sub-node.
std::optional<std::uint64_t> subNode(const IndexEntry& e) {
    if (e.bytes.size() < 24 || (le16(e.bytes, 12) & kEntrySubNode) == 0) return std::nullopt;
    return le64(e.bytes, e.bytes.size() - 8);
}

}  // namespace detail

Result<std::vector<IndexEntry>> parseIndexEntries(std::span<const std::uint8_t> node, std::size_t first,
                                                  std::size_t end) {
    if (end > node.size() || first > end) return fail("index node: entries outside the node");
    std::vector<IndexEntry> out;
    std::size_t at = first;
    for (;;) {
        if (!fits(end, at, 16)) return fail("index node: entries run off the node (no last entry)");
        const std::uint16_t len = le16(node, at + 8);
        const std::uint16_t key_len = le16(node, at + 10);
        const std::uint16_t flags = le16(node, at + 12);
        const bool has_sub = (flags & kEntrySubNode) != 0;
        const bool last = (flags & kEntryLast) != 0;
        // A last entry's key length is ignored, as it has no key. With a name of 5 units the key
        // takes at least 66 + 10 = 76 bytes, so need is 92, or 100 with a sub-node; the
        // multiple-of-8 rule then makes the shortest length 96 or 104.
        const std::size_t need = 16 + (last ? 0 : std::size_t{key_len}) + (has_sub ? 8 : 0);
        // need is at least 16, so a length that passes here also moves the loop forward.
        if (len < need || (len & 7) != 0 || !fits(end, at, len))
            return fail("index node: entry of length " + std::to_string(len) + " at " + std::to_string(at) +
                        " does not fit");
        IndexEntry e;
        e.bytes.assign(node.begin() + at, node.begin() + at + len);
        e.ref = FileRef{le64(node, at)};
        e.last = last;
        if (!last) {
            // The key is a $FILE_NAME value.
            const std::size_t key = at + 16;
            if (key_len < 66) return fail("index node: entry key at " + std::to_string(at) + " too short for a name");
            const std::uint8_t name_len = node[key + 64];
            if (66 + 2u * name_len > key_len)
                return fail("index node: entry name at " + std::to_string(at) + " runs off its key");
            e.file_name.parent = FileRef{le64(node, key)};
            e.file_name.name_space = node[key + 65];
            e.file_name.name = units(node, key + 66, name_len);
        }
        out.push_back(std::move(e));
        if (last) break;
        at += len;
    }
    return out;
}

}  // namespace qn::ntfs
