#pragma once
#include <string>

namespace qn::sys {

// The calling thread's stack as text, one frame per line (addresses relative to the
// module they belong to where known). Best effort: never fails, may be short.
std::string stack_trace();

}  // namespace qn::sys
