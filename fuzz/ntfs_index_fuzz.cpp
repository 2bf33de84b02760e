// parseIndexEntries over arbitrary bytes. The first five bytes give the entries' range in
// the node (a mode and two 16-bit numbers: the range as given, the whole node, or a range
// kept inside the node); the rest is the node. Entries that parse must lie one after
// another from `first` within [first, end), each holding exactly its bytes there, with
// the fields and name its bytes say; only the last may be the end marker.
#include <cstring>

#include "ntfs/ntfs.h"
#include "ntfs_fuzz.h"

using namespace qn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    std::span<const std::uint8_t> in(data, size);
    const auto node = in.subspan(5);
    const std::size_t n = node.size(), a = le(in, 1, 2), b = le(in, 3, 2);
    std::size_t first = a, end = b;
    switch (data[0] % 4) {
        case 0: break;
        case 1: first = 0, end = n; break;
        case 2:
            first = a % (n + 1);
            end = first + b % (n + 1 - first);
            break;
        default: end = n; break;
    }

    auto entries = qn::ntfs::parseIndexEntries(node, first, end);
    if (!entries) {
        CHECK(!entries.error().text().empty(), "an error without a message");
        return 0;
    }
    CHECK(first <= end && end <= n, "entries from a range [" + num(first) + ", " + num(end) + ") of a node of " +
                                        num(n) + " bytes");
    std::size_t at = first;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& e = (*entries)[i];
        const std::string where = "entry " + num(i) + " at " + num(at);
        const std::size_t len = e.bytes.size();
        CHECK(len >= 16 && len <= end - at, where + ": " + num(len) + " bytes, outside [first, end)");
        CHECK(std::memcmp(e.bytes.data(), node.data() + at, len) == 0, where + ": not the node's bytes");
        CHECK(le(e.bytes, 8, 2) == len, where + ": " + num(len) + " bytes, its length says " + num(le(e.bytes, 8, 2)));
        CHECK(e.ref.value == le(e.bytes, 0, 8), where);
        CHECK(e.last == ((le(e.bytes, 12, 2) & 2) != 0), where);
        CHECK(!e.last || i + 1 == entries->size(), where + ": entries after the end marker");
        if (!e.last) {
            // The key is a file name: parent at 0, name length at 64, namespace at 65, name at 66.
            const std::size_t key_len = le(e.bytes, 10, 2), name_len = e.file_name.name.size();
            CHECK(key_len >= 66 && 16 + key_len <= len, where + ": a name from a key of " + num(key_len) + " bytes");
            CHECK(name_len == e.bytes[16 + 64] && 66 + 2 * name_len <= key_len, where + ": name outside the key");
            CHECK(e.file_name.parent.value == le(e.bytes, 16, 8), where);
            CHECK(e.file_name.name_space == e.bytes[16 + 65], where);
            for (std::size_t k = 0; k < name_len; ++k)
                CHECK(e.file_name.name[k] == le(e.bytes, 16 + 66 + 2 * k, 2), where + ": name unit " + num(k));
        }
        at += len;
    }
    return 0;
}
