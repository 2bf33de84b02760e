#pragma once
// Sets and maps of texts held by digest: a run meets a few hundred thousand paths, and
// keeping each as a string (in a node of its own) would be most of its memory.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qn {

// The first half of a text's SHA-256: two texts share one with about 2^64 work.
using TextDigest = std::array<std::uint8_t, 16>;
TextDigest text_digest(std::string_view text);
// Of the text in ASCII lower case, without a copy of it.
TextDigest lower_text_digest(std::string_view text);

// Digest to a 32-bit value, open addressing in one array (20 bytes a slot, no node per
// key), linear probing at a load of at most 3/4.
class DigestTable {
public:
    std::optional<std::uint32_t> find(const TextDigest& k) const;
    // A later value for a key replaces the earlier.
    void set(const TextDigest& k, std::uint32_t value);
    // Adds the key unless it is there; true when it was added.
    bool insert(const TextDigest& k, std::uint32_t value = 0);
    std::size_t size() const { return count_; }

private:
    struct Slot {
        TextDigest key{};
        std::uint32_t value = 0;  // value + 1; 0 is empty
    };
    std::size_t home(const TextDigest& k) const;
    // The slot holding k, or the empty slot where it would go (room made first).
    Slot& place(const TextDigest& k);
    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace qn
