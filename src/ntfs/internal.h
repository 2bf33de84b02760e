#pragma once
// Shared helpers of the NTFS reader: little-endian reads, checked arithmetic, the
// update-sequence fixups and a run map. Not part of the reader's interface.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "ntfs/ntfs.h"

namespace qn::ntfs::detail {

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
inline std::uint64_t le64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

// a + b and a * b, false on overflow.
inline bool add_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_add_overflow(a, b, &out);
}
inline bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}
// [at, at + len) lies inside [0, size).
inline bool fits(std::size_t size, std::uint64_t at, std::uint64_t len) {
    return at <= size && len <= size - at;
}

// UTF-16LE units at `at` (bounds checked by the caller).
std::u16string units(std::span<const std::uint8_t> b, std::size_t at, std::size_t count);
// A name for messages.
std::string printable(const std::u16string& name);

// Checks and undoes the update sequence of a multi-sector structure ("FILE" records,
// "INDX" blocks). The stride is 512 bytes, or the sector size when the sequence counts
// sectors of that size.
Status applyFixups(std::span<std::uint8_t> bytes, std::uint32_t bytes_per_sector, const char* what);

// Extents of a non-resident attribute joined into one map from VCN to LCN.
struct RunMap {
    std::vector<Attribute::Run> runs;  // sorted by vcn, contiguous from vcn 0
    std::uint64_t clusters = 0;        // the VCN after the last run
    // The run holding `vcn`, or nullptr.
    const Attribute::Run* find(std::uint64_t vcn) const;
    // Appends runs that must start at `clusters`.
    Status append(const std::vector<Attribute::Run>& more);
};

// Attribute list entries.
struct ListEntry {
    std::uint32_t type = 0;
    std::u16string name;
    std::uint64_t lowest_vcn = 0;
    FileRef ref;
    std::uint16_t id = 0;
};
Result<std::vector<ListEntry>> parseAttributeList(std::span<const std::uint8_t> value);

// The sub-node VCN of an index entry that has one.
std::optional<std::uint64_t> subNode(const IndexEntry& e);

// Index entry flags.
inline constexpr std::uint16_t kEntrySubNode = 0x1;
inline constexpr std::uint16_t kEntryLast = 0x2;

// Attribute flags.
inline constexpr std::uint16_t kFlagCompressionMask = 0x00FF;
inline constexpr std::uint16_t kFlagEncrypted = 0x4000;
inline constexpr std::uint16_t kFlagSparse = 0x8000;

inline constexpr std::size_t kMaxAttributeList = 1 << 20;
// What the attributes of one file, across its extension records, may take in memory.
inline constexpr std::uint64_t kMaxAttributeBytes = 64ULL << 20;

}  // namespace qn::ntfs::detail
