#pragma once
// Text helpers with Go's formatting conventions, because messages and records are compared
// with those of the reference behaviour: %q quoting, durations ("2m0s"), %v of lists
// ("[a b c]"), %.1f, %2d, the safe-text rule for outside text, and a small printf.
//
//   quote("a\tb")                      -> "\"a\\tb\""
//   safe_text("C:/x")                  -> C:/x (unchanged)
//   duration_text(std::chrono::minutes(2)) -> "2m0s"
//   list_text({"a", "b"})              -> "[a b]"
//   format("could not collect %s: %v", name, err)   // err: qn::Error prints its text
//   format("%2d of %d (%.1f%%)", i, n, pct)
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace qn {

// ---- runes -------------------------------------------------------------------------

// One UTF-8 sequence decoded as Go's utf8.DecodeRuneInString does: an invalid or
// truncated sequence (overlong forms and surrogates included) gives U+FFFD and width 1.
struct DecodedRune {
    char32_t rune;
    std::size_t width;
    bool valid;  // false for an invalid byte (then rune is U+FFFD, width 1)
};
DecodedRune decode_rune(std::string_view s, std::size_t pos);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
// Table generated from the Unicode 14.0 character database (Go's tables may be a newer
// Unicode version: characters assigned since then count as not printable here).
bool is_print(char32_t r);

// ---- quoting -----------------------------------------------------------------------

// Go's strconv.Quote / %q: double quotes; \a \b \f \n \r \t \v \\ \"; \xNN for other ASCII
// controls and for each invalid UTF-8 byte; \uXXXX / \UXXXXXXXX for non-printable runes;
// printable non-ASCII kept as it is.
std::string quote(std::string_view s);
// ASCII letters only: Windows names compared "ignoring case" by these rules.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Go's strconv.QuoteToASCII / %+q: as quote(), but every non-ASCII rune is escaped too.
std::string quote_ascii(std::string_view s);

// The safe-text rule for text taken from outside (error messages, paths): returned
// unchanged when it is valid UTF-8 made only of printable characters (see is_print);
// otherwise its quoted form: as quote_ascii(), except that ASCII controls without a
// short escape and DEL are written \u00XX (the rule names \x only for invalid bytes).
std::string safe_text(std::string_view s);

// ---- numbers, durations, lists -----------------------------------------------------

// Go's time.Duration.String: "0s", "1.5s", "2m0s", "1h0m0s", "500ms", "1.5µs", "-10s".
std::string duration_text(std::chrono::nanoseconds d);

// %v of a []string: "[a b c]", "[]" when empty.
std::string list_text(std::span<const std::string> items);
inline std::string list_text(const std::vector<std::string>& items) {
    return list_text(std::span<const std::string>(items));
}

// strconv.FormatFloat(v, fmt, -1, 64) for fmt 'f', 'e' or 'g': the shortest digits that
// read back to v; 'f' pads them with zeros ("12345678901234567000"), 'e' writes at least
// two exponent digits ("1e+06"), 'g' is 'e' when the exponent is below -4 or at least 21
// when... see below. NaN and infinities as "NaN", "+Inf", "-Inf".
std::string format_float_go(double v, char fmt);

// %.<precision>f with correct rounding; "NaN", "+Inf", "-Inf" as Go prints them.
std::string fixed(double v, int precision);
inline std::string fixed1(double v) { return fixed(v, 1); }  // %.1f

// %<width>d: right-aligned in `width` characters (wider numbers are not cut).
std::string right_aligned(std::int64_t n, int width);

// ---- format ------------------------------------------------------------------------

// One argument of format(), converted from the caller's value.
struct FormatArg {
    enum class Kind { String, Int, Uint, Float, Bool, List };
    Kind kind = Kind::String;
    std::string str;               // String; the String()/text() of a stringer
    bool stringer = false;         // str holds a String() method's text (used by %v %s %q)
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    bool b = false;
    std::vector<std::string> list;  // List
    std::string plus;               // %+v text of a record (its plus_v()), when it has one
    bool has_plus = false;
};

template <class T>
concept HasString = requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
};

// A record printed by %+v with its field names ("{Type:FILE Paths:[a b]}") gives itself
// `std::string plus_v() const`; %v and %s then use String() when it has one, else plus_v().
template <class T>
concept HasPlusV = requires(const T& t) {
    { t.plus_v() } -> std::convertible_to<std::string>;
};

template <class T>
FormatArg to_format_arg(const T& v) {
    FormatArg a;
    using D = std::decay_t<T>;
    if constexpr (HasPlusV<D>) {
        a.plus = v.plus_v();
        a.has_plus = true;
        a.stringer = true;
        if constexpr (HasString<D>) a.str = v.String();
        else a.str = a.plus;
    } else if constexpr (std::is_same_v<D, Error>) {
        a.str = v.text();
    } else if constexpr (std::is_same_v<D, bool>) {
        a.kind = FormatArg::Kind::Bool;
        a.b = v;
    } else if constexpr (std::is_same_v<D, char>) {
        a.kind = FormatArg::Kind::Int;
        a.i = static_cast<unsigned char>(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        a.str = std::string(std::string_view(v));
    } else if constexpr (HasString<D>) {
        a.str = v.String();
        a.stringer = true;
        if constexpr (std::is_convertible_v<const T&, std::int64_t>) {
            a.kind = FormatArg::Kind::Int;
            a.i = static_cast<std::int64_t>(v);
        }
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
        a.kind = FormatArg::Kind::Int;
        a.i = v;
    } else if constexpr (std::is_integral_v<D>) {
        a.kind = FormatArg::Kind::Uint;
        a.u = v;
    } else if constexpr (std::is_enum_v<D>) {
        a.kind = FormatArg::Kind::Int;
        a.i = static_cast<std::int64_t>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        a.kind = FormatArg::Kind::Float;
        a.f = static_cast<double>(v);
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
        a.str = duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
        a.stringer = true;
        a.kind = FormatArg::Kind::Int;
        a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    } else if constexpr (requires { std::string_view(*std::begin(v)); }) {
        a.kind = FormatArg::Kind::List;
        for (const auto& s : v) a.list.emplace_back(std::string_view(s));
    } else {
        static_assert(sizeof(T) == 0, "format: unsupported argument type");
    }
    return a;
}

// Go's fmt.Sprintf for the verbs the messages use:
//   %s %v  text (an Error's message, a duration's Go text, a list as [a b], a bool)
//   %+v    a record's plus_v() text (see HasPlusV); otherwise as %v
//   %q     quote() of the text; a list as ["a" "b"]
//   %d     decimal;  %x %X hexadecimal (of a number, or of the text's bytes)
//   %f %e %g with an optional precision (%.1f); %c is not supported
//   flags: '-' (left-align), '0' (zero padding), '+' (sign; %+q is quote_ascii),
//          a width (%2d, %08x); %% a percent sign.
// A verb that does not fit its argument gives Go's "%!d(string=x)"; a missing argument
// "%!d(MISSING)"; extra arguments "%!(EXTRA ...)".
std::string vformat(std::string_view fmt, std::span<const FormatArg> args);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return vformat(fmt, {});
    } else {
        const FormatArg list[] = {to_format_arg(args)...};
        return vformat(fmt, std::span<const FormatArg>(list, sizeof...(A)));
    }
}

}  // namespace qn
