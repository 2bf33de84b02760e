#pragma once
// Path patterns: splitting into components and matching one component against a name.
//
//   *        any run of characters within the component (none included)
//   ?        exactly one character
//   [a-z]    one character of a set; ^ first negates; \ escapes inside the set
//   {a,b}    alternatives, each followed by the rest of the component
//   \x       x taken literally
//   **, **N  (a whole component) recursive, N levels deep (3 when N is missing)
//
// Characters compare by exact value, so wildcard components distinguish letter case.
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::doublestar {

// Recursive components without a depth reach this many levels.
inline constexpr int kDefaultRecursiveDepth = 3;

// Splits at "/" unless escaped by a backslash; empty components are dropped.
std::vector<std::string> SplitPattern(std::string_view pattern);

// One element of a brace-free component pattern.
struct PatternToken {
    enum class Kind { Text, One, Star, Set };
    Kind kind = Kind::Text;
    std::string text;                                   // Text: bytes compared exactly
    bool negate = false;                                // Set
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Set: inclusive ranges
};

class Component {
public:
    enum class Kind { Literal, Wildcard, Recursive };

    static Component Parse(std::string_view text);

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    // The name a literal component stands for, escapes removed.
    const std::string& literal() const { return literal_; }
    // Levels a recursive component reaches.
    int depth() const { return depth_; }
    // Whether the component's text is not a valid pattern.
    bool bad() const { return bad_; }

    // Matches a name against the component's text as a pattern (whatever its kind);
    // ErrBadPattern when the text is not a valid pattern.
    Result<bool> Match(std::string_view name) const;

private:
    Kind kind_ = Kind::Literal;
    std::string text_;
    std::string literal_;
    int depth_ = 0;
    bool bad_ = false;
    // One token sequence per brace alternative (a single one without braces).
    std::vector<std::vector<PatternToken>> alternatives_;
};

// Matches one name against one component pattern.
Result<bool> MatchComponent(std::string_view pattern, std::string_view name);

}  // namespace qn::doublestar
