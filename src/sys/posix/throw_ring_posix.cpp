// The per-thread throw record: static TLS of the executable, nothing to allocate.
#include "sys/throw_capture.h"

namespace qn::sys::detail {
namespace {
thread_local ThrowRing t_ring;
}  // namespace

ThrowRing* throw_ring(bool) noexcept { return &t_ring; }

}  // namespace qn::sys::detail
