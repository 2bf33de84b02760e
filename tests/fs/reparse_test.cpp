/*
 * Builds reparse buffers byte by byte and checks what parseReparseData makes of them: the tag,
 * target and relative flag of a link, the separate error for a tag that is not a link, or the text
 * of a refusal. reparse() lays out both link forms, with the flags field present or absent, and
 * first() cuts a finished buffer short. Offsets and lengths are passed as given, without checks,
 * so the tables can hold values that do not fit the buffer.
 */
#include "fs/reparse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/utf.h"
#include "fs/errors.h"

namespace qn::fs {
namespace {

// Both tags have bit 29 (0x20000000) set, the name-surrogate bit that marks a link.
constexpr std::uint32_t kJunction = 0xA0000003;
constexpr std::uint32_t kSymlink = 0xA000000C;

// Low byte first: put(out, 0xA0000003, 4) appends 03 00 00 A0.
void put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Reparse data: the tag, the data length, the substitute name's offset and length, an
// empty print name, the symbolic link's flags when given, then the path buffer.
std::vector<std::uint8_t> reparse(std::uint32_t tag, std::uint16_t offset, std::uint16_t length,
                                  std::optional<std::uint32_t> flags, std::u16string_view buffer) {
    std::vector<std::uint8_t> out;
    put(out, tag, 4);
    // The length leaves out the 8-byte header. A junction with "ab" has 8 bytes of name fields and
    // 4 of name: the field says 12 and the buffer is 20 bytes long.
    put(out, static_cast<std::uint32_t>(8 + (flags ? 4 : 0) + 2 * buffer.size()), 2);
    put(out, 0, 2);
    put(out, offset, 2);
    put(out, length, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    // Flags of 0 still write four bytes; nullopt writes none. That moves the path buffer from byte
    // 20 to byte 16.
    if (flags) put(out, *flags, 4);
    for (char16_t u : buffer) put(out, u, 2);
    return out;
}
// The name fields count bytes, not UTF-16 units.
std::uint16_t bytes(std::u16string_view s) { return static_cast<std::uint16_t>(2 * s.size()); }

struct LinkCase {
    const char* name;
    std::vector<std::uint8_t> data;
    std::uint32_t tag;
    std::string target;
    bool relative;
};

TEST(ParseReparseData, ReadsLinks) {
    const std::u16string junction = u"\\??\\C:\\x";
    const std::u16string absolute = u"\\??\\C:\\Windows\\System32";
    const std::u16string relative = u"..\\target\\file.txt";
    // The literal is split because a hex escape takes every hex digit that follows: joined, the b
    // would become part of the escape.
    const std::u16string lone = u"C:\\a\xD800" u"b";
    // In the row with the print name first, C:\x fills 8 bytes, so the 16-byte name starts at byte
    // 16 + 8 = 24.
    const LinkCase cases[] = {
        {"junction", reparse(kJunction, 0, bytes(junction), std::nullopt, junction), kJunction, "\\??\\C:\\x",
         false},
        // The print name first: the offset counts from the path buffer at byte 16.
        {"junction, name after the print name", reparse(kJunction, 8, 16, std::nullopt, u"C:\\x" u"\\??\\C:\\x"),
         kJunction, "\\??\\C:\\x", false},
        {"absolute symbolic link", reparse(kSymlink, 0, bytes(absolute), 0, absolute), kSymlink,
         "\\??\\C:\\Windows\\System32", false},
        {"relative symbolic link", reparse(kSymlink, 0, bytes(relative), 1, relative), kSymlink,
         "..\\target\\file.txt", true},
        // Only bit 0 of the flags says relative.
        {"symbolic link, other flag bits", reparse(kSymlink, 0, 2, 0xFFFFFFFE, u"a"), kSymlink, "a", false},
        // The path buffer of a symbolic link starts at byte 20, after the flags.
        {"symbolic link, name at an offset", reparse(kSymlink, 4, 4, 1, u"xyab"), kSymlink, "ab", true},
        // A name that ends exactly at the end of the data.
        {"name up to the last byte", reparse(kJunction, 2, 4, std::nullopt, u"xyz"), kJunction, "yz", false},
        {"empty name", reparse(kJunction, 0, 0, std::nullopt, u""), kJunction, "", false},
        // Windows names may hold unpaired surrogates: kept in their three-byte form.
        {"unpaired surrogate", reparse(kJunction, 0, bytes(lone), std::nullopt, lone), kJunction,
         "C:\\a\xED\xA0\x80" "b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseReparseData(c.data);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->tag, c.tag);
        EXPECT_EQ(r->target, c.target);
        EXPECT_EQ(r->relative, c.relative);
    }
}

TEST(ParseReparseData, UnpairedSurrogateReadsBackToTheName) {
    // A low surrogate before a letter and a high one at the very end: neither has a partner, so
    // both must survive the trip through the three-byte form.
    const std::u16string lone = u"\\??\\C:\\\xDC00x\xD800";
    auto r = parseReparseData(reparse(kJunction, 0, bytes(lone), std::nullopt, lone));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(to_utf16(r->target), lone);
}

TEST(ParseReparseData, TagWithoutTheNameSurrogateBitIsNotALink) {
    // None of these has bit 29. The name fields are well formed, so the tag alone decides.
    for (std::uint32_t tag : {0x80000017u, 0x8000001Bu, 0x9000001Au, 0x00000000u}) {
        SCOPED_TRACE(tag);
        auto r = parseReparseData(reparse(tag, 0, 2, std::nullopt, u"a"));
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().is(errNotALink())) << r.error().text();
    }
    // Eight bytes are enough to tell.
    auto r = parseReparseData(std::vector<std::uint8_t>{0x17, 0, 0, 0x80, 0, 0, 0, 0});
    // The same length with a link's tag is refused as too short, so the tag has to be judged
    // before the name fields are asked for.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(errNotALink()));
}

struct ErrorCase {
    const char* name;
    std::vector<std::uint8_t> data;
    std::string text;
};

// Cuts the buffer but leaves its length field as it was.
std::vector<std::uint8_t> first(std::vector<std::uint8_t> v, std::size_t n) {
    v.resize(n);
    return v;
}

TEST(ParseReparseData, Refusals) {
    const std::string short_ = "reparse data too short";
    const std::string malformed = "malformed reparse data";
    // Whole, these are 20 and 24 bytes. Cuts before byte 16 or byte 20 lose part of the fixed
    // fields and count as too short; a later cut loses part of the name and counts as malformed.
    const auto junction = reparse(kJunction, 0, 4, std::nullopt, u"ab");
    const auto symlink = reparse(kSymlink, 0, 4, 0, u"ab");
    // An offset of 2 and a length of 4 end at 6, past the 4 bytes of "ab". The largest pair adds
    // up to 0x1FFFC, more than 16 bits hold, so the sum needs a wider type.
    const ErrorCase cases[] = {
        {"7 bytes", first(junction, 7), short_},
        {"empty", {}, short_},
        {"junction of 12 bytes", first(junction, 12), short_},
        {"junction of 15 bytes", first(junction, 15), short_},
        {"symbolic link of 18 bytes", first(symlink, 18), short_},
        {"symbolic link of 19 bytes", first(symlink, 19), short_},
        {"another name-surrogate tag", reparse(0xA000001D, 0, 2, std::nullopt, u"a"),
         "a link of a kind whose target is not read (reparse tag 0xa000001d)"},
        {"another name-surrogate tag, short", first(reparse(0x20000001, 0, 0, std::nullopt, u""), 8),
         "a link of a kind whose target is not read (reparse tag 0x20000001)"},
        {"odd offset", reparse(kJunction, 1, 2, std::nullopt, u"ab"), malformed},
        {"odd length", reparse(kJunction, 0, 3, std::nullopt, u"ab"), malformed},
        {"name past the end", reparse(kJunction, 2, 4, std::nullopt, u"ab"), malformed},
        {"name one byte past the end", first(junction, junction.size() - 1), malformed},
        {"offset past the end", reparse(kJunction, 8, 0, std::nullopt, u"ab"), malformed},
        // Would fit if the path buffer of a symbolic link started at 16.
        {"symbolic link name past the end", reparse(kSymlink, 0, 6, 0, u"ab"), malformed},
        {"largest offset and length", reparse(kSymlink, 0xFFFE, 0xFFFE, 0, u"ab"), malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parseReparseData(c.data);
        ASSERT_FALSE(r.has_value()) << r->target;
        EXPECT_EQ(r.error().text(), c.text);
        // A broken or unknown link must stay distinct from a file that is no link, or a caller
        // could go on and read it as a plain file.
        EXPECT_FALSE(r.error().is(errNotALink()));
    }
}

}  // namespace
}  // namespace qn::fs
