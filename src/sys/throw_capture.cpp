// The stacks the throw wrapper (throw_wrap.cpp) recorded, found again for an exception.
#include <cstring>
#include <exception>

#include "sys/stack.h"
#include "sys/throw_capture.h"

namespace qn::sys {
using detail::kThrowsKept;

Frames thrown_frames(const std::exception_ptr& p) {
#if defined(__GLIBCXX__)
    if (!p) return {};
    // libstdc++'s exception_ptr is the address of the thrown object, the one the throw saw.
    static_assert(sizeof(std::exception_ptr) == sizeof(void*));
    const void* object = nullptr;
    std::memcpy(&object, static_cast<const void*>(&p), sizeof object);
    const void* type = p.__cxa_exception_type();
    detail::ThrowRing* ring = detail::throw_ring(false);
    if (ring == nullptr || object == nullptr) return {};
    for (unsigned i = 1; i <= kThrowsKept; ++i) {  // newest first
        const detail::ThrownStack& t = ring->throws[(ring->next - i) % kThrowsKept];
        if (t.object == object && t.type == type && t.count > 0) return Frames(t.frames, t.frames + t.count);
    }
#else
    (void)p;
#endif
    return {};
}

}  // namespace qn::sys

