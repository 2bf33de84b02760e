/*
 * Text helpers that follow Go's conventions for quoted strings, durations, floats and printf-style
 * messages. decode_rune is the base: quoting, width counting and precision cuts step through text
 * by the width it returns, which is at least 1, so those loops always advance. vformat parses each
 * verb into a Spec, format_one makes the body for the argument's kind, and pad brings it to the
 * requested width. Mistakes in a format string do not throw; they show up in the result as marks
 * starting with %!. The functions share no changing state.
 */
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace qn {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Expects a code point that is already valid, such as one from decode_rune, and checks nothing.
// U+00B5 takes the two-byte branch: 0xB5 >> 6 is 2, giving C2, and the low six bits, 0x35, give
// B5.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Writes exactly `digits` digits from the highest down, zeros included, and drops any higher bits,
// so the caller has to pick a count that fits. 0x2028 with 4 digits uses the shifts 12, 8, 4 and
// 0.
void append_hex_digits(std::string& out, std::uint32_t v, int digits) {
    for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kLowerHex[(v >> s) & 0xF]);
}

enum class QuoteMode { Go, GoAscii, Safe };

// Each rune meets the tests in a fixed order: invalid byte, quote or backslash, printable, short
// escape, numeric escape. The first that fits writes it and moves on.
std::string quote_with(std::string_view s, QuoteMode mode) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_rune(s, i);
        // Tests the flag and not the rune, because a properly encoded U+FFFD is valid text. The
        // original byte is written, so no information is lost.
        if (!d.valid) {
            out += "\\x";
            append_hex_digits(out, static_cast<unsigned char>(s[i]), 2);
            i += 1;
            continue;
        }
        i += d.width;
        char32_t r = d.rune;
        // Has to come before the printable tests, which would let both characters through
        // unescaped.
        if (r == '"' || r == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(r));
            continue;
        }
        if (mode == QuoteMode::Go) {
            if (is_print(r)) {
                append_utf8(out, r);
                continue;
            }
        } else if (r < 0x80 && is_print(r)) {
            out.push_back(static_cast<char>(r));
            continue;
        }
        // The continue statements belong to the for loop, so a short escape skips the numeric
        // forms below.
        switch (r) {
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if ((r < 0x20 || r == 0x7F) && mode != QuoteMode::Safe) {
            out += "\\x";
            append_hex_digits(out, r, 2);
        } else if (r < 0x10000) {
            out += "\\u";
            append_hex_digits(out, r, 4);
        } else {
            // Beyond four hex digits the escape has a fixed eight, as in \U0001f600.
            out += "\\U";
            append_hex_digits(out, r, 8);
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Strict UTF-8 decoding of the one rune at pos. Any failure reports U+FFFD with width 1, so a
// caller resumes at the very next byte. A pos at or past the end gives the same answer, so loops
// must test the end themselves.
DecodedRune decode_rune(std::string_view s, std::size_t pos) {
    constexpr DecodedRune bad{0xFFFD, 1, false};
    if (pos >= s.size()) return bad;
    // Not bounds-checked: b(k) for k above 0 may be used only after the test of n against width.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[pos + k]); };
    unsigned char b0 = b(0);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t n = s.size() - pos;
    // The allowed range of the second byte depends on the first (no overlong forms,
    // no surrogates, nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t width;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; continuation
    // bytes and F5 upwards end in the last branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        width = 3;
        // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell the
        // surrogate U+D800.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        width = 4;
        // F0 8F BF BF would spell U+FFFF, which fits in three bytes, and F4 90 80 80 would spell
        // U+110000.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return bad;
    }
    if (n < width) return bad;
    if (b(1) < lo || b(1) > hi) return bad;
    // The second byte has passed its narrower range above; the rest only need the continuation
    // pattern 10xxxxxx.
    for (std::size_t k = 2; k < width; ++k) {
        if ((b(k) & 0xC0) != 0x80) return bad;
    }
    char32_t r;
    if (width == 2) {
        r = ((b0 & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    } else if (width == 3) {
        // For E2 80 A8 the parts are 0x2000, 0 and 0x28, which makes U+2028.
        r = ((b0 & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    } else {
        r = ((b0 & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
    }
    return {r, width, true};
}

std::string quote(std::string_view s) { return quote_with(s, QuoteMode::Go); }
std::string quote_ascii(std::string_view s) { return quote_with(s, QuoteMode::GoAscii); }

// Returns the text unchanged when all of it is valid and printable. A single rune that is not
// makes the whole text come back quoted, so a line feed in a name cannot break up a line of
// output.
std::string safe_text(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto d = decode_rune(s, i);
        if (!d.valid || !is_print(d.rune)) return quote_with(s, QuoteMode::Safe);
        i += d.width;
    }
    return std::string(s);
}

// ---- durations ----------------------------------------------------------------------

namespace {

// Writes the fraction of v (prec digits) before `w`, dropping trailing zeros and the
// point when nothing is left; returns v without those digits.
std::uint64_t put_frac(char* buf, int& w, std::uint64_t v, int prec) {
    // Stays false while trailing zeros are passed and then remains true, so zeros further inside
    // are kept. For 1500000000 with prec 9, eight zeros are skipped, 5 and the point are written,
    // and 1 is returned.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        auto digit = static_cast<char>(v % 10);
        print = print || digit != 0;
        if (print) buf[--w] = static_cast<char>('0' + digit);
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
}

// Writes backwards from w, which ends on the first character used. Zero needs its own case, as the
// loop would write nothing for it.
void put_int(char* buf, int& w, std::uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
        return;
    }
    while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
}

}  // namespace

// Fills the buffer from its end, smallest unit first, so no length has to be known beforehand. The
// longest result, -2562047h47m16.854775808s, has 25 characters and fits.
std::string duration_text(std::chrono::nanoseconds d) {
    char buf[40];
    int w = sizeof buf;
    std::int64_t n = d.count();
    auto u = static_cast<std::uint64_t>(n);
    bool neg = n < 0;
    // Negating as unsigned also works for the smallest 64-bit value, whose magnitude has no signed
    // form.
    if (neg) u = 0 - u;
    constexpr std::uint64_t second = 1000000000;
    // Below one second a single smaller unit is used, with a fraction: 1500 ns takes prec 3 and
    // becomes 1.5µs.
    if (u < second) {
        int prec = 0;
        buf[--w] = 's';
        if (u == 0) {
            buf[--w] = '0';
            return std::string(buf + w, buf + sizeof buf);
        } else if (u < 1000) {
            buf[--w] = 'n';
        } else if (u < 1000000) {
            prec = 3;
            // The bytes are stored in reverse, because the buffer fills from right to left.
            buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8: C2 B5
            buf[--w] = '\xC2';
        } else {
            prec = 6;
            buf[--w] = 'm';
        }
        // With prec 0, the nanosecond case, this writes nothing and returns u as it was.
        u = put_frac(buf, w, u, prec);
        put_int(buf, w, u);
    } else {
        buf[--w] = 's';
        u = put_frac(buf, w, u, 9);
        // 5400 seconds write 0s, then 90 minutes leave 30m, then 1h, giving 1h30m0s. Smaller units
        // stay even when zero, and hours are not split into days.
        put_int(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            buf[--w] = 'm';
            put_int(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                buf[--w] = 'h';
                put_int(buf, w, u);
            }
        }
    }
    if (neg) buf[--w] = '-';
    return std::string(buf + w, buf + sizeof buf);
}

// Items are joined as they are, without quotes; an empty list gives [].
std::string list_text(std::span<const std::string> items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += items[i];
    }
    out.push_back(']');
    return out;
}

// Takes the shortest digits that read back as v and lays them out anew for 'e', 'f' or 'g'.
// format_float builds on the 'e' and 'f' forms.
std::string format_float_go(double v, char fmt) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // The shortest round-trip digits and the decimal exponent, from the scientific form.
    char buf[64];
    // Without a precision argument to_chars gives the shortest round-trip form. That needs at most
    // 24 characters: a sign, 17 digits, a point and an exponent such as e-308.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp = 0;
    // from_chars accepts a minus but not a leading plus, so the plus is stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    if (digits == "0") exp = 0;
    // 'g' turns into one of the other two by exponent: 100000 has exponent 5 and stays plain,
    // 1000000 has 6 and becomes 1e+06.
    if (fmt == 'g') fmt = (exp < -4 || exp >= 6) ? 'e' : 'f';
    std::string out;
    if (neg) out.push_back('-');
    if (fmt == 'e') {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.push_back(exp < 0 ? '-' : '+');
        int a = exp < 0 ? -exp : exp;
        // At least two exponent digits are written; format_float counts on this when it trims
        // e-07.
        if (a < 10) out.push_back('0');
        out += std::to_string(a);
        return out;
    }
    // 'f': digits d1 d2 ... with the point after position exp + 1.
    int point = exp + 1;
    // The point falls before, after or among the digits. 0.05 has digits 5 and point -1, so one
    // zero is put in; 1500 has digits 15 and point 4, so two zeros follow; 12.5 has digits 125 and
    // point 2 and is split there.
    auto n = static_cast<int>(digits.size());
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::string fixed(double v, int precision) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // The largest double has 309 digits before the point, so with sign and point 89 decimals still
    // fit. Beyond the buffer to_chars reports an error, and the marker below is returned instead
    // of cut-off digits.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) return "%!f(overflow)";
    return std::string(buf, r.ptr);
}

std::string right_aligned(std::int64_t n, int width) {
    std::string s = std::to_string(n);
    // Compared as int, so a negative width adds nothing. A number wider than the column is kept
    // whole.
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<std::size_t>(width) - s.size(), ' ');
    return s;
}

// ---- format -------------------------------------------------------------------------

namespace {

// One parsed format directive. For width and precision -1 means not given, which is different from
// 0: %.0f prints no decimals, while %f falls back to 6.
struct Spec {
    bool minus = false, plus = false, sharp = false, zero = false, space = false;
    int width = -1;
    int precision = -1;
    char verb = 0;
};

// Counts an invalid byte as one rune, in line with decode_rune.
std::size_t rune_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode_rune(s, i).width;
    return n;
}

// Measures the width in runes, not bytes, so text with accents lines up. A body that is already
// wide enough is never cut.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
    std::size_t count = rune_count(body);
    if (sp.width < 0 || count >= static_cast<std::size_t>(sp.width)) {
        out += body;
        return;
    }
    std::size_t fill = static_cast<std::size_t>(sp.width) - count;
    if (sp.minus) {
        out += body;
        out.append(fill, ' ');
    } else if (sp.zero && numeric) {
        // Zeros go after the sign.
        std::size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        // -7 with %05d is split after the minus and becomes -0007, not 000-7.
        out += body.substr(0, sign);
        out.append(fill, '0');
        out += body.substr(sign);
    } else {
        out.append(fill, sp.zero ? '0' : ' ');
        out += body;
    }
}

const char* type_name(const FormatArg& a) {
    switch (a.kind) {
        case FormatArg::Kind::String: return "string";
        case FormatArg::Kind::Int: return "int";
        case FormatArg::Kind::Uint: return "uint";
        case FormatArg::Kind::Float: return "float64";
        case FormatArg::Kind::Bool: return "bool";
        case FormatArg::Kind::List: return "[]string";
    }
    return "?";
}

// The text of a value without flags, used both for %v and inside the error marks. For an integer
// marked stringer the text in str takes the place of the number.
std::string plain_value(const FormatArg& a) {
    switch (a.kind) {
        case FormatArg::Kind::String: return a.str;
        case FormatArg::Kind::Int: return a.stringer ? a.str : std::to_string(a.i);
        case FormatArg::Kind::Uint: return a.stringer ? a.str : std::to_string(a.u);
        case FormatArg::Kind::Float: return format_float_go(a.f, 'g');
        case FormatArg::Kind::Bool: return a.b ? "true" : "false";
        case FormatArg::Kind::List: return list_text(a.list);
    }
    return {};
}

// Puts the mismatch into the output together with the value: %d given the string abc yields
// %!d(string=abc).
std::string bad_verb(char verb, const FormatArg& a) {
    std::string out = "%!";
    out.push_back(verb);
    out += "(";
    out += type_name(a);
    out += "=";
    out += plain_value(a);
    out += ")";
    return out;
}

std::string hex_of(std::uint64_t v, bool upper) {
    // The loop writes nothing for zero, so it is answered here.
    if (v == 0) return "0";
    const char* digits = upper ? kUpperHex : kLowerHex;
    std::string s;
    while (v > 0) {
        s.insert(s.begin(), digits[v & 0xF]);
        v >>= 4;
    }
    return s;
}

// Appends one argument. Each verb lists the kinds it accepts; a kind it does not accept goes to
// bad_verb, which ignores width and precision.
void format_one(std::string& out, const Spec& sp, const FormatArg& a) {
    using K = FormatArg::Kind;
    // True when the argument has text of its own. Such an integer prints its text under %s and %v,
    // but its number under %d and %x.
    const bool texty = a.kind == K::String || a.stringer;
    switch (sp.verb) {
        case 'v':
        case 's': {
            if (sp.verb == 's' && !texty && a.kind != K::List) {
                out += bad_verb(sp.verb, a);
                return;
            }
            std::string body = sp.verb == 'v' && sp.plus && a.has_plus ? a.plus : plain_value(a);
            if (sp.precision >= 0 && texty) {
                // %.Ns keeps at most N runes.
                std::size_t i = 0;
                // Advances rune by rune, so the cut cannot fall inside a multi-byte character.
                for (int k = 0; k < sp.precision && i < body.size(); ++k) i += decode_rune(body, i).width;
                body.resize(i);
            }
            if (a.kind == K::Int && !a.stringer && sp.plus && a.i >= 0) body.insert(0, "+");
            pad(out, body, sp, a.kind == K::Int || a.kind == K::Uint || a.kind == K::Float);
            return;
        }
        case 'q': {
            // Quotes each item by itself, then pads the bracketed list as a whole.
            if (a.kind == K::List) {
                std::string body = "[";
                for (std::size_t i = 0; i < a.list.size(); ++i) {
                    if (i > 0) body.push_back(' ');
                    body += sp.plus ? quote_ascii(a.list[i]) : quote(a.list[i]);
                }
                body.push_back(']');
                pad(out, body, sp, false);
                return;
            }
            if (!texty) {
                out += bad_verb(sp.verb, a);
                return;
            }
            pad(out, sp.plus ? quote_ascii(a.str) : quote(a.str), sp, false);
            return;
        }
        case 'd': {
            std::string body;
            if (a.kind == K::Int) {
                body = std::to_string(a.i);
                // to_string supplies only a minus, so the other signs are added by hand. Plus wins
                // over space when both flags are set.
                if (sp.plus && a.i >= 0) body.insert(0, "+");
                else if (sp.space && a.i >= 0) body.insert(0, " ");
            } else if (a.kind == K::Uint) {
                body = std::to_string(a.u);
                if (sp.plus) body.insert(0, "+");
            } else {
                out += bad_verb(sp.verb, a);
                return;
            }
            pad(out, body, sp, true);
            return;
        }
        case 'x':
        case 'X': {
            bool upper = sp.verb == 'X';
            std::string body;
            if (a.kind == K::Int || a.kind == K::Uint) {
                bool neg = a.kind == K::Int && a.i < 0;
                // The magnitude is taken in unsigned arithmetic, so the smallest 64-bit value
                // comes out right too. The minus is put back once the digits are ready.
                std::uint64_t mag = a.kind == K::Uint ? a.u
                                    : neg             ? 0 - static_cast<std::uint64_t>(a.i)
                                                      : static_cast<std::uint64_t>(a.i);
                body = hex_of(mag, upper);
                if (sp.precision > 0 && static_cast<int>(body.size()) < sp.precision)
                    body.insert(0, static_cast<std::size_t>(sp.precision) - body.size(), '0');
                // Each part goes in at the front, so the order is digits, base prefix, sign. 31
                // with %+#.4x grows from 1f to 001f, 0x001f and +0x001f.
                if (sp.sharp) body.insert(0, upper ? "0X" : "0x");
                if (neg) body.insert(0, "-");
                else if (sp.plus) body.insert(0, "+");
            } else if (texty) {
                const char* digits = upper ? kUpperHex : kLowerHex;
                // The loop variable is unsigned so that the shift gives an index from 0 to 15 even
                // for bytes from 0x80 up. The text hi becomes 6869.
                for (unsigned char c : a.str) {
                    body.push_back(digits[c >> 4]);
                    body.push_back(digits[c & 15]);
                }
            } else {
                out += bad_verb(sp.verb, a);
                return;
            }
            pad(out, body, sp, true);
            return;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'g': {
            double v;
            if (a.kind == K::Float) v = a.f;
            else {
                out += bad_verb(sp.verb, a);
                return;
            }
            std::string body;
            if (std::isnan(v)) {
                body = "NaN";
            } else if (std::isinf(v)) {
                body = v > 0 ? "+Inf" : "-Inf";
            } else if (sp.verb == 'g' && sp.precision < 0) {
                // Without a precision %g prints the shortest round-trip digits; the other float
                // verbs default to 6.
                body = format_float_go(v, 'g');
            } else {
                char buf[400];
                int prec = sp.precision < 0 ? 6 : sp.precision;
                auto fmtk = sp.verb == 'e' ? std::chars_format::scientific
                            : sp.verb == 'g' ? std::chars_format::general
                                             : std::chars_format::fixed;
                auto r = std::to_chars(buf, buf + sizeof buf, v, fmtk, prec);
                body.assign(buf, r.ptr);
                // signbit and not a comparison, because negative zero already prints its own
                // minus.
                if (sp.plus && !std::signbit(v)) body.insert(0, "+");
            }
            pad(out, body, sp, std::isfinite(v));
            return;
        }
        case 't': {
            if (a.kind != K::Bool) {
                out += bad_verb(sp.verb, a);
                return;
            }
            pad(out, a.b ? "true" : "false", sp, false);
            return;
        }
        default:
            out += bad_verb(sp.verb, a);
            return;
    }
}

}  // namespace

// Walks the format once and hands arguments out in order through next. Text between directives is
// copied in whole stretches.
std::string vformat(std::string_view fmt, std::span<const FormatArg> args) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size();) {
        char c = fmt[i];
        if (c != '%') {
            std::size_t j = fmt.find('%', i);
            if (j == std::string_view::npos) j = fmt.size();
            out.append(fmt.substr(i, j - i));
            i = j;
            continue;
        }
        ++i;
        Spec sp;
        // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so it never
        // becomes part of the width.
        for (; i < fmt.size(); ++i) {
            char f = fmt[i];
            if (f == '-') sp.minus = true;
            else if (f == '+') sp.plus = true;
            else if (f == '#') sp.sharp = true;
            else if (f == '0') sp.zero = !sp.minus;
            else if (f == ' ') sp.space = true;
            else break;
        }
        // Needed although the loop looks at minus too: in %0-5d the zero comes first and has
        // already been stored.
        if (sp.minus) sp.zero = false;
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
            // The first digit replaces the -1: for %12d the width goes from 0 * 10 + 1 to 1 * 10 +
            // 2.
            sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
            ++i;
        }
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            // A point without digits means precision 0, not the default.
            sp.precision = 0;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                sp.precision = sp.precision * 10 + (fmt[i] - '0');
                ++i;
            }
        }
        // The format ended inside a directive, as in "%5". Leaving the loop still lets unused
        // arguments be reported below.
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        sp.verb = fmt[i++];
        // Uses up no argument; flags and width before the second percent sign have no effect.
        if (sp.verb == '%') {
            out.push_back('%');
            continue;
        }
        // A directive without an argument leaves a mark such as %!d(MISSING), and the rest of the
        // format is still processed.
        if (next >= args.size()) {
            out += "%!";
            out.push_back(sp.verb);
            out += "(MISSING)";
            continue;
        }
        format_one(out, sp, args[next++]);
    }
    // Leftover arguments are listed with type and value: the format "a" with the integer 7 gives
    // a%!(EXTRA int=7).
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = next; k < args.size(); ++k) {
            if (k > next) out += ", ";
            out += type_name(args[k]);
            out += "=";
            out += plain_value(args[k]);
        }
        out += ")";
    }
    return out;
}

// Changes only A to Z and ignores the locale. Bytes from 0x80 up stay as they are, so UTF-8
// sequences remain whole.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace qn
