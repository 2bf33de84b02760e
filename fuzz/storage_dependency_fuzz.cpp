// parseStorageDependency over arbitrary bytes. The first byte picks the pointer size (bit 0:
// 4 or 8) and where the buffer lay (bits 1-2: low, a typical heap address, high, or so
// close to the top of the address space that the buffer's end wraps); the rest is the
// answer. Besides the sanitizers, every answer is checked against a reading of the layout
// made here: whether it is valid, its flags, and a backing that is exactly the texts the
// host-volume and relative-path pointers reach inside the buffer. wstringIn is held to the
// same reading for each of the entry's four pointers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "base/utf.h"
#include "drives/asker.h"

namespace {

[[noreturn]] void violated(const char* what, const std::string& detail) {
    std::fprintf(stderr, "storage_dependency_fuzz: %s: %s\n", what, detail.c_str());
    std::abort();
}
#define CHECK(cond, detail) \
    do {                    \
        if (!(cond)) violated(#cond, detail); \
    } while (0)

std::uint64_t le(std::span<const std::uint8_t> d, std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i-- > 0;) v = v << 8 | d[at + i];
    return v;
}

constexpr std::uint64_t kBases4[4] = {0x1000, 0x00A1B2C0, 0x7FFEF000, 0xFFFFF000};
constexpr std::uint64_t kBases8[4] = {0x1000, 0x000001F23A4B5000, 0x00007FFFFFFEF000, 0xFFFFFFFFFFFFF000};

// The UTF-16 units at address `ptr`, up to a NUL or the last whole unit of the buffer;
// nothing when `ptr` is not inside the buffer at an even offset. Bounds are taken in 128
// bits so that a buffer whose end wraps is still read only where it lies.
std::u16string textAt(std::span<const std::uint8_t> b, std::uint64_t base, std::uint64_t ptr) {
    using u128 = unsigned __int128;
    std::u16string out;
    if (ptr < base || u128(ptr) >= u128(base) + b.size()) return out;
    const std::size_t off = static_cast<std::size_t>(ptr - base);
    if (off % 2 != 0) return out;
    for (std::size_t at = off; b.size() - at >= 2; at += 2) {
        const char16_t c = static_cast<char16_t>(le(b, at, 2));
        if (c == 0) break;
        out.push_back(c);
    }
    return out;
}

std::string hex(std::uint64_t v) {
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t width = (data[0] & 1) ? 8 : 4;
    const std::uint64_t base = (width == 8 ? kBases8 : kBases4)[(data[0] >> 1) & 3];
    const std::span<const std::uint8_t> b(data + 1, size - 1);
    const std::string where = "width " + std::to_string(width) + ", base " + hex(base) + ", " +
                              std::to_string(b.size()) + " bytes";

    const auto d = qn::drives::parseStorageDependency(b, base, width);

    // The entry's four text pointers follow its 32-byte fixed part at offset 8; a pointer
    // the buffer does not hold whole reaches nothing.
    std::uint64_t ptr[4] = {};
    bool present[4] = {};
    for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t at = 40 + k * width;
        present[k] = at + width <= b.size();
        if (present[k]) ptr[k] = le(b, at, width);
    }
    for (std::size_t k = 0; k < 4; ++k) {
        if (!present[k]) continue;
        const std::string got = qn::drives::wstringIn(b, base, ptr[k]);
        const std::string want = qn::to_utf8(textAt(b, base, ptr[k]));
        CHECK(got == want, where + ": pointer " + std::to_string(k) + " = " + hex(ptr[k]));
    }

    const bool valid = b.size() >= 56 && le(b, 0, 4) == 2 && le(b, 4, 4) != 0;
    if (!valid) {
        CHECK(!d.ok, where + ": an answer that is too short, of another version or without entries");
        CHECK(d.flags == 0 && d.backing.empty(), where + ": facts from an answer that is not valid");
        return 0;
    }
    CHECK(d.ok, where + ": a valid answer refused");
    CHECK(d.flags == le(b, 8, 4), where + ": flags " + hex(d.flags));
    // Each text is converted on its own: a surrogate left open at the end of the host name
    // does not pair with the start of the relative path.
    std::string want;
    if (present[1]) want += qn::to_utf8(textAt(b, base, ptr[1]));
    if (present[3]) want += qn::to_utf8(textAt(b, base, ptr[3]));
    CHECK(d.backing == want, where + ": backing \"" + d.backing + "\", expected \"" + want + "\"");
    CHECK(qn::valid_utf8(d.backing), where + ": backing not valid UTF-8");
    return 0;
}
