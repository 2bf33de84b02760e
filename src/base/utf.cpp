/*
 * Converts between UTF-8 and UTF-16 and checks or repairs UTF-8. Everything that reads UTF-8 goes
 * through decode, and everything that writes it goes through encode, so the functions agree on
 * what is malformed. The one choice they differ in is the treatment of lone surrogates: the flag
 * passed to decode or from16 either preserves them or replaces them with U+FFFD.
 */
#include "base/utf.h"

#include <cstdint>

namespace qn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one sequence at s[i]; advances i. Lone surrogates in three-byte form are
// returned as the surrogate value when allow_surrogates, else as U+FFFD.
char32_t decode(std::string_view s, std::size_t& i, bool allow_surrogates) {
    // The caller must ensure i < s.size(). Each path below advances i by at least one, which is
    // what ends the callers' loops.
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    auto cont = [&](std::size_t k) {
        return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
    };
    // Does no bounds check, so call it only after cont has accepted the same index.
    auto cb = [&](std::size_t k) { return static_cast<unsigned char>(s[k]) & 0x3F; };
    // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) {
        char32_t c = ((b0 & 0x1F) << 6) | cb(i + 1);
        i += 2;
        return c;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
        char32_t c = ((b0 & 0x0F) << 12) | (cb(i + 1) << 6) | cb(i + 2);
        // An overlong form such as E0 80 80 falls through to the single-byte case. A rejected
        // surrogate, by contrast, consumes all three bytes and yields one replacement.
        if (c >= 0x800) {
            i += 3;
            if (c >= 0xD800 && c <= 0xDFFF && !allow_surrogates) return kReplacement;
            return c;
        }
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t c = ((b0 & 0x07) << 18) | (cb(i + 1) << 12) | (cb(i + 2) << 6) | cb(i + 3);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            i += 4;
            return c;
        }
    }
    ++i;  // one invalid byte becomes one replacement
    return kReplacement;
}

// Does not check its input: a surrogate is written as three bytes, which from16 relies on when it
// keeps surrogates.
void encode(std::string& out, char32_t c) {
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

std::string from16(std::u16string_view w, bool keep_surrogates) {
    std::string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = w[i];
        // A high surrogate joins only with a low one directly after it: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = U+1F600. The extra increment keeps the low half from being read again.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF && !keep_surrogates) {
            c = kReplacement;
        }
        encode(out, c);
    }
    return out;
}

}  // namespace

std::u16string to_utf16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // Surrogates are let through so that text written by to_utf8_wtf returns to the same
        // UTF-16 units, unpaired ones included.
        char32_t c = decode(s, i, true);
        if (c >= 0x10000) {
            // The reverse of the joining in from16: U+1F600 leaves 0xF600, split into D83D and
            // DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string to_utf8(std::u16string_view w) { return from16(w, false); }
std::string to_utf8_wtf(std::u16string_view w) { return from16(w, true); }

std::string sanitize_utf8(std::string_view s) {
    if (valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) encode(out, decode(s, i, false));
    return out;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t before = i;
        char32_t c = decode(s, i, false);
        // decode reports errors with a value that may also occur legitimately, so width and lead
        // byte decide. An encoded surrogate is also three bytes wide but starts with ED, and is
        // therefore refused.
        if (c == kReplacement) {
            // A real U+FFFD in the input is three bytes EF BF BD.
            if (i - before != 3 || static_cast<unsigned char>(s[before]) != 0xEF) return false;
        }
    }
    return true;
}

}  // namespace qn
