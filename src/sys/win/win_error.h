#pragma once
// Errors from Win32 calls: the system's message text and the code callers test.
#include <windows.h>

#include <string>

#include "base/error.h"

namespace qn::sys::win {

// The system's text for a Win32 error code ("Access is denied."), without the line end.
std::string error_text(DWORD code);

// "<what>: <system text>" carrying the code; not-found codes carry does-not-exist.
Error error_from(DWORD code, const std::string& what);
inline Error last_error(const std::string& what) { return error_from(GetLastError(), what); }

}  // namespace qn::sys::win
