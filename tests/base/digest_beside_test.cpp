// A copy's digests computed beside the caller: whatever the pieces' sizes and whichever
// thread digests them, the result is the one-pass digest of the same bytes, and a reused
// object starts every file afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/digest_beside.h"

namespace qn::crypto {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return v;
}

Digests one_pass(const std::vector<std::uint8_t>& data) {
    MultiHash h;
    h.update(data);
    return h.finish();
}

TEST(DigestBeside, EqualsTheOnePassDigestForAnyPieces) {
    constexpr std::size_t B = DigestBeside::kBeside;
    const struct {
        const char* name;
        std::size_t size, piece;
        bool some_beside;
    } cases[] = {
        {"empty", 0, 1, false},
        {"one small piece", 100, 100, false},
        {"just below the threshold", B - 1, B - 1, false},
        {"at the threshold", B, B, true},
        {"1 MiB pieces and a short tail", 3 * 1024 * 1024 + 17, 1024 * 1024, true},
        {"pieces on both sides of the threshold", 5 * B + 3, B + 1, true},
        {"many small pieces", 200 * 1000, 997, false},
    };
    DigestBeside d;  // one object across every file, as the collector keeps it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = bytes_of(c.size, static_cast<std::uint32_t>(c.size + 7));
        // A buffer reused between pieces, as the copy's read buffer is: wait() must mean the
        // piece is done with.
        std::vector<std::uint8_t> buf(c.piece);
        const std::int64_t before = d.beside();
        d.reset();
        for (std::size_t at = 0; at < data.size(); at += c.piece) {
            const std::size_t n = std::min(c.piece, data.size() - at);
            std::copy(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + n), buf.begin());
            d.begin(std::span<const std::uint8_t>(buf.data(), n));
            d.wait();
            std::fill(buf.begin(), buf.end(), 0xAB);
        }
        const Digests got = d.finish(), want = one_pass(data);
        EXPECT_EQ(got.md5, want.md5);
        EXPECT_EQ(got.sha1, want.sha1);
        EXPECT_EQ(got.sha256, want.sha256);
        EXPECT_EQ(d.beside() > before, c.some_beside);
    }
}

TEST(DigestBeside, AFileLeftUnfinishedDoesNotLeakIntoTheNext) {
    DigestBeside d;
    const auto a = bytes_of(DigestBeside::kBeside * 2, 1), b = bytes_of(1000, 2);
    d.reset();
    d.begin(a);  // never waited for nor finished: reset must wait and start afresh
    d.reset();
    d.begin(b);
    const Digests got = d.finish(), want = one_pass(b);
    EXPECT_EQ(got.sha256, want.sha256);
    EXPECT_EQ(got.md5, want.md5);
    // Destroyed with a piece under way.
    DigestBeside e;
    e.reset();
    e.begin(a);
}

}  // namespace
}  // namespace qn::crypto
