// Hardware faults on Windows. The faulting thread may be standing on an exhausted stack,
// or hold a lock (the heap's, the loader's) the rest of the program needs, so it does no
// more than copy the exception into static storage, wake a thread made at install time,
// and sleep; that thread describes the fault (modules, frames) and runs the handler.
//
// Two ways in: a stack overflow is taken by a vectored handler, ahead of the frame-based
// dispatch, which needs more stack than is left (under Wine it overflows the last page and
// the thread dies; SetThreadStackGuarantee, used where it exists, is not on Windows XP and
// Wine ignores it). Nothing in this program handles a stack overflow, and the thread has no
// guard page left after one. Every other fault comes through the unhandled-exception
// filter, so that faults some code handles itself (the system probing memory) are left alone.
#include <windows.h>

#include <iterator>
#include <mutex>
#include <thread>

#include "base/utf.h"
#include "sys/faults.h"
#include "sys/unjoined.h"

namespace qn::sys {
namespace {

// What the faulting thread leaves for the handler thread.
struct Captured {
    EXCEPTION_RECORD record;
    CONTEXT context;
};
Captured g_captured;

volatile LONG g_taken = 0;
HANDLE g_wake = nullptr;
DWORD g_handler_thread = 0;
DWORD g_give_up_ms = INFINITE;
UINT g_status = 1;
const std::string* g_last_words = nullptr;
const std::function<void(const Fault&)>* g_on_fault = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous = nullptr;
std::uintptr_t g_exe_base = 0;
const std::string* g_exe_name = nullptr;

constexpr DWORD kGccExceptionMask = 0x20FFFFFF;
constexpr DWORD kGccException = 0x20474343;  // libgcc's own throws ('GCC' with the user bit)
constexpr ULONG kStackKeptForFaults = 32 * 1024;

[[noreturn]] void end_process() {
    if (g_last_words && !g_last_words->empty()) {
        DWORD n = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), g_last_words->data(), static_cast<DWORD>(g_last_words->size()), &n,
                  nullptr);
    }
    TerminateProcess(GetCurrentProcess(), g_status);
    for (;;) Sleep(INFINITE);
}

// On the faulting thread: no allocation, few calls, little stack.
LONG take_fault(EXCEPTION_POINTERS* ep) {
    if (GetCurrentThreadId() == g_handler_thread) end_process();  // nothing is left to close the archive
    if (InterlockedCompareExchange(&g_taken, 1, 0) != 0) {
        // Another fault is being handled: this thread waits with it for the end.
        for (;;) Sleep(INFINITE);
    }
    g_captured.record = *ep->ExceptionRecord;
    g_captured.context = *ep->ContextRecord;
    SetEvent(g_wake);
    Sleep(g_give_up_ms);
    end_process();
}

LONG WINAPI first_chance(EXCEPTION_POINTERS* ep) {
    if (ep->ExceptionRecord->ExceptionCode != EXCEPTION_STACK_OVERFLOW) return EXCEPTION_CONTINUE_SEARCH;
    return take_fault(ep);
}

LONG WINAPI unhandled(EXCEPTION_POINTERS* ep) {
    // A C++ throw nothing catches comes here on 64-bit; the C runtime's filter lets it
    // return to libgcc, which calls std::terminate.
    if ((ep->ExceptionRecord->ExceptionCode & kGccExceptionMask) == kGccException && g_previous) {
        return g_previous(ep);
    }
    return take_fault(ep);
}

std::string base_name(const wchar_t* path) {
    std::wstring_view p(path);
    auto slash = p.find_last_of(L"\\/");
    if (slash != std::wstring_view::npos) p.remove_prefix(slash + 1);
    return from_wide(p);
}

std::string module_file_name(HMODULE m) {
    wchar_t buf[1024];
    DWORD n = GetModuleFileNameW(m, buf, static_cast<DWORD>(std::size(buf)));
    if (n == 0 || n >= std::size(buf)) return "";
    buf[n] = 0;
    return base_name(buf);
}

// The module holding an address, found without the loader lock where the address is in
// the program itself (the faulting thread may hold that lock).
CodeAddress locate(std::uintptr_t a) {
    CodeAddress c;
    c.address = a;
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(a), &mbi, sizeof mbi) == 0 || mbi.Type != MEM_IMAGE ||
        mbi.AllocationBase == nullptr) {
        return c;
    }
    auto base = reinterpret_cast<std::uintptr_t>(mbi.AllocationBase);
    c.offset = a - base;
    c.module = base == g_exe_base && g_exe_name ? *g_exe_name : module_file_name(static_cast<HMODULE>(mbi.AllocationBase));
    return c;
}

// The committed, readable memory around the faulting thread's stack pointer: its stack
// from the lowest page touched to the top.
struct Range {
    std::uintptr_t low = 0, high = 0;
};
Range committed_around(std::uintptr_t sp) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(reinterpret_cast<LPCVOID>(sp), &mbi, sizeof mbi) == 0 || mbi.State != MEM_COMMIT ||
        (mbi.Protect & (PAGE_READWRITE | PAGE_READONLY)) == 0 || (mbi.Protect & PAGE_GUARD) != 0) {
        return {};
    }
    auto low = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress);
    return {low, low + mbi.RegionSize};
}

bool on_stack(std::uintptr_t sp, const Range& r, std::size_t need) {
    return sp >= r.low && sp < r.high && r.high - sp >= need;
}

// The faulting thread's frames; it is held in take_fault, so its stack stands still. Every
// read stays inside that stack's committed range.
std::vector<std::uintptr_t> frames(const Captured& cap) {
    std::vector<std::uintptr_t> out;
    CONTEXT c = cap.context;
#if defined(_WIN64)
    const Range stack = committed_around(c.Rsp);
    for (int i = 0; i < 64 && c.Rip != 0; ++i) {
        out.push_back(c.Rip);
        if (!on_stack(c.Rsp, stack, sizeof(DWORD64))) break;
        DWORD64 image_base = 0;
        PRUNTIME_FUNCTION fn = RtlLookupFunctionEntry(c.Rip, &image_base, nullptr);
        if (fn == nullptr) {  // a leaf function: the return address is on top
            c.Rip = *reinterpret_cast<const DWORD64*>(c.Rsp);
            c.Rsp += sizeof(DWORD64);
        } else {
            PVOID handler_data = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, image_base, c.Rip, fn, &c, &handler_data, &establisher, nullptr);
        }
    }
#else
    // 32-bit: the frame-pointer chain, as far as the code keeps one.
    const Range stack = committed_around(c.Esp);
    out.push_back(c.Eip);
    std::uintptr_t fp = c.Ebp;
    for (int i = 0; i < 63 && on_stack(fp, stack, 2 * sizeof(DWORD)) && fp % sizeof(DWORD) == 0; ++i) {
        auto* frame = reinterpret_cast<const DWORD*>(fp);
        if (frame[1] == 0) break;
        out.push_back(frame[1]);
        if (frame[0] <= fp) break;
        fp = frame[0];
    }
#endif
    return out;
}

Fault describe(const Captured& cap) {
    Fault f;
    f.code = cap.record.ExceptionCode;
    f.at = locate(reinterpret_cast<std::uintptr_t>(cap.record.ExceptionAddress));
    if (f.code == EXCEPTION_ACCESS_VIOLATION || f.code == EXCEPTION_IN_PAGE_ERROR) {
        if (cap.record.NumberParameters >= 2) {
            f.has_access = true;
            f.access = static_cast<int>(cap.record.ExceptionInformation[0]);
            f.target = cap.record.ExceptionInformation[1];
        }
    }
    for (std::uintptr_t a : frames(cap)) f.stack.push_back(locate(a));
    return f;
}

void handler_thread(HANDLE ready) {
    g_handler_thread = GetCurrentThreadId();
    SetEvent(ready);
    WaitForSingleObject(g_wake, INFINITE);
    (*g_on_fault)(describe(g_captured));
    // The handler ends the process; should it return, the faulting thread's limit does.
}

}  // namespace

void keep_stack_for_faults() {
    using SetGuarantee = BOOL(WINAPI*)(PULONG);
    static auto set = reinterpret_cast<SetGuarantee>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadStackGuarantee")));
    if (set == nullptr) return;  // Windows XP
    ULONG size = kStackKeptForFaults;
    set(&size);
}

bool watch_faults(FaultWatch watch) {
    static std::once_flag once;
    std::call_once(once, [&] {
        // Kept for the life of the process: the handler may run while everything else unwinds.
        g_on_fault = new std::function<void(const Fault&)>(std::move(watch.on_fault));
        g_last_words = new std::string(std::move(watch.last_words));
        g_give_up_ms = static_cast<DWORD>(watch.give_up.count());
        g_status = static_cast<UINT>(watch.status);
        g_exe_base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
        g_exe_name = new std::string(module_file_name(nullptr));
        g_wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (g_wake == nullptr || ready == nullptr) return;
        runUnjoined([ready] { handler_thread(ready); });
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
        keep_stack_for_faults();
        AddVectoredExceptionHandler(1, first_chance);
        g_previous = SetUnhandledExceptionFilter(unhandled);
    });
    return g_handler_thread != 0;
}

}  // namespace qn::sys
