#include "base/utf.h"

#include <gtest/gtest.h>

namespace qn {
namespace {

TEST(Utf, RoundTripOfValidText) {
    const std::string texts[] = {"", "plain", "h\xC3\xA9llo", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x8E\x89 party",
                                 "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF", std::string("nul\0inside", 10)};
    for (const auto& t : texts) {
        EXPECT_TRUE(valid_utf8(t)) << t;
        EXPECT_EQ(to_utf8(to_utf16(t)), t);
        EXPECT_EQ(to_utf8_wtf(to_utf16(t)), t);
        EXPECT_EQ(sanitize_utf8(t), t);
    }
    EXPECT_EQ(to_utf16("\xF0\x9F\x8E\x89"), (std::u16string{0xD83C, 0xDF89}));
    EXPECT_EQ(to_utf8(u"\xD83C\xDF89"), "\xF0\x9F\x8E\x89");
}

TEST(Utf, LoneSurrogatesSurviveTheWtfForm) {
    struct Case {
        std::u16string units;
        std::string wtf8;   // to_utf8_wtf
        std::string utf8;   // to_utf8
    } cases[] = {
        {u"a\xD800" u"b", "a\xED\xA0\x80" "b", "a\xEF\xBF\xBD" "b"},
        {u"\xDC00", "\xED\xB0\x80", "\xEF\xBF\xBD"},
        {u"x\xDBFF", "x\xED\xAF\xBF", "x\xEF\xBF\xBD"},
        // A low surrogate before a high one is two lone units, not a pair.
        {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // A high surrogate followed by a non-surrogate.
        {u"\xD800" u"A", "\xED\xA0\x80" "A", "\xEF\xBF\xBD" "A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf8_wtf(c.units), c.wtf8);
        EXPECT_EQ(to_utf8(c.units), c.utf8);
        EXPECT_EQ(to_utf16(c.wtf8), c.units);  // the Windows name comes back unchanged
        EXPECT_FALSE(valid_utf8(c.wtf8));
    }
}

TEST(Utf, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"a\xFF" "b", u"a\xFFFD" "b"},
        {"\xC0\x80", u"\xFFFD\xFFFD"},               // overlong NUL
        {"\xE2\x82", u"\xFFFD\xFFFD"},               // truncated
        {"\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
        {"\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},     // overlong three-byte form
        {"\x80", u"\xFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf16(c.in), c.out);
        EXPECT_FALSE(valid_utf8(c.in));
        std::string clean = sanitize_utf8(c.in);
        EXPECT_TRUE(valid_utf8(clean));
        EXPECT_EQ(clean, to_utf8(c.out));
    }
    // The surrogate form is replaced too, so sanitized text is always valid.
    std::string clean = sanitize_utf8("a\xED\xA0\x80z");
    EXPECT_TRUE(valid_utf8(clean));
    EXPECT_EQ(clean.front(), 'a');
    EXPECT_EQ(clean.back(), 'z');
    EXPECT_EQ(clean.find('\xED'), std::string::npos);
}

#ifdef _WIN32
TEST(Utf, WideStrings) {
    EXPECT_EQ(to_wide("C:\\Users\\\xC3\xA9"), L"C:\\Users\\\x00E9");
    EXPECT_EQ(from_wide(L"a\xD800"), "a\xEF\xBF\xBD");
}
#endif

}  // namespace
}  // namespace qn
