/*
 * Supplies facts about the machine and process, such as names, directories, environment and peak
 * memory, and handles console modes and Ctrl+C. WinHost keeps no state and asks Windows afresh on
 * each call. WinConsole shares one callback with ctrl_handler through g_on_interrupt, guarded by
 * g_ctrl_mu, because Windows runs the handler on a thread of its own. watch_interrupts stores the
 * callback before it registers the handler.
 */
#include <windows.h>
#include <psapi.h>

#include <mutex>
#include <vector>

#include "base/utf.h"
#include "sys/console.h"
#include "sys/host.h"
#include "sys/win/win_error.h"

namespace qn::sys {
namespace {

class WinHost final : public Host {
public:
    Result<std::string> host_name() override {
        wchar_t buf[256];
        // On input n is the buffer size with the terminator; on success it is the length without
        // it.
        DWORD n = 256;
        if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) {
            return fail(win::last_error("GetComputerNameEx"));
        }
        return from_wide({buf, n});
    }

    Result<std::string> executable_path() override {
        std::vector<wchar_t> buf(MAX_PATH);
        for (;;) {
            DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
            if (n == 0) return fail(win::last_error("GetModuleFileName"));
            // A path that does not fit is cut and the count equals the buffer size, so only a
            // smaller count proves it whole. The buffer grows 260, 520, 1040 and so on.
            if (n < buf.size()) return from_wide({buf.data(), n});
            buf.resize(buf.size() * 2);
        }
    }

    Result<std::string> working_directory() override {
        // With no buffer the call answers the size needed, terminator included; the second call
        // answers the length without it.
        DWORD n = GetCurrentDirectoryW(0, nullptr);
        if (n == 0) return fail(win::last_error("GetCurrentDirectory"));
        std::vector<wchar_t> buf(n);
        n = GetCurrentDirectoryW(n, buf.data());
        if (n == 0) return fail(win::last_error("GetCurrentDirectory"));
        return from_wide({buf.data(), n});
    }

    std::vector<std::string> environment() override {
        std::vector<std::string> out;
        wchar_t* block = GetEnvironmentStringsW();
        if (!block) return out;
        for (const wchar_t* p = block; *p;) {
            std::wstring_view entry(p);
            // Entries such as "=C:=C:\\dir" are the shell's per-drive directories.
            if (!entry.empty() && entry.front() != L'=') out.push_back(from_wide(entry));
            p += entry.size() + 1;
        }
        // The block must be given back to the system; by now its entries have been converted into
        // strings of their own.
        FreeEnvironmentStringsW(block);
        return out;
    }

    std::optional<std::string> system_windows_directory() override {
        wchar_t buf[260];
        UINT n = GetSystemWindowsDirectoryW(buf, 260);
        // A result of 260 or more is the size needed, not a length, and buf then holds no usable
        // path.
        if (n == 0 || n >= 260) return std::nullopt;
        return from_wide(std::wstring_view(buf, n));
    }
    std::optional<std::string> getenv(std::string_view name) override {
        std::wstring w = to_wide(name);
        DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
        // A variable that is set but empty still needs one unit for its terminator, so it passes
        // this test and comes back as an empty string, not nullopt.
        if (n == 0) return std::nullopt;
        std::vector<wchar_t> buf(n);
        n = GetEnvironmentVariableW(w.c_str(), buf.data(), n);
        return from_wide({buf.data(), n});
    }

    std::string temp_directory() override {
        wchar_t buf[MAX_PATH + 2];
        DWORD n = GetTempPathW(MAX_PATH + 1, buf);
        if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
        // Drop the trailing separator, except for a drive root.
        if (n > 3 && (buf[n - 1] == L'\\' || buf[n - 1] == L'/')) --n;
        return from_wide({buf, n});
    }

    Status probe_raw_device(std::string_view device) override {
        // Nothing is read: the open alone shows whether this process may read the device. The name
        // goes to Windows without a long-path prefix.
        HANDLE h = CreateFileW(to_wide(device).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail(win::last_error("open " + std::string(device)));
        CloseHandle(h);
        return ok();
    }

    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

    std::optional<MemoryPeak> memory_peak() override {
        PROCESS_MEMORY_COUNTERS pmc{};
        // Windows checks the structure's size, so cb must be set before the call.
        pmc.cb = sizeof(pmc);
        if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) return std::nullopt;
        return MemoryPeak{static_cast<std::int64_t>(pmc.PeakWorkingSetSize),
                          static_cast<std::int64_t>(pmc.PeakPagefileUsage)};
    }
};

std::mutex g_ctrl_mu;
std::function<void()> g_on_interrupt;

BOOL WINAPI ctrl_handler(DWORD type) {
    // FALSE passes the event to the next handler, which by default ends the process.
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    std::function<void()> f;
    {
        std::lock_guard lock(g_ctrl_mu);
        // Copied under the lock and called outside it, so a callback that itself calls
        // watch_interrupts does not deadlock on the mutex.
        f = g_on_interrupt;
    }
    if (!f) return FALSE;
    f();
    return TRUE;
}

class WinConsole final : public Console {
public:
    void watch_interrupts(std::function<void()> on_interrupt) override {
        bool first;
        {
            std::lock_guard lock(g_ctrl_mu);
            // Replacing a callback keeps the existing registration; registering again would make
            // Windows call the handler twice.
            first = !g_on_interrupt;
            g_on_interrupt = std::move(on_interrupt);
        }
        if (first) SetConsoleCtrlHandler(ctrl_handler, TRUE);
    }
    std::optional<Handle> stdin_handle() override {
        HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
        // A null handle means the process has no standard input. The handle belongs to the process
        // and must not be closed by the caller.
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
        return reinterpret_cast<Handle>(h);
    }
    Result<std::uint32_t> get_mode(Handle h) override {
        DWORD mode = 0;
        // This fails when input is redirected from a file or pipe, which has no console mode.
        if (!GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode)) return fail(win::last_error("GetConsoleMode"));
        return static_cast<std::uint32_t>(mode);
    }
    Status set_mode(Handle h, std::uint32_t mode) override {
        if (!SetConsoleMode(reinterpret_cast<HANDLE>(h), mode)) return fail(win::last_error("SetConsoleMode"));
        return ok();
    }
};

}  // namespace

Host& real_host() {
    static WinHost h;
    return h;
}
Console& real_console() {
    static WinConsole c;
    return c;
}

}  // namespace qn::sys
