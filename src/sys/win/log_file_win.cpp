#include "sys/win/log_file_win.h"

#include <windows.h>

#include "base/utf.h"
#include "sys/win/win_error.h"

namespace qn::sys::win {

Result<std::unique_ptr<LogFile>> LogFile::open(const std::string& path) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = FALSE;
    // Append access without write access: every write lands at the end of the file.
    // Others may read and write it, as they could a log opened by the C runtime.
    HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(last_error("open " + path));
    return std::unique_ptr<LogFile>(new LogFile(h, path));
}

LogFile::~LogFile() { CloseHandle(static_cast<HANDLE>(handle_)); }

Status LogFile::write(std::string_view text) {
    while (!text.empty()) {
        const DWORD chunk = text.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(text.size());
        DWORD got = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), text.data(), chunk, &got, nullptr)) {
            return fail(last_error("write " + path_));
        }
        if (got == 0) return fail("write " + path_ + ": short write");
        text.remove_prefix(got);
    }
    return ok();
}

}  // namespace qn::sys::win
