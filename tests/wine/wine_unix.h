#pragma once
// Reaching the Unix side from a test that runs under Wine: the Unix name of a Windows path,
// and running a shell command (Wine starts Unix programs but gives no handle to wait on).
#include <windows.h>

#include <functional>
#include <optional>
#include <string>

#include "base/utf.h"

namespace qn::wine_unix {

using WineUnixName = char*(CDECL*)(LPCWSTR);

// The Unix name of a Windows path, when this is Wine.
inline std::optional<std::string> unix_name(const std::string& path) {
    auto fn = reinterpret_cast<WineUnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!fn) return std::nullopt;
    char* u = fn(to_wide(path).c_str());
    if (!u) return std::nullopt;
    std::string out(u);
    HeapFree(GetProcessHeap(), 0, u);
    return out;
}

// Runs a Unix shell command from inside Wine, which starts Unix programs but gives no
// handle to wait on: waits until `done` says the command has done its work.
inline bool run_unix(const std::string& script, const std::function<bool()>& done) {
    std::wstring cmd = to_wide("sh -c \"" + script + "\"");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        Sleep(10);
    }
    return false;
}

inline bool exists(const std::string& path) { return GetFileAttributesW(to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace qn::wine_unix
