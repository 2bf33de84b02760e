/*
 * Pins down the UUID helpers from two sides: fixed input bytes show which bits uuid_v4_from
 * overwrites, and is_v4 judges the shape of random ids whose value cannot be predicted. Record ids
 * are cut at their type prefix so that the same shape check covers the rest.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qn {
namespace {

// 8-4-4-4-12 lower-case hex digits, version 4, variant 10xx.
bool is_v4(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = s[i];
        // A dash must stand at exactly these four places, so a missing dash and an extra one both
        // fail here.
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

TEST(Uuid, VersionAndVariantBits) {
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xFF);
    EXPECT_EQ(uuid_v4_from(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    // Only six bits are forced: byte 6 turns from 0xFF to 0x4F or from 0x00 to 0x40, and byte 8 to
    // 0xBF or 0x80.
    EXPECT_EQ(uuid_v4_from({}), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(uuid_v4_from({0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0}),
              "12345678-9abc-4ef0-9234-56789abcdef0");
}

TEST(Uuid, RandomIdsAreWellFormedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string u = new_uuid();
        EXPECT_TRUE(is_v4(u)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, RecordIds) {
    for (const char* type : {"file", "directory", "windows-registry-key", "process"}) {
        std::string id = new_record_id(type);
        std::string prefix = std::string(type) + "--";
        ASSERT_EQ(id.rfind(prefix, 0), 0u) << id;
        EXPECT_TRUE(is_v4(id.substr(prefix.size()))) << id;
    }
}

}  // namespace
}  // namespace qn
