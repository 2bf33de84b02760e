// MFT records: update sequence, header fields, attributes, and every way a record can
// fail to check.
#include <gtest/gtest.h>

#include "ntfs/ntfs.h"
#include "ntfs/ntfs_builder.h"

namespace qn::ntfs {
namespace {

using namespace build;

// Builds the record that most tests here start from. kDamage writes at fixed offsets into it: the
// update sequence lies at 48, the first attribute at 56, and the strides end at 512 and 1024. The
// first attribute has to stay resident, or the rows that change its length, flag and name fields
// would test something else.
Bytes sampleRecord() {
    RecordSpec s;
    s.number = 42;
    s.sequence = 7;
    s.flags = 3;
    s.attributes = {
        resident(0x10, u"", standardInformation(0x20), 0),
        resident(0x30, u"", fileName(ref(5, 5), u"name.txt"), 1),
        // Long enough to cross the first 512-byte stride, so a fixup lies inside it.
        resident(0x80, u"stream", Bytes(600, 0x5A), 3),
        nonResident({.type = 0x80, .runs = runlist({{4, 100}, {2, std::nullopt}, {3, -50}}), .lowest = 0,
                     .highest = 8, .allocated = 9 * 4096, .data = 9 * 4096 - 1, .initialized = 5000, .id = 2}),
    };
    return record(s);
}

TEST(ParseRecord, HeaderAndAttributes) {
    Bytes b = sampleRecord();
    auto r = parseRecord(b, 512, 42);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->magic_ok);
    EXPECT_EQ(r->number, 42u);
    EXPECT_EQ(r->sequence, 7);
    EXPECT_EQ(r->flags, 3);
    EXPECT_TRUE(r->in_use());
    EXPECT_EQ(r->base.value, 0u);
    EXPECT_EQ(r->usa_offset, 48);
    ASSERT_TRUE(r->header_number);
    EXPECT_EQ(*r->header_number, 42u);
    ASSERT_EQ(r->attributes.size(), 4u);

    const Attribute& named = r->attributes[2];
    EXPECT_EQ(named.type, 0x80u);
    EXPECT_EQ(named.name, u"stream");
    EXPECT_TRUE(named.resident);
    EXPECT_EQ(named.id, 3);
    // The value crosses a stride end: the fixup restored the bytes the sequence covered.
    EXPECT_EQ(named.value, Bytes(600, 0x5A));
    EXPECT_EQ(named.record, 42u);

    // The runs cover 4 + 2 + 3 = 9 clusters, so the last VCN is 8 and the third run starts at VCN
    // 6. Its LCN is 100 - 50 = 50, because a delta counts from the last run that had an LCN and
    // the sparse one is passed over.
    const Attribute& nr = r->attributes[3];
    EXPECT_FALSE(nr.resident);
    EXPECT_EQ(nr.highest_vcn, 8u);
    EXPECT_EQ(nr.data_size, 9u * 4096 - 1);
    EXPECT_EQ(nr.initialized_size, 5000u);
    ASSERT_EQ(nr.runs.size(), 3u);
    EXPECT_EQ(nr.runs[0].lcn, 100u);
    EXPECT_FALSE(nr.runs[1].lcn);
    EXPECT_EQ(nr.runs[2].vcn, 6u);
    EXPECT_EQ(nr.runs[2].lcn, 50u);
}

TEST(ParseRecord, OlderLayoutHoldsNoRecordNumber) {
    Bytes b = sampleRecord();
    // Move the update sequence to offset 42, where NTFS 3.0 has it.
    const std::uint16_t count = 3;
    Bytes usa(b.begin() + 48, b.begin() + 48 + 2 * count);
    // Three 16-bit words, the sequence number and one saved word per 512-byte stride, go to bytes
    // 42 to 47. They cover the place at 44 where the newer layout keeps the record number, so a
    // number read from there would be fixup data.
    std::copy(usa.begin(), usa.end(), b.begin() + 42);
    put16(b, 4, 42);
    auto r = parseRecord(b, 512, 42);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->usa_offset, 42);
    EXPECT_FALSE(r->header_number);
}

TEST(ParseRecord, NoFileMagicIsAnUnusedRecordNotAnError) {
    for (const char* magic : {"BAAD", "\0\0\0\0", "INDX"}) {
        Bytes b = sampleRecord();
        // The length is given because one of the magics is made of zero bytes, where a string copy
        // would stop at once.
        std::memcpy(b.data(), magic, 4);
        auto r = parseRecord(b, 512, 9);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->magic_ok);
        EXPECT_TRUE(r->attributes.empty());
    }
}

// Bytes in use without the end marker.
std::uint32_t le_end(const Bytes& b) {
    // The top byte is widened to unsigned before the shift; as a promoted int, a value of 128 or
    // more shifted by 24 would reach the sign bit.
    const std::uint32_t in_use = b[24] | (b[25] << 8) | (b[26] << 16) | (static_cast<std::uint32_t>(b[27]) << 24);
    return in_use - 8;
}

struct Damage {
    const char* what;
    void (*apply)(Bytes&);
    const char* says;  // part of the error text
};

// Each row spoils one thing in a fresh sample of 1024 bytes. Two strides need a count of 3, so 2
// does not fit; a sequence of 6 bytes at 1020 would end at 1026. The offsets from 56 on are fields
// of the first attribute: length at 4, resident flag at 8, name length in characters at 9, value
// length at 16. A length of 100 fails for not being a multiple of 8.
const Damage kDamage[] = {
    {"torn second sector", [](Bytes& b) { b[1022] ^= 1; }, "update sequence mismatch"},
    {"torn first sector", [](Bytes& b) { b[511] ^= 0x80; }, "update sequence mismatch"},
    {"update sequence count too small", [](Bytes& b) { put16(b, 6, 2); }, "does not match its size"},
    {"update sequence count zero", [](Bytes& b) { put16(b, 6, 0); }, "no update sequence"},
    {"update sequence outside", [](Bytes& b) { put16(b, 4, 1020); }, "outside"},
    {"odd update sequence offset", [](Bytes& b) { put16(b, 4, 49); }, "outside"},
    {"bytes in use past the record", [](Bytes& b) { put32(b, 24, 1025); }, "bytes in use"},
    {"attributes offset past bytes in use", [](Bytes& b) { put16(b, 20, 1000); }, "attributes offset"},
    {"attribute length zero", [](Bytes& b) { put32(b, 56 + 4, 0); }, "runs off the record"},
    {"attribute runs off the record", [](Bytes& b) { put32(b, 56 + 4, 4096); }, "runs off the record"},
    {"attribute length not aligned", [](Bytes& b) { put32(b, 56 + 4, 100); }, "runs off the record"},
    {"no end marker", [](Bytes& b) { put32(b, 24, le_end(b)); }, "no end marker"},
    {"resident value outside", [](Bytes& b) { put32(b, 56 + 16, 1000); }, "value outside"},
    {"name outside", [](Bytes& b) { b[56 + 9] = 200; }, "name outside"},
    {"bad resident flag", [](Bytes& b) { b[56 + 8] = 7; }, "resident flag"},
};

TEST(ParseRecord, DamageIsAnErrorNeverWrongBytes) {
    for (const auto& d : kDamage) {
        SCOPED_TRACE(d.what);
        Bytes b = sampleRecord();
        d.apply(b);
        auto r = parseRecord(b, 512, 42);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find(d.says), std::string::npos) << r.error().text();
    }
}

TEST(ParseRecord, NonResidentHeaderMustMatchItsRuns) {
    auto withRuns = [](std::uint64_t highest, Bytes runs) {
        RecordSpec s;
        s.attributes = {nonResident({.runs = std::move(runs), .lowest = 0, .highest = highest, .allocated = 4096,
                                     .data = 4096, .initialized = 4096})};
        return record(s);
    };
    // One run of two clusters gives VCNs 0 and 1, so highest must be 1; the next case claims 5
    // over the same runs.
    Bytes ok_ = withRuns(1, runlist({{2, 10}}));
    EXPECT_TRUE(parseRecord(ok_, 512, 1));
    Bytes short_ = withRuns(5, runlist({{2, 10}}));
    EXPECT_FALSE(parseRecord(short_, 512, 1));
    Bytes bad = withRuns(1, Bytes{0x88, 0x01, 0, 0, 0, 0, 0, 0});  // needs 16 bytes after its header
    auto r = parseRecord(bad, 512, 1);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("runlist"), std::string::npos) << r.error().text();
    // An empty extent (no clusters) says highest = lowest - 1.
    Bytes empty = withRuns(~0ULL, Bytes{0});
    // With lowest 0, the highest VCN of an empty extent wraps to ~0, which must not be taken for a
    // huge range.
    EXPECT_TRUE(parseRecord(empty, 512, 1));
}

TEST(ParseRecord, TruncatedBytes) {
    Bytes b = sampleRecord();
    // The lengths stop before the magic, after it, one byte short of offset 48, after one whole
    // stride and inside the second.
    for (std::size_t n : {0u, 4u, 47u, 512u, 1000u}) {
        Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_FALSE(parseRecord(cut, 512, 1)) << n;
    }
}

TEST(ParseRecord, LargerRecordsAndSectorSizedStrides) {
    RecordSpec s;
    s.size = 4096;
    s.attributes = {resident(0x80, u"", Bytes(3000, 0x11), 0)};
    Bytes b = record(s);
    auto r = parseRecord(b, 4096, 3);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->attributes.at(0).value, Bytes(3000, 0x11));
}

TEST(SameRecord, SequenceZeroMatchesAny) {
    EXPECT_TRUE(sameRecord(FileRef::of(5, 5), FileRef::of(5, 5)));
    // Zero on either side is a wildcard for the sequence, but the record numbers must still agree.
    EXPECT_TRUE(sameRecord(FileRef::of(5, 0), FileRef::of(5, 9)));
    EXPECT_TRUE(sameRecord(FileRef::of(5, 9), FileRef::of(5, 0)));
    EXPECT_FALSE(sameRecord(FileRef::of(5, 1), FileRef::of(5, 2)));
    EXPECT_FALSE(sameRecord(FileRef::of(6, 1), FileRef::of(5, 1)));
    // The record number fills the low 48 bits and the sequence the high 16, so twelve hex digits
    // must come back without loss.
    EXPECT_EQ(FileRef::of(0x123456789ABCULL, 0xDEF0).record(), 0x123456789ABCULL);
    EXPECT_EQ(FileRef::of(0x123456789ABCULL, 0xDEF0).sequence(), 0xDEF0);
}

}  // namespace
}  // namespace qn::ntfs
