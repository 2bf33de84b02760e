// lznt1Decode, two ways, picked by bit 0 of the first byte.
//  0: arbitrary bytes (from the fourth on) decoded into an output of 4096 to 65536 bytes
//     (bytes 1-2): nothing past the output is written and, when it decodes, nothing past
//     the bytes it says it produced.
//  1: a round trip: the input (from the fourth byte on; with bit 1 set, a recipe of
//     literals and copies that makes data with repeats) is compressed by the small LZNT1
//     compressor below, with settings from byte 1, and must decode to exactly itself.
#include <algorithm>
#include <array>
#include <cstring>

#include "ntfs/ntfs.h"
#include "ntfs_fuzz.h"

using namespace qn::fuzz;

namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kMaxOut = 65536;

// Bits of a back reference's length field at `pos` bytes into a chunk: 12 down to 4 as the
// offsets it must reach grow (the rest of the 16 bits hold offset - 1).
unsigned lengthBits(std::size_t pos) {
    unsigned bits = 12;
    for (std::size_t reach = 16; reach < pos; reach <<= 1) --bits;
    return bits;
}

struct Settings {
    unsigned tries = 1;        // candidates looked at for a match
    std::size_t max_len = 0;   // 0: as long as the token allows
    bool always_compress = false;  // keep a compressed chunk that did not shrink
};

// The compressor and the checks' loops are not instrumented for coverage: only the
// decoder's paths should steer the fuzzer (and they cost most of a run otherwise).
#define QN_NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))

// The two innermost loops, whose reads stay within their ranges by construction, go
// unchecked by ASan as well.
#define QN_PLAIN __attribute__((no_sanitize("coverage", "address"), noinline))

QN_PLAIN unsigned hash3(const std::uint8_t* p) { return (p[0] * 33u * 33u + p[1] * 33u + p[2]) & 0xFFFu; }

// Where two ranges of equal size first differ, or their size.
QN_PLAIN std::size_t firstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::size_t i = 0;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// LZNT1: chunks of up to 4096 bytes, each a 16-bit header (stored size - 1 in bits 0-11,
// 0b011 in bits 12-14, bit 15 set when compressed) and either the bytes as they are or
// groups of a flag byte and eight tokens (bit set: a back reference into the chunk).
QN_NO_COVERAGE std::vector<std::uint8_t> compress(std::span<const std::uint8_t> src, const Settings& s) {
    std::vector<std::uint8_t> out;
    std::vector<std::int32_t> head(1 << 12), prev(kChunk);
    for (std::size_t c = 0; c < src.size(); c += kChunk) {
        const std::uint8_t* d = src.data() + c;
        const std::size_t n = std::min(kChunk, src.size() - c);
        std::fill(head.begin(), head.end(), -1);
        std::vector<std::uint8_t> body;
        std::size_t pos = 0, hashed = 0;  // positions below `hashed` are in the chains
        while (pos < n) {
            const std::size_t flag_at = body.size();
            body.push_back(0);
            for (int bit = 0; bit < 8 && pos < n; ++bit) {
                const unsigned len_bits = lengthBits(pos);
                const std::size_t max_off = std::size_t{1} << (16 - len_bits);
                std::size_t limit = std::min<std::size_t>((1u << len_bits) + 2, n - pos);
                if (s.max_len != 0) limit = std::min(limit, s.max_len);
                std::size_t best_len = 0, best_off = 0;
                if (pos + 3 <= n && limit >= 3) {
                    unsigned tries = s.tries;
                    for (std::int32_t cand = head[hash3(d + pos)]; cand >= 0 && tries > 0 && best_len < limit;
                         cand = prev[cand], --tries) {
                        const std::size_t off = pos - static_cast<std::size_t>(cand);
                        if (off > max_off) break;
                        const std::size_t len = firstDifference(d + cand, d + pos, limit);
                        if (len > best_len) best_len = len, best_off = off;
                    }
                }
                std::size_t step = 1;
                if (best_len >= 3) {
                    const std::size_t token = ((best_off - 1) << len_bits) | (best_len - 3);
                    body.push_back(static_cast<std::uint8_t>(token));
                    body.push_back(static_cast<std::uint8_t>(token >> 8));
                    body[flag_at] |= static_cast<std::uint8_t>(1u << bit);
                    step = best_len;
                } else {
                    body.push_back(d[pos]);
                }
                for (pos += step; hashed < pos && hashed + 3 <= n; ++hashed) {
                    const unsigned h = hash3(d + hashed);
                    prev[hashed] = head[h];
                    head[h] = static_cast<std::int32_t>(hashed);
                }
            }
        }
        const bool keep = body.size() <= kChunk && (body.size() < n || s.always_compress);
        const std::uint8_t* stored = keep ? body.data() : d;
        const std::size_t stored_size = keep ? body.size() : n;
        const std::size_t header = (keep ? 0x8000u : 0u) | 0x3000u | (stored_size - 1);
        out.push_back(static_cast<std::uint8_t>(header));
        out.push_back(static_cast<std::uint8_t>(header >> 8));
        out.insert(out.end(), stored, stored + stored_size);
    }
    return out;
}

// Data with repeats: a byte with its top bit clear is a literal; one with it set copies
// (its low 7 bits + 3) bytes from (the next byte + 1) bytes back.
QN_NO_COVERAGE std::vector<std::uint8_t> fromRecipe(std::span<const std::uint8_t> r) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < r.size() && out.size() < kMaxOut; ++i) {
        if ((r[i] & 0x80) == 0 || i + 1 >= r.size()) {
            out.push_back(r[i]);
            continue;
        }
        const std::size_t len = (r[i] & 0x7F) + 3u, back = r[++i] + 1u;
        if (back > out.size()) continue;
        for (std::size_t k = 0; k < len && out.size() < kMaxOut; ++k) out.push_back(out[out.size() - back]);
    }
    return out;
}

void decodeAnything(std::span<const std::uint8_t> in, std::size_t out_size) {
    constexpr std::uint8_t kCanary = 0xA5;
    std::vector<std::uint8_t> out(out_size + 64, kCanary);
    auto got = qn::ntfs::lznt1Decode(in, std::span<std::uint8_t>(out).first(out_size));
    static const std::vector<std::uint8_t> canaries(kMaxOut + 64, kCanary);
    CHECK(firstDifference(out.data() + out_size, canaries.data(), 64) == 64, "written past the output");
    if (!got) {
        CHECK(!got.error().text().empty(), "an error without a message");
        return;
    }
    CHECK(*got <= out_size, num(*got) + " bytes into an output of " + num(out_size));
    CHECK(firstDifference(out.data() + *got, canaries.data(), out_size - *got) == out_size - *got,
          "written past the bytes produced");
}

void roundTrip(std::span<const std::uint8_t> src, const Settings& s, std::size_t slack) {
    if (src.size() > kMaxOut) src = src.first(kMaxOut);
    const auto packed = compress(src, s);
    // The output as large as the data and up to a whole 64 KiB unit.
    const std::size_t exact = std::max(src.size(), kChunk);
    const std::size_t larger = std::min(kMaxOut, std::max(src.size() + slack, kChunk));
    const std::size_t sizes[] = {exact, larger};
    for (std::size_t k = 0; k < (larger == exact ? 1 : 2); ++k) {
        std::vector<std::uint8_t> out(sizes[k], 0xA5);
        auto got = qn::ntfs::lznt1Decode(packed, out);
        CHECK(got.has_value(), "compressed data of " + num(src.size()) + " bytes does not decode: " + got.error().text());
        CHECK(*got == src.size(), num(*got) + " bytes decoded from " + num(src.size()));
        const std::size_t same = firstDifference(out.data(), src.data(), src.size());
        CHECK(same == src.size(), "byte " + num(same) + " decodes wrong");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    std::span<const std::uint8_t> in(data, size);
    const auto rest = in.subspan(3);
    if ((data[0] & 1) == 0) {
        decodeAnything(rest, kChunk + le(in, 1, 2) % (kMaxOut - kChunk + 1));
        return 0;
    }
    static constexpr std::array<unsigned, 4> kTries = {1, 4, 16, 64};
    Settings s;
    s.tries = kTries[data[1] & 3];
    s.always_compress = (data[1] & 4) != 0;
    const unsigned cap = data[1] >> 3;
    s.max_len = cap == 0 ? 0 : 3 + cap * cap;
    if ((data[0] & 2) != 0) {
        const auto src = fromRecipe(rest);
        roundTrip(src, s, data[2] * 256u);
    } else {
        roundTrip(rest, s, data[2] * 256u);
    }
    return 0;
}
