#pragma once
// Sets and maps of texts held by digest: a run meets a few hundred thousand paths, and
// keeping each as a string (in a node of its own) would be most of its memory.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

namespace qn {

// The first half of a text's SHA-256: two texts share one with about 2^64 work.
using TextDigest = std::array<std::uint8_t, 16>;
TextDigest text_digest(std::string_view text);
// Of the text in ASCII lower case, without a copy of it.
TextDigest lower_text_digest(std::string_view text);

// Digest to a 32-bit value. The keys sit end to end in insertion order (20 bytes each);
// an open-addressing index of 32-bit slots (linear probing, load at most 3/4) finds them.
// Growing rebuilds only the index, and no key is ever copied or held twice.
class DigestTable {
public:
    std::optional<std::uint32_t> find(const TextDigest& k) const;
    // A later value for a key replaces the earlier.
    void set(const TextDigest& k, std::uint32_t value);
    // Adds the key unless it is there; true when it was added.
    bool insert(const TextDigest& k, std::uint32_t value = 0);
    std::size_t size() const { return items_.size(); }

private:
    struct Item {
        TextDigest key;
        std::uint32_t value;
    };
    std::size_t home(const TextDigest& k) const;
    // The index slot holding k, or the empty slot where it would go (room made first).
    std::uint32_t& place(const TextDigest& k);
    std::deque<Item> items_;
    std::vector<std::uint32_t> slots_;  // item index + 1; 0 is empty
};

}  // namespace qn
