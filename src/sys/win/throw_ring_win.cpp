// The per-thread throw record on Windows. The runtime's thread_local would allocate it with
// malloc on first use and abort when that fails (out of memory is a reason to throw), so the
// record comes from the process heap through a TLS slot, is simply missing when that fails,
// and is freed by a TLS callback when its thread ends.
#include <windows.h>

#include "sys/throw_capture.h"

namespace qn::sys::detail {
namespace {

constexpr LONG kUnset = -2;  // TlsAlloc's indexes are small; TLS_OUT_OF_INDEXES is -1
volatile LONG g_index = kUnset;

DWORD ring_index() {
    LONG i = InterlockedCompareExchange(&g_index, kUnset, kUnset);
    if (i != kUnset) return static_cast<DWORD>(i);
    DWORD mine = TlsAlloc();
    LONG prev = InterlockedCompareExchange(&g_index, static_cast<LONG>(mine), kUnset);
    if (prev == kUnset) return mine;
    if (mine != TLS_OUT_OF_INDEXES) TlsFree(mine);
    return static_cast<DWORD>(prev);
}

void NTAPI on_thread_event(PVOID, DWORD reason, PVOID) {
    if (reason != DLL_THREAD_DETACH) return;
    LONG i = InterlockedCompareExchange(&g_index, kUnset, kUnset);
    if (i == kUnset || static_cast<DWORD>(i) == TLS_OUT_OF_INDEXES) return;
    if (void* p = TlsGetValue(static_cast<DWORD>(i))) {
        TlsSetValue(static_cast<DWORD>(i), nullptr);
        HeapFree(GetProcessHeap(), 0, p);
    }
}

}  // namespace

ThrowRing* throw_ring(bool create) noexcept {
    DWORD saved = GetLastError();  // TlsGetValue clears it; a handler may still want it
    ThrowRing* ring = nullptr;
    DWORD i = ring_index();
    if (i != TLS_OUT_OF_INDEXES) {
        ring = static_cast<ThrowRing*>(TlsGetValue(i));
        if (ring == nullptr && create) {
            ring = static_cast<ThrowRing*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ThrowRing)));
            if (ring != nullptr && !TlsSetValue(i, ring)) {
                HeapFree(GetProcessHeap(), 0, ring);
                ring = nullptr;
            }
        }
    }
    SetLastError(saved);
    return ring;
}

}  // namespace qn::sys::detail

// Called by the loader for each thread that ends (the C runtime's TLS directory lists the
// .CRT$XL* callbacks).
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK qn_throw_ring_tls_callback =
    qn::sys::detail::on_thread_event;
