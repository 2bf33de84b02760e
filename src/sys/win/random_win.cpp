/*
 * Fills a buffer with random bytes from the system; after a false return it may be only partly
 * filled.
 */
#include <windows.h>

#include <algorithm>

#include "sys/os_random.h"

namespace qn::sys {

bool os_random(std::span<std::uint8_t> out) {
    // RtlGenRandom is exported by advapi32 as SystemFunction036 (Windows XP and later).
    using Fn = BOOLEAN(WINAPI*)(PVOID, ULONG);
    static Fn fn = [] {
        HMODULE m = LoadLibraryW(L"advapi32.dll");
        return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "SystemFunction036"))) : nullptr;
    }();
    if (fn == nullptr) return false;
    std::size_t done = 0;
    while (done < out.size()) {
        // Pieces of at most 1 MiB keep the count within a ULONG: 2.5 MiB takes three calls.
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
        if (!fn(out.data() + done, n)) return false;
        done += n;
    }
    return true;
}

}  // namespace qn::sys
