#pragma once
// What the NTFS reader's fuzzers share: the failure report, little-endian reads of the
// input, and a reading of runlists made here to hold the reader's against.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qn::fuzz {

[[noreturn]] inline void violated(const char* what, const std::string& detail) {
    std::fprintf(stderr, "property violated: %s: %s\n", what, detail.c_str());
    std::abort();
}
#define CHECK(cond, detail) \
    do {                    \
        if (!(cond)) ::qn::fuzz::violated(#cond, detail); \
    } while (0)

inline std::uint64_t le(std::span<const std::uint8_t> d, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | d[at + static_cast<std::size_t>(i)];
    return v;
}

inline std::string num(std::uint64_t v) { return std::to_string(v); }

struct RefRun {
    std::uint64_t vcn = 0, clusters = 0;
    std::optional<std::uint64_t> lcn;
};

// The runs the bytes describe, up to a zero header or their end: a header byte gives the
// sizes of a length (1 to 8 bytes) and of a signed LCN delta (0 to 8 bytes, 0: sparse).
// None when a run's fields run off the bytes, its length is 0, or a VCN or LCN leaves
// [0, 2^64).
inline std::optional<std::vector<RefRun>> referenceRuns(std::span<const std::uint8_t> b, std::uint64_t first_vcn) {
    std::vector<RefRun> runs;
    unsigned __int128 vcn = first_vcn;
    __int128 lcn = 0;
    const __int128 limit = static_cast<__int128>(1) << 64;
    std::size_t at = 0;
    while (at < b.size() && b[at] != 0) {
        const unsigned ls = b[at] & 0xF, os = b[at] >> 4;
        if (ls == 0 || ls > 8 || os > 8 || b.size() - at - 1 < ls + os) return std::nullopt;
        const std::uint64_t length = le(b, at + 1, static_cast<int>(ls));
        if (length == 0 || vcn + length > static_cast<unsigned __int128>(limit)) return std::nullopt;
        RefRun r{static_cast<std::uint64_t>(vcn), length, std::nullopt};
        if (os > 0) {
            std::uint64_t raw = le(b, at + 1 + ls, static_cast<int>(os));
            if (os < 8 && (raw >> (8 * os - 1)) != 0) raw |= ~0ULL << (8 * os);
            lcn += static_cast<std::int64_t>(raw);
            if (lcn < 0 || lcn + length > limit) return std::nullopt;
            r.lcn = static_cast<std::uint64_t>(lcn);
        }
        runs.push_back(r);
        vcn += length;
        at += 1 + ls + os;
    }
    return runs;
}

inline std::string describe(const RefRun& r) {
    return "vcn " + num(r.vcn) + " clusters " + num(r.clusters) + " lcn " + (r.lcn ? num(*r.lcn) : "sparse");
}

}  // namespace qn::fuzz
