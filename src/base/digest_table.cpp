/*
 * Keeps digests in items_ in insertion order and finds them through slots_, an index of positions
 * plus one. Both set() and insert() go through place(), which makes room and returns the slot to
 * fill; find() follows the same probe path without changing anything.
 */
#include "base/digest_table.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"

namespace qn {

TextDigest text_digest(std::string_view text) {
    const auto full = crypto::sha256(crypto::Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    TextDigest d;
    std::memcpy(d.data(), full.data(), d.size());
    return d;
}

TextDigest lower_text_digest(std::string_view text) {
    std::array<char, 512> piece;
    if (text.size() > piece.size()) {
        std::string lower(text);
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return text_digest(lower);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        piece[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return text_digest(std::string_view(piece.data(), text.size()));
}

std::size_t DigestTable::home(const TextDigest& k) const {
    std::uint64_t h = 0;
    std::memcpy(&h, k.data(), sizeof h);  // the digest's bytes are already uniform
    // The slot count is a power of two (64, then doubled), so the mask acts as a remainder.
    // Callers make sure slots_ is not empty.
    return static_cast<std::size_t>(h ^ (h >> 32)) & (slots_.size() - 1);
}

std::optional<std::uint32_t> DigestTable::find(const TextDigest& k) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = home(k);; i = (i + 1) & (slots_.size() - 1)) {
        const std::uint32_t s = slots_[i];
        // Reaching an empty slot proves absence, and the load limit guarantees there is one.
        if (s == 0) return std::nullopt;
        if (items_[s - 1].key == k) return items_[s - 1].value;
    }
}

std::uint32_t& DigestTable::place(const TextDigest& k) {
    // With 64 slots, the 48th item still fits (192 against 192) and a 49th doubles the index
    // (196).
    if ((items_.size() + 1) * 4 > slots_.size() * 3) {
        slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
        for (std::size_t n = 0; n < items_.size(); ++n) {
            // Stored keys are all distinct, so only an empty slot is looked for.
            std::size_t i = home(items_[n].key);
            while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = static_cast<std::uint32_t>(n + 1);
        }
    }
    std::size_t i = home(k);
    while (slots_[i] != 0 && items_[slots_[i] - 1].key != k) i = (i + 1) & (slots_.size() - 1);
    return slots_[i];
}

void DigestTable::set(const TextDigest& k, std::uint32_t value) {
    std::uint32_t& s = place(k);
    if (s != 0) {
        items_[s - 1].value = value;
        return;
    }
    // Adding to items_ leaves slots_ alone, so the reference s stays valid until it is filled with
    // the new position plus one.
    items_.push_back(Item{k, value});
    s = static_cast<std::uint32_t>(items_.size());
}

bool DigestTable::insert(const TextDigest& k, std::uint32_t value) {
    std::uint32_t& s = place(k);
    if (s != 0) return false;
    items_.push_back(Item{k, value});
    s = static_cast<std::uint32_t>(items_.size());
    return true;
}

}  // namespace qn
