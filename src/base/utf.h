#pragma once
// UTF-8 <-> UTF-16. Windows names may hold unpaired surrogates; `to_utf16` turns the
// three-byte form of a lone surrogate (ED A0-BF 80-BF) back into that unit so such
// names survive a round trip, and `to_utf8_wtf` produces that form. Every other
// invalid sequence becomes U+FFFD.
#include <string>
#include <string_view>

namespace qn {

std::u16string to_utf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view utf16);
// Unpaired surrogates are kept in their three-byte form.
std::string to_utf8_wtf(std::u16string_view utf16);
// Replaces every invalid sequence (lone-surrogate forms included) by U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool valid_utf8(std::string_view s);

#ifdef _WIN32
// wchar_t is a UTF-16 unit on Windows.
inline std::wstring to_wide(std::string_view utf8) {
    auto u = to_utf16(utf8);
    return std::wstring(u.begin(), u.end());
}
inline std::string from_wide(std::wstring_view w) {
    return to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
#endif

}  // namespace qn
