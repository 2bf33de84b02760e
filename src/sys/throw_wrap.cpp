// Records where each exception is thrown. Every program that links this library is linked
// with --wrap=__cxa_throw, so that each throw of our code (and, where the C++ runtime is
// linked statically, of the runtime itself) passes through the wrapper below first. A
// critical error caught far from its cause is then reported with the stack of its throw.
// Only that link option pulls this file in: a program linked without it records nothing.
#include <unwind.h>

#include <cerrno>

#include "sys/throw_capture.h"

namespace qn::sys {
namespace {

using detail::kThrowFrames;

struct Walk {
    void* thrower;  // the wrapper's return address: the first frame kept
    void** frames;
    int count;
    bool started;
};

_Unwind_Reason_Code step(_Unwind_Context* context, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    void* ip = reinterpret_cast<void*>(_Unwind_GetIP(context));
    if (!w->started) {
        // The unwinders differ in how many of their own and the wrapper's frames they show.
        if (ip != w->thrower) return _URC_NO_REASON;
        w->started = true;
    }
    if (ip == nullptr || w->count >= kThrowFrames) return _URC_END_OF_STACK;
    w->frames[w->count++] = ip;
    return _URC_NO_REASON;
}

}  // namespace
}  // namespace qn::sys

extern "C" {

// The destructor argument is passed through untouched: on i686 Windows it has a calling
// convention of its own.
[[noreturn]] void __real___cxa_throw(void* object, void* type, void* destroy);

[[noreturn]] void __wrap___cxa_throw(void* object, void* type, void* destroy) {
    using namespace qn::sys::detail;
    const int saved_errno = errno;
    if (ThrowRing* ring = throw_ring(true)) {
        ThrownStack& t = ring->throws[ring->next % kThrowsKept];
        t.object = nullptr;
        qn::sys::Walk w{__builtin_return_address(0), t.frames, 0, false};
        _Unwind_Backtrace(qn::sys::step, &w);
        if (!w.started) {  // the unwinder could not walk this stack: keep the thrower at least
            t.frames[0] = __builtin_return_address(0);
            w.count = 1;
        }
        t.count = w.count;
        t.type = type;
        t.object = object;
        ++ring->next;
    }
    errno = saved_errno;
    __real___cxa_throw(object, type, destroy);
}

}  // extern "C"
