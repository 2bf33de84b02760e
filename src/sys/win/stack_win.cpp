/*
 * Captures and prints call stacks, and reads the end of the program's own file. stack_trace
 * collects the return addresses and format_stack prints each one, as an offset when it lies in the
 * program's module and as a plain address otherwise, followed by what detail::frame_site gives for
 * it. Both catch exceptions, so running out of memory costs part or all of the text rather than
 * raising another error.
 */
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "sys/stack.h"
#include "sys/throw_capture.h"

namespace qn::sys {
namespace {

HMODULE own_module() { return GetModuleHandleW(nullptr); }

bool in_own_module(const void* address) {
    HMODULE m = nullptr;
    // With these flags the pointer is taken as an address inside a module, not as a name, and no
    // reference is added that would need FreeLibrary.
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &m) &&
           m == own_module();
}

}  // namespace

std::string format_stack(const Frames& frames) {
    std::string out;
    try {
        auto base = reinterpret_cast<std::uintptr_t>(own_module());
        char line[64];
        for (void* f : frames) {
            auto a = reinterpret_cast<std::uintptr_t>(f);
            if (in_own_module(f)) {
                // Offsets stay the same wherever the module is loaded: 0x140001234 with base
                // 0x140000000 prints as +0x1234.
                std::snprintf(line, sizeof line, "  quarrion.exe+0x%llx", static_cast<unsigned long long>(a - base));
            } else {
                std::snprintf(line, sizeof line, "  0x%llx", static_cast<unsigned long long>(a));
            }
            out += line;
            std::string site = detail::frame_site(f);
            if (!site.empty()) out += " " + site;
            out += '\n';
        }
    } catch (...) {  // out of memory: what there is
    }
    return out;
}

std::string stack_trace() {
    void* frames[64];
    // Skips one frame, this function's own, and keeps at most 64.
    USHORT n = RtlCaptureStackBackTrace(1, 64, frames, nullptr);
    try {
        return format_stack(Frames(frames, frames + n));
    } catch (...) {
        return {};
    }
}

namespace detail {

bool image_offset(const void* address, std::uint64_t& rva) noexcept {
    if (!in_own_module(address)) return false;
    rva = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(own_module());
    return true;
}

bool read_own_file_tail(std::uint64_t back, std::size_t n, std::string& out) {
    std::vector<wchar_t> path(32768);
    DWORD len = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path cut short returns the full buffer size as its length.
    if (len == 0 || len >= path.size()) return false;
    HANDLE h = CreateFileW(path.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    LARGE_INTEGER size{}, at{};
    if (GetFileSizeEx(h, &size) && static_cast<std::uint64_t>(size.QuadPart) >= back && n <= back) {
        // In a file of 1000 bytes, back 100 and n 20 read bytes 900 to 919.
        at.QuadPart = size.QuadPart - static_cast<LONGLONG>(back);
        if (SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
            out.assign(n, '\0');
            std::size_t got = 0;
            ok = true;
            while (got < n) {
                DWORD chunk = 0;
                if (!ReadFile(h, out.data() + got, static_cast<DWORD>(n - got), &chunk, nullptr) || chunk == 0) {
                    ok = false;
                    break;
                }
                got += chunk;
            }
        }
    }
    CloseHandle(h);
    return ok;
}

}  // namespace detail
}  // namespace qn::sys
