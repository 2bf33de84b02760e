/* Imports that the static runtime libraries (winpthreads) take from kernel32 but that
 * Windows XP does not export. Defining the import pointers here keeps them out of the
 * import table, so the program still loads on XP; each one resolves the real function
 * at run time and falls back to an equivalent built from XP calls. */
#include <windows.h>

typedef ULONGLONG(WINAPI* qn_gtc64_fn)(void);

static ULONGLONG WINAPI qn_tick_count64_fallback(void) {
    /* Extends the 32-bit count across its 49.7-day wrap. Callers use it for
     * time-outs, so a rare race between two threads costs at most one wrap check. */
    static volatile LONG last = 0;
    static volatile LONG high = 0;
    DWORD now = GetTickCount();
    LONG prev = InterlockedExchange(&last, (LONG)now);
    if (now < (DWORD)prev) InterlockedIncrement(&high);
    return ((ULONGLONG)(DWORD)high << 32) | now;
}

static ULONGLONG WINAPI qn_tick_count64(void) {
    static volatile qn_gtc64_fn fn = NULL;
    qn_gtc64_fn f = fn;
    if (f == NULL) {
        HMODULE k = GetModuleHandleW(L"kernel32.dll");
        f = k ? (qn_gtc64_fn)GetProcAddress(k, "GetTickCount64") : NULL;
        if (f == NULL) f = qn_tick_count64_fallback;
        fn = f;
    }
    return f();
}

#if defined(__i386__)
__attribute__((used)) qn_gtc64_fn qn_imp_gtc64 __asm__("__imp__GetTickCount64@0") = qn_tick_count64;
#else
__attribute__((used)) qn_gtc64_fn qn_imp_gtc64 __asm__("__imp_GetTickCount64") = qn_tick_count64;
#endif
