/*
 * Tests a pattern at three levels: matching one path component against a name, classifying a
 * component, and cutting a whole pattern into components. Tables of cases drive the first two, so
 * new syntax is covered by adding rows. The malformed patterns go through both the matcher and the
 * parser, because the two have to agree on what is a syntax error. No file system is involved and
 * the tests share no state.
 */
#include "doublestar/pattern.h"

#include <gtest/gtest.h>

#include <ostream>

#include "doublestar/errors.h"

namespace qn::doublestar {
namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    bool match;
};

// GoogleTest finds this overload through the namespace of MatchCase. Without it a failing
// parameter would be printed as raw bytes, which for two pointers and a bool tell nothing about
// the pattern.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.pattern << " vs " << c.name << (c.match ? " matches" : " does not match");
}

class ComponentMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ComponentMatch, MatchesAsTheSyntaxSays) {
    const MatchCase& c = GetParam();
    Result<bool> r = MatchComponent(c.pattern, c.name);
    ASSERT_TRUE(r.has_value()) << c.pattern << " is a valid pattern";
    EXPECT_EQ(*r, c.match) << c.pattern << " vs " << c.name;
}

// A pattern has to use up the whole name: "a*b*c" finds a, b and c in "aXbYc_" but leaves "_"
// over, so there is no match. "[z-a]" is valid syntax with an empty range and matches nothing. The
// literal holding \xC3\xA9 is cut before its "c" because the hex escape would otherwise take that
// letter as one more digit.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ComponentMatch,
    ::testing::Values(
        // stars: any run within the component, none included
        MatchCase{"*", "", true}, MatchCase{"*", "abc", true}, MatchCase{"*.pf", "CMD.EXE-1.pf", true},
        MatchCase{"*.pf", "x.pf.bak", false}, MatchCase{"a*b*c", "aXbYbZc", true},
        MatchCase{"a*b*c", "aXbYc_", false}, MatchCase{"**x", "abx", true}, MatchCase{"a*", "a", true},
        // question mark: exactly one character, a whole UTF-8 character
        MatchCase{"?", "", false}, MatchCase{"a?c", "abc", true}, MatchCase{"a?c", "ac", false},
        MatchCase{"a?c", "a\xC3\xA9" "c", true}, MatchCase{"??", "\xE6\x97\xA5", false},
        MatchCase{"?", "\xE6\x97\xA5", true},
        // sets, ranges, negation, escapes inside sets
        MatchCase{"[abc]", "b", true}, MatchCase{"[abc]", "d", false}, MatchCase{"[a-c]x", "bx", true},
        MatchCase{"[a-c]x", "dx", false}, MatchCase{"[^a-c]", "d", true}, MatchCase{"[^a-c]", "a", false},
        MatchCase{"[\\]]", "]", true}, MatchCase{"[\\-]", "-", true}, MatchCase{"[a\\-z]", "b", false},
        MatchCase{"[!a]", "!", true}, MatchCase{"[!a]", "b", false},  // only ^ negates
        MatchCase{"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true}, MatchCase{"[z-a]", "m", false},
        // alternatives with the rest of the component after the brace
        MatchCase{"{a,bc}d", "ad", true}, MatchCase{"{a,bc}d", "bcd", true},
        MatchCase{"{a,bc}d", "bd", false}, MatchCase{"x{,y}", "x", true},
        MatchCase{"{*.log,*.txt}", "a.txt", true}, MatchCase{"{a,{b,c}}z", "cz", true},
        MatchCase{"{a\\,b,c}", "a,b", true}, MatchCase{"{a\\,b,c}", "a", false},
        // backslash escapes
        MatchCase{"\\*", "*", true}, MatchCase{"\\*", "a", false}, MatchCase{"a\\?", "a?", true},
        MatchCase{"\\{a\\}", "{a}", true},
        // exact character values: wildcard components distinguish letter case
        MatchCase{"*.evtx", "SECURITY.EVTX", false}, MatchCase{"*.evtx", "Security.evtx", true},
        MatchCase{"[a-z]", "A", false}));

// The parameterised cases above register under Syntax/ComponentMatch, so this plain test can use
// the bare suite name without clashing with their fixture.
TEST(ComponentMatch, BadPatternsFailOnlyWithTheSyntaxError) {
    for (const char* p : {"[", "[abc", "[]", "[^]", "[-a]", "[a-]", "[a--]", "{a,b", "a\\", "[a\\",
                          "x{[}", "{a,[b}"}) {
        // The name "a" already differs from "x{[}" at the first character, yet the error is
        // expected: syntax is checked beyond the point where a match is lost.
        Result<bool> r = MatchComponent(p, "a");
        ASSERT_FALSE(r.has_value()) << p;
        EXPECT_TRUE(r.error().is(ErrBadPattern)) << p;
        EXPECT_EQ(r.error().text(), "syntax error in pattern") << p;
        // Parse has no error result; it returns a Component for malformed text too, and bad()
        // carries the verdict.
        EXPECT_TRUE(Component::Parse(p).bad()) << p;
    }
}

TEST(Component, KindsAndLiteralNames) {
    struct Case {
        const char* text;
        Component::Kind kind;
        const char* literal;
        int depth;
    };
    // A component is Literal when its text can stand for one name, so "[W]indows" reduces to
    // Windows. The literal and depth columns are compared just for the kinds that have them and
    // are filler elsewhere. A bare "**" gets depth 3, and "**10" reads both digits as ten.
    // Malformed texts such as "a\\" count as Wildcard.
    const Case cases[] = {
        {"Windows", Component::Kind::Literal, "Windows", 0},
        {"a}b,c]", Component::Kind::Literal, "a}b,c]", 0},  // only the openers are special
        {"\\*x", Component::Kind::Literal, "*x", 0},
        {"[W]indows", Component::Kind::Literal, "Windows", 0},
        {"[[]x", Component::Kind::Literal, "[x", 0},
        {"\\.", Component::Kind::Wildcard, "", 0},  // would be "."
        {"[.][.]", Component::Kind::Wildcard, "", 0},
        {"a\\/b", Component::Kind::Wildcard, "", 0},  // would hold a separator
        {"[-]", Component::Kind::Wildcard, "", 0},
        {"[^]", Component::Kind::Wildcard, "", 0},
        {"[ab]", Component::Kind::Wildcard, "", 0},
        {"a\\", Component::Kind::Wildcard, "", 0},
        {"*.txt", Component::Kind::Wildcard, "", 0},
        {"**", Component::Kind::Recursive, "", 3},
        {"**5", Component::Kind::Recursive, "", 5},
        {"**10", Component::Kind::Recursive, "", 10},
        {"**0", Component::Kind::Recursive, "", 0},
        {"**x", Component::Kind::Wildcard, "", 0},
        {"a**", Component::Kind::Wildcard, "", 0},
        {"***", Component::Kind::Wildcard, "", 0},
    };
    for (const Case& c : cases) {
        Component comp = Component::Parse(c.text);
        EXPECT_EQ(comp.kind(), c.kind) << c.text;
        if (c.kind == Component::Kind::Literal) {
            EXPECT_EQ(comp.literal(), c.literal) << c.text;
        }
        if (c.kind == Component::Kind::Recursive) {
            EXPECT_EQ(comp.depth(), c.depth) << c.text;
        }
    }
}

// Escapes stay in the parts as written, since each part is still a pattern to be parsed. Empty
// parts from doubled or trailing slashes are dropped.
TEST(SplitPattern, SplitsAtUnescapedSlashes) {
    EXPECT_EQ(SplitPattern("C/Windows/*.log"), (std::vector<std::string>{"C", "Windows", "*.log"}));
    EXPECT_EQ(SplitPattern("C/a\\/b/c"), (std::vector<std::string>{"C", "a\\/b", "c"}));
    // Here the pattern holds two backslashes: the first escapes the second, so the slash after
    // them is unescaped and splits.
    EXPECT_EQ(SplitPattern("C/a\\\\/b"), (std::vector<std::string>{"C", "a\\\\", "b"}));
    EXPECT_EQ(SplitPattern("C//x/"), (std::vector<std::string>{"C", "x"}));
    EXPECT_TRUE(SplitPattern("").empty());
}

}  // namespace
}  // namespace qn::doublestar
