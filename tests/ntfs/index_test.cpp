// Index nodes: entries with their keys and sub-nodes, and entries that do not check.
#include <gtest/gtest.h>

#include "ntfs/ntfs.h"
#include "ntfs/ntfs_builder.h"

namespace qn::ntfs {
namespace {

using namespace build;

TEST(ParseIndexEntries, EntriesKeysAndTheEndMarker) {
    // The three entries cover the combinations of key and sub-node: a key alone, a key with
    // sub-node 7, and an end marker that has a sub-node but no key.
    const Bytes node = join({indexEntry(ref(40, 2), fileName(ref(5, 5), u"alpha", 1), std::nullopt),
                             indexEntry(ref(41, 3), fileName(ref(5, 5), u"BETA", 0), 7),
                             indexEntry(0, std::nullopt, 9)});
    auto e = parseIndexEntries(node, 0, node.size());
    ASSERT_TRUE(e) << e.error().text();
    ASSERT_EQ(e->size(), 3u);
    EXPECT_EQ((*e)[0].ref.record(), 40u);
    EXPECT_EQ((*e)[0].ref.sequence(), 2);
    EXPECT_EQ((*e)[0].file_name.name, u"alpha");
    EXPECT_EQ((*e)[0].file_name.name_space, 1);
    EXPECT_EQ((*e)[0].file_name.parent.record(), 5u);
    EXPECT_FALSE((*e)[0].last);
    EXPECT_EQ((*e)[1].file_name.name, u"BETA");
    EXPECT_EQ((*e)[1].file_name.name_space, 0);
    EXPECT_TRUE((*e)[2].last);
    // Raw bytes are the whole entry: the caller's field offsets hold.
    const Bytes& raw = (*e)[1].bytes;
    ASSERT_EQ(raw.size(), indexEntry(ref(41, 3), fileName(ref(5, 5), u"BETA", 0), 7).size());
    // Offset 8 holds the entry's own length and offset 12 its flags, where bit 0 announces a
    // sub-node. The VCN of that sub-node takes the last 8 bytes.
    EXPECT_EQ(raw[8] | (raw[9] << 8), static_cast<int>(raw.size()));
    EXPECT_EQ(raw[12] & 1, 1);
    EXPECT_EQ(raw[16 + 64], 4);  // name length
    EXPECT_EQ(raw[82], 'B');
    EXPECT_EQ(raw[raw.size() - 8], 7);  // sub-node VCN
}

TEST(ParseIndexEntries, EntriesAfterTheEndMarkerAreNotRead) {
    // Read as an entry, the 0xFF bytes would claim a length of 65535, far past the node, and fail.
    // Success therefore shows that parsing stopped at the marker.
    const Bytes node = join({indexEntry(0, std::nullopt, std::nullopt), Bytes(16, 0xFF)});
    auto e = parseIndexEntries(node, 0, node.size());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size(), 1u);
}

TEST(ParseIndexEntries, DamageIsAnError) {
    const Bytes good = join({indexEntry(ref(40, 2), fileName(ref(5, 5), u"alpha"), std::nullopt),
                             indexEntry(0, std::nullopt, std::nullopt)});
    // The end marker is at 96, after the first entry (16 + a 76-byte key, aligned).
    struct Case {
        const char* what;
        void (*apply)(Bytes&);
    };
    // Each case breaks one field of a valid node. A name length of 40, for example, needs 66 + 80
    // = 146 bytes while the key has 76.
    const Case cases[] = {
        {"length zero", [](Bytes& b) { put16(b, 8, 0); }},
        {"length past the node", [](Bytes& b) { put16(b, 8, 4096); }},
        {"length not aligned", [](Bytes& b) { put16(b, 8, 90); }},
        {"key longer than the entry", [](Bytes& b) { put16(b, 10, 200); }},
        {"key too short for a name", [](Bytes& b) { put16(b, 10, 60); }},
        {"name runs off the key", [](Bytes& b) { b[16 + 64] = 40; }},
        {"sub-node flag without room for its VCN", [](Bytes& b) { put16(b, 8 + 96, 16); put16(b, 12 + 96, 3); }},
        {"end marker turned into an entry without a key", [](Bytes& b) { put16(b, 12 + 96, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh copy, so the damage does not add up.
        Bytes b = good;
        c.apply(b);
        EXPECT_FALSE(parseIndexEntries(b, 0, b.size()));
    }
    // The range itself is tested here: an end past the buffer, a start after the end, and an end
    // in the middle of the first entry, which is 96 bytes long.
    EXPECT_FALSE(parseIndexEntries(good, 0, good.size() + 1));
    EXPECT_FALSE(parseIndexEntries(good, 10, 5));
    EXPECT_FALSE(parseIndexEntries(good, 0, 40));
    EXPECT_FALSE(parseIndexEntries(good, 0, 96)) << "no end marker";
    // The undamaged node parses, so the failures above come from the changes and not from the
    // node.
    EXPECT_TRUE(parseIndexEntries(good, 0, good.size()));
}

}  // namespace
}  // namespace qn::ntfs
