#pragma once
// The real native calls behind sys::Nt, and a way for the tests under Wine to run them as
// a 32-bit process on 64-bit Windows does: every call on one serving thread.
#include <functional>
#include <memory>

#include "sys/nt.h"

namespace qn::sys::win {

// Every call that touches a path or handle runs on a thread of its own made on first
// need, after `setup` (which turns WOW64 redirection off in the real one); a setup that
// fails leaves those calls answering kStatusNoNativeThread.
std::unique_ptr<Nt> make_served_nt(std::function<bool()> setup);

}  // namespace qn::sys::win
