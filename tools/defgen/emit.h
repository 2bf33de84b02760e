#pragma once
// defgen: writing the library as C++ data.

#include <string>
#include <vector>

#include "library.h"

namespace defgen {

// The C++ source that defines qn::artifacts::builtin_library() over the definitions.
std::string emit_cpp(const std::vector<LoadedDefinition>& defs);

}  // namespace defgen
