/*
 * Checks that DigestTable, which maps digests of texts to 32-bit numbers, loses and mixes up
 * nothing while it grows, and that lower_text_digest equals text_digest of the ASCII-lowered text.
 * The table is handed digests only, so a lookup has to compute the same digest from the same text.
 */
#include "base/digest_table.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

// Gives a different text for each i; the tests use key(n), the first number not inserted, as the
// absent key.
std::string key(int i) { return "C/Windows/Prefetch/FILE-" + std::to_string(i) + ".pf"; }

TEST(DigestTable, EveryKeyKeepsItsValueThroughGrowth) {
    constexpr int n = 50000;  // the table grows from 64 slots many times over
    DigestTable t;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(t.insert(text_digest(key(i)), static_cast<std::uint32_t>(i)));
    EXPECT_EQ(t.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto v = t.find(text_digest(key(i)));
        ASSERT_TRUE(v.has_value()) << i;
        ASSERT_EQ(*v, static_cast<std::uint32_t>(i));
    }
    EXPECT_FALSE(t.find(text_digest(key(n))).has_value());
    EXPECT_FALSE(t.find(text_digest("")).has_value());

    // insert keeps the first value; set replaces it; neither adds a second slot.
    EXPECT_FALSE(t.insert(text_digest(key(7)), 99));
    EXPECT_EQ(*t.find(text_digest(key(7))), 7u);
    t.set(text_digest(key(7)), 99);
    EXPECT_EQ(*t.find(text_digest(key(7))), 99u);
    // On an absent key set adds an entry, hence n + 1 below. The stored 0 must be found as a value
    // and not be taken for "absent".
    t.set(text_digest(key(n)), 0);
    EXPECT_EQ(*t.find(text_digest(key(n))), 0u);
    EXPECT_EQ(t.size(), static_cast<std::size_t>(n) + 1);
}

TEST(DigestTable, LowerCaseDigestIsTheDigestOfTheLoweredText) {
    const std::string long_path = "C/" + std::string(600, 'A') + "/File.TXT";  // past the stack piece
    const struct {
        std::string text, lowered;
    } rows[] = {{"C/Windows/System32/Config/SAM", "c/windows/system32/config/sam"},
                {"", ""},
                {"\xC3\x84rger/\xC3\xA4", "\xC3\x84rger/\xC3\xA4"},  // only ASCII letters fold
                {long_path, "c/" + std::string(600, 'a') + "/file.txt"}};
    for (const auto& r : rows) {
        EXPECT_EQ(lower_text_digest(r.text), text_digest(r.lowered)) << r.text.substr(0, 40);
    }
    // The plain digest keeps letter case, so callers that want case ignored must use the lowering
    // form on both sides.
    EXPECT_NE(text_digest("C/a"), text_digest("c/a"));
}

}  // namespace
}  // namespace qn
