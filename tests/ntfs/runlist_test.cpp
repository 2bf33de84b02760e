// Runlists: field sizes, sparse runs, signed LCN deltas, and runlists that do not check.
#include <gtest/gtest.h>

#include "ntfs/ntfs.h"
#include "ntfs/ntfs_builder.h"

namespace qn::ntfs {
namespace {

using build::Bytes;

// The run expected back, with an absolute LCN where the bytes hold deltas; no LCN means a sparse
// run.
struct Want {
    std::uint64_t vcn, clusters;
    std::optional<std::uint64_t> lcn;
};

struct RunCase {
    const char* what;
    Bytes bytes;
    std::uint64_t first_vcn;
    std::vector<Want> want;
};

TEST(ParseRunlist, Decodes) {
    // The low half of a header byte counts the length bytes and the high half the offset bytes:
    // 0x21 0x18 0x34 0x56 is 0x18 clusters at 0x5634. Offsets are signed, so 0xF0 is -16 and takes
    // 0x1000 to 0xFF0, while +0x80 needs an extra zero byte. A header without offset bytes is a
    // sparse run; the delta after it still counts from the LCN before it.
    const RunCase cases[] = {
        {"empty", {0x00}, 0, {}},
        {"no terminator at the very end", {0x11, 0x04, 0x10}, 0, {{0, 4, 16}}},
        {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, 0, {{0, 0x18, 0x5634}}},
        {"sparse run keeps the LCN", {0x11, 0x02, 0x20, 0x01, 0x05, 0x11, 0x03, 0x01, 0x00}, 0,
         {{0, 2, 0x20}, {2, 5, std::nullopt}, {7, 3, 0x21}}},
        {"negative delta", {0x21, 0x01, 0x00, 0x10, 0x11, 0x01, 0xF0, 0x00}, 0, {{0, 1, 0x1000}, {1, 1, 0xFF0}}},
        {"negative delta in two bytes", {0x21, 0x01, 0x00, 0x10, 0x21, 0x01, 0x00, 0xFF, 0x00}, 0,
         {{0, 1, 0x1000}, {1, 1, 0xF00}}},
        {"positive delta with high bit needs a zero byte", {0x31, 0x01, 0x80, 0x00, 0x00, 0x00}, 0, {{0, 1, 0x80}}},
        {"starts at a later VCN", {0x11, 0x03, 0x09, 0x00}, 100, {{100, 3, 9}}},
        {"eight-byte length", {0x08, 1, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, {{0, 1, std::nullopt}}},
        {"bytes after the terminator are not read", {0x11, 0x01, 0x05, 0x00, 0xFF, 0xFF}, 0, {{0, 1, 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parseRunlist(c.bytes, c.first_vcn);
        ASSERT_TRUE(r) << r.error().text();
        // Checked with ASSERT because the loop below indexes the result by the expected size.
        ASSERT_EQ(r->size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ((*r)[i].vcn, c.want[i].vcn) << i;
            EXPECT_EQ((*r)[i].clusters, c.want[i].clusters) << i;
            EXPECT_EQ((*r)[i].lcn, c.want[i].lcn) << i;
        }
    }
}

TEST(ParseRunlist, Refuses) {
    // The want lists stay empty here because the loop does not read them. In the row with an LCN
    // below zero, 5 - 16 gives -11. The two lengths of the overflow row add up to
    // 0x6000000000000000, which still fits in 64 bits, so the limit has to be tighter than the
    // integer's own.
    const RunCase cases[] = {
        {"length field of zero bytes", {0x10, 0x05, 0x00}, 0, {}},
        {"length field of nine bytes", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, {}},
        {"offset field of nine bytes", {0x91, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00}, 0, {}},
        {"zero length", {0x11, 0x00, 0x05, 0x00}, 0, {}},
        {"run cut short", {0x21, 0x04, 0x10}, 0, {}},
        {"LCN below zero", {0x11, 0x01, 0x05, 0x11, 0x01, 0xF0, 0x00}, 0, {}},
        {"first LCN negative", {0x11, 0x01, 0xFF, 0x00}, 0, {}},
        {"LCN beyond any volume", {0x81, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0x00}, 0, {}},
        {"length beyond any volume", {0x08, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}, 0, {}},
        {"VCNs overflow", {0x08, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x00}, 0, {}},
        {"first VCN beyond any volume", {0x11, 0x01, 0x01, 0x00}, ~0ULL - 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = parseRunlist(c.bytes, c.first_vcn);
        EXPECT_FALSE(r);
    }
}

TEST(ParseRunlist, RoundTripsTheBuilder) {
    const std::vector<std::pair<std::uint64_t, std::optional<std::int64_t>>> runs = {
        {1, 0x123456789LL}, {70000, -0x1000LL}, {3, std::nullopt}, {0x10000000000ULL, 5}, {2, -0x123455000LL}};
    auto r = parseRunlist(build::runlist(runs), 0);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(r->size(), runs.size());
    // Running sum of the deltas, kept signed because two of them are negative. It goes
    // 0x123456789, 0x123455789, 0x12345578E and ends at 0x78E, so it stays above zero as the
    // parser requires.
    std::int64_t lcn = 0;
    std::uint64_t vcn = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ((*r)[i].vcn, vcn);
        EXPECT_EQ((*r)[i].clusters, runs[i].first);
        if (runs[i].second) {
            lcn += *runs[i].second;
            EXPECT_EQ((*r)[i].lcn, static_cast<std::uint64_t>(lcn));
        } else {
            EXPECT_FALSE((*r)[i].lcn);
        }
        // Sparse runs take up VCNs too, so this stands outside the branch.
        vcn += runs[i].first;
    }
}

}  // namespace
}  // namespace qn::ntfs
