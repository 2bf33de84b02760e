#pragma once
#include <cstdint>
#include <string>

namespace qn {

// A signed count of bytes. Its text names the largest binary unit that divides it
// exactly ("2 MB"), otherwise the plain count ("1536 bytes").
struct ByteSize {
    std::int64_t value = 0;

    constexpr ByteSize() = default;
    constexpr ByteSize(std::int64_t v) : value(v) {}  // NOLINT: plain integers in the definition format
    constexpr operator std::int64_t() const { return value; }

    std::string String() const;
};

inline constexpr std::int64_t KB = 1024;
inline constexpr std::int64_t MB = 1024 * KB;
inline constexpr std::int64_t GB = 1024 * MB;

// "%s (%d bytes)", the form sizes take in messages ("2 MB (2097152 bytes)"); a text that
// already ends in " bytes" stands alone ("1536 bytes").
std::string size_with_count(std::int64_t n);

}  // namespace qn
