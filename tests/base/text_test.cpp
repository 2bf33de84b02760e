/*
 * Compares text helpers with the output Go gives for the same input: quoting, UTF-8 decoding,
 * printability, durations, number layout and a printf-like formatter. Most tests walk a table of
 * input and expected text, with bytes spelled in hex so that the source encoding plays no part.
 * The helpers overlap in their rules, for example in how undecodable bytes and unprintable
 * characters are treated, so a change to one rule may show up in several tables. Failure messages
 * pass odd input through quote() to keep it readable. No test depends on another.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/bytesize.h"

namespace qn {
namespace {

// A literal that may hold NUL bytes.
#define S(lit) std::string(lit, sizeof(lit) - 1)

// Expected texts are what Go's strconv, time and fmt packages give for the same input.

TEST(Quote, MatchesStrconv) {
    struct Case {
        std::string in;
        std::string quoted;  // strconv.Quote, %q
        std::string ascii;   // strconv.QuoteToASCII, %+q
    } cases[] = {
    {"", "\"\"", "\"\""},
    {"plain", "\"plain\"", "\"plain\""},
    {"a\"b\\c/d", "\"a\\\"b\\\\c/d\"", "\"a\\\"b\\\\c/d\""},
    {"\n\r\t", "\"\\n\\r\\t\"", "\"\\n\\r\\t\""},
    {S("\x08\x0C\x00\x01\x1F\x7F"), "\"\\b\\f\\x00\\x01\\x1f\\x7f\"", "\"\\b\\f\\x00\\x01\\x1f\\x7f\""},
    {"<a href='x'>&amp;</a>", "\"<a href='x'>&amp;</a>\"", "\"<a href='x'>&amp;</a>\""},
    {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\"", "\"\\u2028\\u2029\""},
    {"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x8E\x89", "\"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x8E\x89\"", "\"\\u00e9\\u65e5\\u672c\\U0001f389\""},
    {"\xFF", "\"\\xff\"", "\"\\xff\""},
    {"a\xC3", "\"a\\xc3\"", "\"a\\xc3\""},
    {"\xC3", "\"\\xc3\"", "\"\\xc3\""},
    {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\"", "\"\\xed\\xa0\\x80\""},
    {"\xE0\x80\x80", "\"\\xe0\\x80\\x80\"", "\"\\xe0\\x80\\x80\""},
    {"\xF4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\"", "\"\\xf4\\x90\\x80\\x80\""},
    {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\"", "\"\\ufffd\""},
    {"\xEF\xBB\xBF", "\"\\ufeff\"", "\"\\ufeff\""},
    {"\xC2\x85", "\"\\u0085\"", "\"\\u0085\""},
    {"\xC2\xA0", "\"\\u00a0\"", "\"\\u00a0\""},
    {"\xE2\x80\x8B", "\"\\u200b\"", "\"\\u200b\""},
    {"\x1B[0m", "\"\\x1b[0m\"", "\"\\x1b[0m\""},
    {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\\U0001f600\""},
    {"\xF3\xA0\x80\x81", "\"\\U000e0001\"", "\"\\U000e0001\""},
    {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\"", "\"\\U0010ffff\""},
    {"\x07\x0B", "\"\\a\\v\"", "\"\\a\\v\""},
    {"\xC0\xAF", "\"\\xc0\\xaf\"", "\"\\xc0\\xaf\""},
    {"\xE2\x80", "\"\\xe2\\x80\"", "\"\\xe2\\x80\""},
    {"\xF0\x9F\x98", "\"\\xf0\\x9f\\x98\"", "\"\\xf0\\x9f\\x98\""},
    {"C:\\Users\\alice\\NTUSER.DAT", "\"C:\\\\Users\\\\alice\\\\NTUSER.DAT\"", "\"C:\\\\Users\\\\alice\\\\NTUSER.DAT\""},
    {"tab\there", "\"tab\\there\"", "\"tab\\there\""},
    {"\xC2\xAD", "\"\\u00ad\"", "\"\\u00ad\""},
    {"\xD8\x80", "\"\\u0600\"", "\"\\u0600\""},
    {"\xE3\x80\x80", "\"\\u3000\"", "\"\\u3000\""},
    {"\xCD\xB8", "\"\\u0378\"", "\"\\u0378\""},
    {"\xEE\x80\x80", "\"\\ue000\"", "\"\\ue000\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.in), c.quoted) << quote(c.in);
        EXPECT_EQ(quote_ascii(c.in), c.ascii) << quote_ascii(c.in);
    }
}

TEST(SafeText, UnchangedOnlyWhenValidAndPrintable) {
    // One undecodable byte or unprintable character is enough to have the whole string quoted.
    // Quotes and backslashes alone are not: C:\Windows "quoted" comes back as it went in, but the
    // same characters followed by a newline are escaped along with it.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"C:/Users/alice/NTUSER.DAT", "C:/Users/alice/NTUSER.DAT"},
        {"C:\\Windows \"quoted\" <x> & 100%", "C:\\Windows \"quoted\" <x> & 100%"},
        {"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89", "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89"},
        {"a\tb", R"("a\tb")"},
        {"line\r\n", R"("line\r\n")"},
        {"bell\a\b\f\v", R"("bell\a\b\f\v")"},
        {"bad\xFF", R"("bad\xff")"},
        {"x\xED\xA0\x80", R"("x\xed\xa0\x80")"},
        // Once quoted, non-ASCII is escaped even where it is printable.
        {"\xC3\xA9\n", R"("\u00e9\n")"},
        {"\"q\"\\\n", R"("\"q\"\\\n")"},
        // Controls without a short escape are written \u00XX in this form.
        {"\x1B[0m", R"("\u001b[0m")"},
        {"del\x7F", R"("del\u007f")"},
        {std::string("nul\0", 4), R"("nul\u0000")"},
        {"a\xC2\xA0" "b", R"("a\u00a0b")"},              // no-break space is not the plain space
        {"zero\xE2\x80\x8Bwidth", R"("zero\u200bwidth")"},
        {"rtl\xE2\x80\xAE", R"("rtl\u202e")"},
        {"\xEF\xBB\xBF" "bom", R"("\ufeffbom")"},
        {"\xF0\x9F\x98\x80\x01", R"("\U0001f600\u0001")"},
        {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
    };
    // The message shows the input quoted, because raw control or direction-changing characters
    // would garble the test log.
    for (const auto& c : cases) EXPECT_EQ(safe_text(c.in), c.out) << quote(c.in);
}

TEST(IsPrint, CategoriesAndEdges) {
    // The type can hold numbers that are not characters, such as the surrogates D800 to DFFF and
    // 110000, and these must give false. The plain space U+0020 is printable, but other spaces
    // such as U+00A0, U+2000 and U+3000 are not. Private-use, unassigned and invisible format code
    // points are refused as well.
    struct Case {
        char32_t r;
        bool print;
    } cases[] = {
        {U' ', true},      {U'~', true},      {0x7F, false},     {0x1F, false},  {0x00, false},
        {0x85, false},     {0xA0, false},     {0xA1, true},      {0xAD, false},  {0xE9, true},
        {0x300, true},     // combining mark
        {0x378, false},    // unassigned
        {0x600, false},    {0x1680, false},   {0x2000, false},   {0x200B, false}, {0x200F, false},
        {0x2010, true},    {0x2028, false},   {0x2029, false},   {0x202E, false}, {0x2060, false},
        {0x2064, false},   {0x20AC, true},    {0x3000, false},   {0x3042, true},  {0xD800, false},
        {0xDFFF, false},   {0xE000, false},   {0xF8FF, false},   {0xFEFF, false}, {0xFFFD, true},
        {0xFFFE, false},   {0xFFFF, false},   {0x1F600, true},   {0xE0001, false}, {0x10FFFF, false},
        {0x110000, false},
    };
    // The cast prints the failing code point as a hexadecimal number, the form used in the table.
    for (const auto& c : cases) EXPECT_EQ(is_print(c.r), c.print) << std::hex << static_cast<std::uint32_t>(c.r);
}

TEST(DecodeRune, GoRules) {
    // Rune alone cannot signal an error, since EF BF BD decodes to U+FFFD legitimately with width
    // 3. An error is U+FFFD with width 1 and valid set to false. Width 1 makes a caller resume at
    // the very next byte, so in C3 followed by a the letter is still read. Literals such as "\xC3"
    // "a" are split because a would otherwise be taken as a further hex digit.
    struct Case {
        std::string in;
        char32_t rune;
        std::size_t width;
        bool valid;
    } cases[] = {
        {"a", U'a', 1, true},
        {"\xC3\xA9", 0xE9, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true},
        {"\xC0\x80", 0xFFFD, 1, false},          // overlong
        {"\xE0\x9F\xBF", 0xFFFD, 1, false},      // overlong
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
        {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},  // overlong
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
        {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
        {"\xC3", 0xFFFD, 1, false},              // truncated
        {"\xE2\x82", 0xFFFD, 1, false},
        {"\x80", 0xFFFD, 1, false},
        {"\xC3" "a", 0xFFFD, 1, false},
    };
    for (const auto& c : cases) {
        auto d = decode_rune(c.in, 0);
        EXPECT_EQ(d.rune, c.rune) << quote(c.in);
        EXPECT_EQ(d.width, c.width) << quote(c.in);
        EXPECT_EQ(d.valid, c.valid) << quote(c.in);
    }
    // At the end of the text there is nothing to decode, and the result is marked invalid instead
    // of reading past the end.
    EXPECT_FALSE(decode_rune("", 0).valid);
    // The second argument is a byte offset, not a character index: é starts at byte 1.
    EXPECT_EQ(decode_rune("a\xC3\xA9", 1).rune, 0xE9u);
}

TEST(Duration, MatchesGo) {
    // Below one second the text uses a single unit, ns, µs or ms, with trailing zeros of the
    // fraction removed. From one second on it uses hours, minutes and seconds, and once a larger
    // unit appears the smaller ones are written even when zero, as in 1h0m0s. For 3723004000000
    // ns, 3600 s give 1h, 120 s give 2m and 3.004s is left. The lowest long long is included
    // because its magnitude does not fit the signed type, so simple negation would overflow.
    struct Case {
        long long ns;
        const char* text;
    } cases[] = {
    {0LL, "0s"},
    {1LL, "1ns"},
    {999LL, "999ns"},
    {1000LL, "1\xC2\xB5s"},
    {1500LL, "1.5\xC2\xB5s"},
    {999999LL, "999.999\xC2\xB5s"},
    {1000000LL, "1ms"},
    {500000000LL, "500ms"},
    {1500000000LL, "1.5s"},
    {10000000000LL, "10s"},
    {60000000000LL, "1m0s"},
    {120000000000LL, "2m0s"},
    {1800000000000LL, "30m0s"},
    {3600000000000LL, "1h0m0s"},
    {3723004000000LL, "1h2m3.004s"},
    {-10000000000LL, "-10s"},
    {360000000000000LL, "100h0m0s"},
    {9223372036854775807LL, "2562047h47m16.854775807s"},
    {std::numeric_limits<long long>::min(), "-2562047h47m16.854775808s"},
    {-1LL, "-1ns"},
    {1234567LL, "1.234567ms"},
    {90000000000LL, "1m30s"},
    {1000000001LL, "1.000000001s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(std::chrono::nanoseconds(c.ns)), c.text) << c.ns;
    // Coarser chrono units convert to nanoseconds without loss, so callers can pass them directly.
    EXPECT_EQ(duration_text(std::chrono::minutes(2)), "2m0s");
    EXPECT_EQ(duration_text(std::chrono::seconds(600)), "10m0s");
    EXPECT_EQ(duration_text(std::chrono::milliseconds(-1500)), "-1.5s");
}

TEST(ListText, AsGoPrintsAStringSlice) {
    // Items are joined by single spaces with no quoting, so the item boundaries cannot be
    // recovered: an empty last item shows only as a space before the bracket.
    EXPECT_EQ(list_text({"a", "b", "c"}), "[a b c]");
    EXPECT_EQ(list_text({"a", "b c", ""}), "[a b c ]");
    EXPECT_EQ(list_text(std::vector<std::string>{}), "[]");
    EXPECT_EQ(list_text({"C"}), "[C]");
}

TEST(Numbers, FixedAndAligned) {
    // Rounding works on the stored binary value, not on the decimal spelling. 0.15 is stored
    // slightly below 0.15 and gives 0.1, while 2.45 is stored slightly above and gives 2.5. 0.25
    // is exact, a true tie, and goes to the even digit, 0.2. A small negative number keeps its
    // sign after rounding to zero.
    struct Case {
        double v;
        const char* one;  // %.1f
    } cases[] = {
        {0.05, "0.1"},  {0.15, "0.1"},   {0.25, "0.2"}, {2.45, "2.5"},  {99.95, "100.0"},
        {-0.04, "-0.0"}, {0, "0.0"},     {12.0, "12.0"}, {1e21, "1000000000000000000000.0"},
        {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed1(c.v), c.one) << c.v;
    // 1.005 is stored just under that value, so it rounds down; 2.5 is an exact tie and goes to
    // the even 2.
    EXPECT_EQ(fixed(1.005, 2), "1.00");
    EXPECT_EQ(fixed(2.5, 0), "2");

    // The width is a minimum that counts the minus sign: 123 in width 2 is not cut, and -3 already
    // fills it.
    EXPECT_EQ(right_aligned(5, 2), " 5");
    EXPECT_EQ(right_aligned(123, 2), "123");
    EXPECT_EQ(right_aligned(-3, 2), "-3");
    EXPECT_EQ(right_aligned(0, 4), "   0");
}

TEST(Format, MatchesSprintf) {
    std::vector<std::string> abc{"a", "b c", ""};
    std::vector<std::string> none;
    std::vector<std::string> quoted{"a", "b\"c"};
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    // Each row formats its text while the table is being built, and the loop below only compares.
    // Mistakes in a call do not throw but appear in the text: a missing argument gives
    // %!d(MISSING), a wrong type names the type and value, and surplus arguments are listed after
    // EXTRA. Negative numbers in hex are written as a sign and magnitude, so -255 is -ff. Zero
    // padding goes after the sign, and the sign counts toward the width: -42 with %05d is -0042.
    struct Case {
        std::string got;
        const char* want;
    } cases[] = {
        {format("%2d|%2d|%2d", 5, 123, -3), " 5|123|-3"},
        {format("%.1f %.1f %.1f %.1f %.1f %.1f", 0.05, 0.15, 0.25, 2.45, 99.95, -0.04), "0.1 0.1 0.2 2.5 100.0 -0.0"},
        {format("%.1f", nan), "NaN"},
        {format("%.1f %.1f", inf, -inf), "+Inf -Inf"},
        {format("%v", abc), "[a b c ]"},
        {format("%v", none), "[]"},
        {format("%q", quoted), "[\"a\" \"b\\\"c\"]"},
        {format("%v %v %v %v %v %v", 1e6, 123456.0, 0.0001, 0.00001, 1.5, 1e21), "1e+06 123456 0.0001 1e-05 1.5 1e+21"},
        {format("%x %X %x %#x %08x", 255, 255, -255, 255, 48879), "ff FF -ff 0xff 0000beef"},
        {format("%x", "hi"), "6869"},
        {format("%-5s|%5s|%05d|%+d|%+d", "ab", "ab", -42, 5, -5), "ab   |   ab|-0042|+5|-5"},
        {format("%s %d", "x"), "x %!d(MISSING)"},
        {format("%d", "x"), "%!d(string=x)"},
        {format("%s", 5), "%!s(int=5)"},
        {format("%s", "a", "b", 3), "a%!(EXTRA string=b, int=3)"},
        {format("100%% %s", "done"), "100% done"},
        {format("%v %v", true, false), "true false"},
        {format("%q", "tab\there"), "\"tab\\there\""},
        {format("%+q", std::string("\xC3\xA9\x00", 3)), "\"\\u00e9\\x00\""},
        {format("%.3s|%.0f|%.2f|%e|%.3e", "abcdef", 2.5, 1.005, 123456.789, 0.00012345), "abc|2|1.00|1.234568e+05|1.234e-04"},
        {format("%d of %d", std::uint64_t{18446744073709551615u}, std::numeric_limits<std::int64_t>::min()),
         "18446744073709551615 of -9223372036854775808"},
        {format("%5.1f|%-6.1f|%06.1f", 3.14159, 3.14159, -3.14159), "  3.1|3.1   |-003.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A type with a plus_v() method supplies its own text, and format() uses that text for both %+v
// and %v.
struct SourceLike {
    std::string type;
    std::string plus_v() const { return "{Type:" + type + "}"; }
};

TEST(Format, ProjectTypes) {
    EXPECT_EQ(format("Unknown artifact source %s %+v", "file", SourceLike{"file"}), "Unknown artifact source file {Type:file}");
    EXPECT_EQ(format("%v", SourceLike{"x"}), "{Type:x}");
    // An Error argument prints its message.
    EXPECT_EQ(format("could not collect %s: %v", "Foo", Error("access denied")), "could not collect Foo: access denied");
    EXPECT_EQ(format("waited %v, then %s", std::chrono::seconds(120), std::chrono::milliseconds(500)),
              "waited 2m0s, then 500ms");
    // A ByteSize prints its text with %s/%v and its count with %d, as a Go Stringer does.
    EXPECT_EQ(format("%s (%d bytes)", ByteSize(2 * MB), ByteSize(2 * MB)), "2 MB (2097152 bytes)");
    EXPECT_EQ(format("%q", std::string_view("a\"b")), R"("a\"b")");
    // An empty string for %s adds nothing but still uses up its argument, so no MISSING or EXTRA
    // note appears.
    EXPECT_EQ(format("the name %q%s: not one drive letter A-Z", "C:", ""), "the name \"C:\": not one drive letter A-Z");
    // The argument is unsigned on purpose: this value has its top bit set, and as a negative
    // 32-bit int it would print with a minus sign.
    EXPECT_EQ(format("0x%08x", std::uint32_t{0xA000000C}), "0xa000000c");
    EXPECT_EQ(format("no verbs"), "no verbs");
    EXPECT_EQ(format("%c", 1), "%!c(int=1)");
    EXPECT_EQ(format("trailing %"), "trailing %!(NOVERB)");
    EXPECT_EQ(format("%3s|%-3s|", "\xC3\xA9", "\xC3\xA9"), "  \xC3\xA9|\xC3\xA9  |");  // width counts runes
}

}  // namespace
}  // namespace qn
