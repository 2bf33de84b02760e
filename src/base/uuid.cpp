/*
 * Formats sixteen bytes as version-4 UUID text and puts a type in front of it to make record ids.
 */
#include "base/uuid.h"

#include "base/crypto.h"

namespace qn {

std::string uuid_v4_from(std::array<std::uint8_t, 16> b) {
    // Only the top four bits change, so 0xAB becomes 0x4B; below, two bits change and 0xFF becomes
    // 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 15]);
    }
    return s;
}

std::string new_uuid() {
    std::array<std::uint8_t, 16> b{};
    crypto::random_bytes(b);
    return uuid_v4_from(b);
}

std::string new_record_id(std::string_view type) {
    std::string id(type);
    id += "--";
    id += new_uuid();
    return id;
}

}  // namespace qn
