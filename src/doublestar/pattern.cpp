/*
 * Turns the text of one path component into token sequences and matches names against them.
 * Component::Parse classifies the text, expands its braces into brace-free alternatives and
 * tokenizes each of them; Match accepts a name as soon as one alternative fits. A syntax error is
 * remembered at parse time and comes back as ErrBadPattern from Match, so Parse itself always
 * returns a component. SplitPattern works one step earlier, on a whole path, and leaves escapes in
 * place because the tokenizer still needs them.
 */
#include "doublestar/pattern.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "doublestar/errors.h"

namespace qn::doublestar {

const Error ErrBadPattern = Error::named("syntax error in pattern");
const Error ErrTooManyMatches = Error::named("doublestar: too many matches, list truncated");
const Error ErrStopped = Error::named("doublestar: walk stopped (the collection was interrupted)");

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Bytes taken by the character at pos, which must lie inside s. ASCII is answered without the
// decoder.
std::size_t rune_width(std::string_view s, std::size_t pos) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
    return decode_rune(s, pos).width;
}

// The index just past the "]" closing the set that opens at `i`, or npos. Only used to
// step over sets while looking for braces; the tokenizer judges the set itself.
std::size_t skip_set(std::string_view p, std::size_t i) {
    // A "]" directly after "[" or "[^" closes the set here, so "[]" is stepped over as two bytes
    // and the tokenizer then rejects it as empty.
    std::size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    while (j < p.size()) {
        if (p[j] == '\\') {
            // A backslash at the very end moves j past the size, which ends the loop as an
            // unclosed set.
            j += 2;
            continue;
        }
        if (p[j] == ']') return j + 1;
        ++j;
    }
    return npos;
}

// Expands the first brace group (and, through recursion, every later and nested one)
// into brace-free patterns. False when a brace group has no closing brace.
bool expand_braces(std::string_view p, std::vector<std::string>& out) {
    std::size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == '[') {
            std::size_t e = skip_set(p, i);
            if (e == npos) break;  // an unclosed set: the tokenizer reports it
            i = e;
            continue;
        }
        if (c != '{') {
            ++i;
            continue;
        }
        int nest = 1;
        std::size_t j = i + 1;
        // Only commas at the outermost level split this group. Those of nested groups stay in the
        // text for the recursion.
        std::vector<std::size_t> commas;
        while (j < p.size()) {
            char d = p[j];
            if (d == '\\') {
                j += 2;
                continue;
            }
            if (d == '[') {
                std::size_t e = skip_set(p, j);
                // Inside a group an unclosed set hides the closing brace, so the whole pattern
                // fails at once instead of being left to the tokenizer.
                if (e == npos) return false;
                j = e;
                continue;
            }
            if (d == '{') {
                ++nest;
            } else if (d == '}') {
                if (--nest == 0) break;
            } else if (d == ',' && nest == 1) {
                commas.push_back(j);
            }
            ++j;
        }
        // Reached without a closing brace, also when a trailing backslash carried j beyond the
        // end.
        if (j >= p.size()) return false;
        std::string_view prefix = p.substr(0, i);
        std::string_view rest = p.substr(j + 1);
        std::size_t from = i + 1;
        // The closing brace acts as a last comma, so the loop also takes the final alternative;
        // "{}" yields a single empty one.
        commas.push_back(j);
        for (std::size_t to : commas) {
            std::string alt(p.substr(from, to - from));
            // The rest is joined on before recursing, so nested and later groups are expanded
            // together with it. "{a,{b,c}}d" splits into "ad" and "{b,c}d", which ends as ad, bd,
            // cd. Groups in a row multiply: "{a,b}{c,d}" gives four patterns.
            alt.append(rest);
            std::vector<std::string> sub;
            if (!expand_braces(alt, sub)) return false;
            // The prefix was already scanned and holds no group, so it is put in front without
            // another pass.
            for (auto& s : sub) out.push_back(std::string(prefix) + s);
            from = to + 1;
        }
        return true;
    }
    out.emplace_back(p);
    return true;
}

// One character of a set, escapes resolved. An unescaped hyphen is never a character:
// it has no left end there.
bool read_set_char(std::string_view p, std::size_t& i, char32_t& out) {
    if (i >= p.size()) return false;
    if (p[i] == '-') return false;
    // An escape lets "]", "-", "^" or a backslash stand as a plain member; a backslash with
    // nothing after it fails.
    if (p[i] == '\\') {
        ++i;
        if (i >= p.size()) return false;
    }
    DecodedRune r = decode_rune(p, i);
    out = r.rune;
    i += r.width;
    return true;
}

// Expects text that expand_braces has already been through, so "}" and "," are ordinary characters
// here. On false the tokens may be half built and must be dropped.
bool tokenize(std::string_view p, std::vector<PatternToken>& tokens) {
    auto add_text = [&](std::string_view bytes) {
        // Neighbouring text is merged into one token, so "a\*b" becomes the single text "a*b" and
        // is compared in one step.
        if (!tokens.empty() && tokens.back().kind == PatternToken::Kind::Text) {
            tokens.back().text.append(bytes);
        } else {
            PatternToken t;
            t.text.assign(bytes);
            tokens.push_back(std::move(t));
        }
    };
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 >= n) return false;
            std::size_t w = rune_width(p, i + 1);
            add_text(p.substr(i + 1, w));
            i += 1 + w;
        } else if (c == '*') {
            // A run of stars matches the same names as one star, so repeats add no token.
            if (tokens.empty() || tokens.back().kind != PatternToken::Kind::Star) {
                PatternToken t;
                t.kind = PatternToken::Kind::Star;
                tokens.push_back(std::move(t));
            }
            ++i;
        } else if (c == '?') {
            PatternToken t;
            t.kind = PatternToken::Kind::One;
            tokens.push_back(std::move(t));
            ++i;
        } else if (c == '[') {
            PatternToken t;
            t.kind = PatternToken::Kind::Set;
            ++i;
            if (i < n && p[i] == '^') {
                t.negate = true;
                ++i;
            }
            if (i >= n || p[i] == ']') return false;  // unclosed or empty
            for (;;) {
                if (i >= n) return false;
                if (p[i] == ']') {
                    ++i;
                    break;
                }
                char32_t lo = 0;
                if (!read_set_char(p, i, lo)) return false;
                char32_t hi = lo;
                // In "[a-c]" lo is a and hi becomes c. In "[a-c-e]" the second hyphen begins a new
                // member, and read_set_char refuses it.
                if (i < n && p[i] == '-') {
                    ++i;
                    if (i >= n || p[i] == ']') return false;  // a range without its right end
                    if (!read_set_char(p, i, hi)) return false;
                }
                // A single character is stored as a range from itself to itself. A range written
                // backwards, such as z-a, contains no character.
                t.ranges.emplace_back(lo, hi);
            }
            tokens.push_back(std::move(t));
        } else {
            std::size_t w = rune_width(p, i);
            add_text(p.substr(i, w));
            i += w;
        }
    }
    return true;
}

bool in_set(const PatternToken& t, char32_t r) {
    bool found = false;
    for (const auto& [lo, hi] : t.ranges) {
        if (lo <= r && r <= hi) {
            found = true;
            break;
        }
    }
    // Differs from found only for a negated set, where being in no range is what counts.
    return found != t.negate;
}

// Wildcard matching with one backtrack point: every token but the star consumes a fixed
// amount, so the text between two stars is best matched at its earliest position.
bool match_tokens(const std::vector<PatternToken>& toks, std::string_view name) {
    std::size_t ti = 0, ni = 0;
    std::size_t star_ti = npos, star_ni = 0;
    const std::size_t nt = toks.size(), nn = name.size();
    for (;;) {
        if (ti < nt) {
            const PatternToken& t = toks[ti];
            switch (t.kind) {
            case PatternToken::Kind::Star:
                // A star at the end takes whatever is left, even nothing, so the name need not be
                // scanned further.
                if (ti + 1 == nt) return true;
                // A later star replaces the earlier one as the place to return to; the text before
                // it is settled.
                star_ti = ti;
                star_ni = ni;
                ++ti;
                continue;
            case PatternToken::Kind::Text:
                if (name.substr(ni).starts_with(t.text)) {
                    ni += t.text.size();
                    ++ti;
                    continue;
                }
                break;
            case PatternToken::Kind::One:
                if (ni < nn) {
                    ni += rune_width(name, ni);
                    ++ti;
                    continue;
                }
                break;
            case PatternToken::Kind::Set:
                if (ni < nn) {
                    DecodedRune r = decode_rune(name, ni);
                    if (in_set(t, r.rune)) {
                        ni += r.width;
                        ++ti;
                        continue;
                    }
                }
                break;
            }
        } else if (ni == nn) {
            return true;
        }
        // On a mismatch the last star takes one more character and matching resumes behind it. For
        // "*ab" against "aab", "ab" fails at 0, the star takes the first a, and "ab" fits at 1.
        // Without a star, or once it has taken the whole name, there is no match.
        if (star_ti == npos || star_ni >= nn) return false;
        // Steps by a whole character, so "?" and sets never start in the middle of a multi-byte
        // one.
        star_ni += rune_width(name, star_ni);
        ni = star_ni;
        ti = star_ti + 1;
    }
}

// Accepts "**" followed by nothing but digits: "**8" gives depth 8 and "**0" depth 0, while "**a"
// is an ordinary wildcard. The depth is set only when the result is true.
bool is_recursive(std::string_view text, int& depth) {
    if (text.size() < 2 || text[0] != '*' || text[1] != '*') return false;
    std::string_view digits = text.substr(2);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    if (digits.empty()) {
        depth = kDefaultRecursiveDepth;
        return true;
    }
    long long v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        // Checked after each digit, so a long run of digits cannot overflow v.
        if (v > std::numeric_limits<int>::max() / 2) {  // deeper than any tree
            v = std::numeric_limits<int>::max() / 2;
            break;
        }
    }
    depth = static_cast<int>(v);
    return true;
}

// The name a component of escapes and one-character sets stands for, when it is one.
bool literal_of(std::string_view p, std::string& out) {
    // On false, out may hold a partial name, which Parse clears.
    out.clear();
    std::size_t i = 0;
    const std::size_t n = p.size();
    while (i < n) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 >= n) return false;
            std::size_t w = rune_width(p, i + 1);
            out.append(p.substr(i + 1, w));
            i += 1 + w;
        } else if (c == '[') {
            if (i + 1 >= n) return false;
            char d = p[i + 1];
            // Only a set of one plain character counts, so "[*].txt" stands for "*.txt". Negated,
            // empty or escaped sets are left to matching.
            if (d == '-' || d == '\\' || d == ']' || d == '^') return false;
            std::size_t w = rune_width(p, i + 1);
            std::size_t j = i + 1 + w;
            if (j >= n || p[j] != ']') return false;
            out.append(p.substr(i + 1, w));
            i = j + 1;
        } else if (c == '*' || c == '?' || c == '{') {
            return false;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    // Escapes and sets can spell ".", ".." or a name with a slash. Used as part of a path these
    // would lead somewhere else instead of naming an entry, so such components stay wildcards.
    return out != "." && out != ".." && out.find('/') == std::string::npos;
}

}  // namespace

std::vector<std::string> SplitPattern(std::string_view pattern) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        // Both bytes are kept, so "a\/b" stays one component with its backslash. A lone backslash
        // at the end is copied too and makes the tokenizer fail later.
        if (c == '\\' && i + 1 < pattern.size()) {
            cur.push_back(c);
            cur.push_back(pattern[++i]);
            continue;
        }
        if (c == '/') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is emptied before being filled
            // again.
            cur.clear();
            continue;
        }
        cur.push_back(c);
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

Component Component::Parse(std::string_view text) {
    Component c;
    c.text_.assign(text);
    int depth = 0;
    // Tested first because "**" also contains wildcard characters and would otherwise count as a
    // plain wildcard.
    if (is_recursive(text, depth)) {
        c.kind_ = Kind::Recursive;
        c.depth_ = depth;
    } else if (text.find_first_of("*?[{\\") == std::string_view::npos) {
        c.kind_ = Kind::Literal;
        c.literal_.assign(text);
    } else if (literal_of(text, c.literal_)) {
        c.kind_ = Kind::Literal;
    } else {
        c.kind_ = Kind::Wildcard;
        c.literal_.clear();
    }
    // Tokens are built for every kind, since Match ignores the kind: "**2" used as a pattern
    // matches any name that ends in 2. A bad component keeps the kind chosen above.
    std::vector<std::string> patterns;
    if (!expand_braces(text, patterns)) {
        c.bad_ = true;
        return c;
    }
    for (const auto& p : patterns) {
        std::vector<PatternToken> toks;
        if (!tokenize(p, toks)) {
            c.bad_ = true;
            // One faulty alternative makes the whole component bad, even when others were valid.
            c.alternatives_.clear();
            return c;
        }
        c.alternatives_.push_back(std::move(toks));
    }
    return c;
}

Result<bool> Component::Match(std::string_view name) const {
    if (bad_) return fail(ErrBadPattern);
    for (const auto& toks : alternatives_) {
        if (match_tokens(toks, name)) return true;
    }
    return false;
}

Result<bool> MatchComponent(std::string_view pattern, std::string_view name) {
    return Component::Parse(pattern).Match(name);
}

}  // namespace qn::doublestar
