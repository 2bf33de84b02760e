#include <windows.h>

#include <cstdio>

#include "sys/stack.h"

namespace qn::sys {

std::string stack_trace() {
    void* frames[64];
    USHORT n = RtlCaptureStackBackTrace(1, 64, frames, nullptr);
    auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    std::string out;
    char line[96];
    for (USHORT i = 0; i < n; ++i) {
        auto a = reinterpret_cast<std::uintptr_t>(frames[i]);
        HMODULE m = nullptr;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(frames[i]), &m) &&
            reinterpret_cast<std::uintptr_t>(m) == base) {
            std::snprintf(line, sizeof line, "  quarrion.exe+0x%llx\n", static_cast<unsigned long long>(a - base));
        } else {
            std::snprintf(line, sizeof line, "  0x%llx\n", static_cast<unsigned long long>(a));
        }
        out += line;
    }
    return out;
}

}  // namespace qn::sys
