/*
 * Builds the text and the Error value for a Win32 code: error_from puts the caller's context
 * before what error_text finds, then attaches the code itself.
 */
#include "sys/win/win_error.h"

#include "base/utf.h"

namespace qn::sys::win {

std::string error_text(DWORD code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    // The US English text may not be installed; language 0 lets Windows pick one that is.
    if (n == 0) {
        n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    }
    if (n == 0 || buf == nullptr) return "winapi error #" + std::to_string(code);
    std::wstring w(buf, n);
    // FormatMessageW allocated the buffer, so it is released here, after the copy into w.
    LocalFree(buf);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ')) w.pop_back();
    return from_wide(w);
}

Error error_from(DWORD code, const std::string& what) {
    Error e(what + ": " + error_text(code));
    e = std::move(e).with_win32(code);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e = std::move(e).with_not_exist();
    return e;
}

}  // namespace qn::sys::win
