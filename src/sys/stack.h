#pragma once
#include <exception>
#include <string>
#include <vector>

namespace qn::sys {

// Return addresses, innermost first.
using Frames = std::vector<void*>;

// The calling thread's stack as text, one frame per line (addresses relative to the
// module they belong to where known). Best effort: never fails, may be short.
std::string stack_trace();

// The stack where the exception held by `p` was thrown, as the throw recorded it on this
// thread: at most 64 frames, the first in the function that threw. Empty when the throw was
// not recorded: thrown on another thread, long ago (the last few throws of a thread are
// kept), or by code linked without the wrapper (on Linux the shared C++ runtime's own throws).
Frames thrown_frames(const std::exception_ptr& p);

// Frames as text in the form of stack_trace(), each frame of our own code followed by its
// site. Never fails.
std::string format_stack(const Frames& frames);

// The innermost frame of our own code: "<qualified function> (<source file>:<line>)";
// empty when none of the frames is ours or the program carries no site table. Never fails.
std::string own_site(const Frames& frames);

}  // namespace qn::sys
