// parseReparseData over arbitrary bytes. Besides the sanitizers, every answer is checked
// against a reading of the layout made here: which outcome the bytes call for, and for a
// link, that its target is exactly the substitute name's UTF-16 units.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/utf.h"
#include "fs/errors.h"
#include "fs/reparse.h"

namespace {

constexpr std::uint32_t kNameSurrogate = 0x20000000;
constexpr std::uint32_t kJunction = 0xA0000003;
constexpr std::uint32_t kSymlink = 0xA000000C;

[[noreturn]] void violated(const char* what, const std::string& detail) {
    std::fprintf(stderr, "reparse_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}
#define CHECK(cond, detail) \
    do {                    \
        if (!(cond)) violated(#cond, detail); \
    } while (0)

std::uint32_t le(std::span<const std::uint8_t> d, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | d[at + i];
    return v;
}

// Whether s is UTF-8 in which a surrogate code point may also stand alone in its
// three-byte form (ED A0-BF 80-BF), as long as a high one is not directly followed by a
// low one (that pair has a four-byte form). Sets has_surrogate when one is present.
bool wellFormedWtf8(std::string_view s, bool& has_surrogate) {
    has_surrogate = false;
    bool prev_high = false;
    for (std::size_t i = 0; i < s.size();) {
        auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
        auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
        unsigned c0 = b(i);
        std::uint32_t cp;
        std::size_t n;
        if (c0 < 0x80) {
            cp = c0, n = 1;
        } else if (c0 >= 0xC2 && c0 <= 0xDF) {
            n = 2, cp = c0 & 0x1F;
        } else if (c0 >= 0xE0 && c0 <= 0xEF) {
            n = 3, cp = c0 & 0x0F;
        } else if (c0 >= 0xF0 && c0 <= 0xF4) {
            n = 4, cp = c0 & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k < n; ++k) {
            if (!cont(i + k)) return false;
            cp = cp << 6 | (b(i + k) & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        bool high = cp >= 0xD800 && cp <= 0xDBFF, low = cp >= 0xDC00 && cp <= 0xDFFF;
        if (low && prev_high) return false;
        has_surrogate = has_surrogate || high || low;
        prev_high = high;
        i += n;
    }
    return true;
}

std::string hex(std::uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08x", static_cast<unsigned>(v));
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    auto r = qn::fs::parseReparseData(in);

    // The outcome the layout calls for.
    std::string want_error;
    std::size_t buffer_at = 0;
    const std::uint32_t tag = size >= 4 ? le(in, 0, 4) : 0;
    if (size < 8) {
        want_error = "reparse data too short";
    } else if ((tag & kNameSurrogate) == 0) {
        want_error = qn::fs::errNotALink().text();
    } else if (tag != kJunction && tag != kSymlink) {
        want_error = "a link of a kind whose target is not read (reparse tag " + hex(tag) + ")";
    } else if (size < (tag == kJunction ? 16u : 20u)) {
        want_error = "reparse data too short";
    } else {
        buffer_at = tag == kJunction ? 16 : 20;
        std::size_t offset = le(in, 8, 2), length = le(in, 10, 2);
        if (offset % 2 != 0 || length % 2 != 0 || offset + length > size - buffer_at) {
            want_error = "malformed reparse data";
        }
    }

    if (!r) {
        const qn::Error& e = r.error();
        CHECK(!want_error.empty(), "an error for data that holds a link: " + e.text());
        CHECK(e.text() == want_error, "error \"" + e.text() + "\", expected \"" + want_error + "\"");
        CHECK(e.is(qn::fs::errNotALink()) == (want_error == qn::fs::errNotALink().text()), e.text());
        return 0;
    }

    const qn::fs::ReparseLink& link = *r;
    CHECK(want_error.empty(), "a link read from data that calls for \"" + want_error + "\"");
    CHECK((link.tag & kNameSurrogate) != 0, hex(link.tag));
    CHECK(link.tag == kJunction || link.tag == kSymlink, hex(link.tag));
    CHECK(link.tag == tag, hex(link.tag) + " read from " + hex(tag));
    CHECK(link.relative == (tag == kSymlink && (le(in, 16, 4) & 1) != 0), hex(tag));

    std::u16string name;
    for (std::size_t at = buffer_at + le(in, 8, 2), end = at + le(in, 10, 2); at < end; at += 2) {
        name.push_back(static_cast<char16_t>(le(in, at, 2)));
    }
    // Lone surrogates may stay in their three-byte form: the target is valid UTF-8 exactly
    // when it has none, and it always reads back to the very units of the name.
    bool has_surrogate = false;
    CHECK(wellFormedWtf8(link.target, has_surrogate), "target not well formed");
    CHECK(qn::valid_utf8(link.target) == !has_surrogate, "valid_utf8 disagrees on the target");
    CHECK(qn::to_utf16(link.target) == name, "target does not read back to the name");
    CHECK(qn::sanitize_utf8(link.target) == qn::to_utf8(name), "sanitized target");
    return 0;
}
