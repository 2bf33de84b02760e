// LZNT1 decoding of hand-made compression units.
#include <gtest/gtest.h>

#include <string>

#include "ntfs/ntfs.h"
#include "ntfs/ntfs_builder.h"

namespace qn::ntfs {
namespace {

using build::Bytes;

// A chunk: header (stored size - 3, signature 3 in bits 12-14, bit 15 compressed) and data.
Bytes chunk(const Bytes& data, bool compressed) {
    const std::uint16_t head = static_cast<std::uint16_t>((data.size() - 1) | 0x3000 | (compressed ? 0x8000 : 0));
    Bytes out(2 + data.size());
    out[0] = static_cast<std::uint8_t>(head);
    out[1] = static_cast<std::uint8_t>(head >> 8);
    std::copy(data.begin(), data.end(), out.begin() + 2);
    return out;
}

// A back reference token at a position where `len_bits` bits hold the length.
void token(Bytes& b, std::size_t offset, std::size_t length, unsigned len_bits) {
    const std::uint16_t t = static_cast<std::uint16_t>(((offset - 1) << len_bits) | (length - 3));
    b.push_back(static_cast<std::uint8_t>(t));
    b.push_back(static_cast<std::uint8_t>(t >> 8));
}

std::string text(const Bytes& b, std::size_t n) { return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

Result<std::size_t> decode(const Bytes& in, Bytes& out) { return lznt1Decode(in, out); }

TEST(Lznt1, LiteralsOnly) {
    // Flag byte 0: eight literals; then a second group of three.
    Bytes data{0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i', 'j', 'k'};
    Bytes out(4096, 0xEE);
    auto n = decode(chunk(data, true), out);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 11u);
    EXPECT_EQ(text(out, 11), "abcdefghijk");
}

TEST(Lznt1, BackReferences) {
    // "abc" then a reference 3 back, 9 long, overlapping what it writes: "abcabcabcabc".
    Bytes data{0x08, 'a', 'b', 'c'};
    token(data, 3, 9, 12);
    Bytes out(4096);
    auto n = decode(chunk(data, true), out);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(text(out, *n), "abcabcabcabc");
}

// The further into the chunk, the more bits a reference gives its offset: the offset
// field is as wide as the position needs (at least 4 bits), the length takes the rest.
TEST(Lznt1, OffsetBitsGrowWithThePosition) {
    for (std::size_t pos : {3u, 16u, 17u, 32u, 33u, 64u, 65u, 1000u, 2048u, 2049u, 3000u}) {
        SCOPED_TRACE(pos);
        unsigned offset_bits = 4;
        while ((std::size_t{1} << offset_bits) < pos) ++offset_bits;
        Bytes data;
        Bytes want;
        std::size_t flag_at = 0;
        for (std::size_t i = 0; i <= pos; ++i) {
            if (i % 8 == 0) {
                flag_at = data.size();
                data.push_back(0x00);
            }
            if (i == pos) {
                // A reference back to the very start, 5 long.
                data[flag_at] = static_cast<std::uint8_t>(data[flag_at] | (1u << (i % 8)));
                token(data, pos, 5, 16 - offset_bits);
                break;
            }
            const auto c = static_cast<std::uint8_t>(i * 37 + i / 256);
            data.push_back(c);
            want.push_back(c);
        }
        for (std::size_t i = 0; i < 5; ++i) want.push_back(want[i]);
        Bytes out(4096);
        auto n = decode(chunk(data, true), out);
        ASSERT_TRUE(n) << n.error().text();
        ASSERT_EQ(*n, want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    }
}

TEST(Lznt1, UncompressedChunkThenCompressedOne) {
    Bytes raw(4096);
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 7);
    Bytes in = chunk(raw, false);
    Bytes second{0x00, 'z', 'y'};
    Bytes c2 = chunk(second, true);
    in.insert(in.end(), c2.begin(), c2.end());
    in.push_back(0);
    in.push_back(0);  // end of data
    in.push_back(0x55);  // slack after the end is not read
    Bytes out(65536, 0xEE);
    auto n = decode(in, out);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 4098u);
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), out.begin()));
    EXPECT_EQ(out[4096], 'z');
    EXPECT_EQ(out[4097], 'y');
}

TEST(Lznt1, ShortChunkFollowedByAnotherStandsForZeros) {
    Bytes in = chunk(Bytes{0x00, 'a'}, true);
    Bytes c2 = chunk(Bytes{0x00, 'b'}, true);
    in.insert(in.end(), c2.begin(), c2.end());
    Bytes out(3 * 4096, 0xEE);
    auto n = decode(in, out);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, 4097u);
    EXPECT_EQ(out[0], 'a');
    EXPECT_TRUE(std::all_of(out.begin() + 1, out.begin() + 4096, [](std::uint8_t c) { return c == 0; }));
    EXPECT_EQ(out[4096], 'b');
}

TEST(Lznt1, BadDataIsAnError) {
    struct Case {
        const char* what;
        Bytes in;
    };
    Bytes ref_at_start{0x01};
    token(ref_at_start, 1, 3, 12);
    Bytes ref_too_far{0x02, 'a'};
    token(ref_too_far, 2, 3, 12);
    Bytes ref_past_chunk{0x02, 'a'};
    token(ref_past_chunk, 1, 4098, 12);
    Bytes ref_cut{0x02, 'a', 0x00};
    const Case cases[] = {
        {"chunk longer than the input", [] {
             Bytes b = chunk(Bytes(100, 0), false);
             b.resize(50);
             return b;
         }()},
        {"reference at the start of a chunk", chunk(ref_at_start, true)},
        {"reference before the start", chunk(ref_too_far, true)},
        {"reference past the end of the chunk", chunk(ref_past_chunk, true)},
        {"reference cut short", chunk(ref_cut, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out(65536);
        EXPECT_FALSE(decode(c.in, out));
    }
}

TEST(Lznt1, OutputIsNeverOverrun) {
    // An uncompressed chunk of 4096 into 100 bytes of output, and a compressed one that
    // would write past a short output.
    Bytes out(100);
    EXPECT_FALSE(decode(chunk(Bytes(4096, 1), false), out));
    Bytes data{0x08, 'a', 'b', 'c'};
    token(data, 3, 200, 12);
    EXPECT_FALSE(decode(chunk(data, true), out));
    Bytes empty;
    auto n = decode(Bytes{}, empty);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace qn::ntfs
