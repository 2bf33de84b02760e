#pragma once
// The artifact definitions compiled into the program (library/*.yaml, generated into C++
// data by tools/defgen at build time).

#include <vector>

#include "artifacts/model.h"

namespace qn::artifacts {

// All definitions in library order; every source's Parent is its definition's Name.
// Built once on first use from constant tables; nothing is parsed at run time.
const std::vector<ArtifactDefinition>& builtin_library();

}  // namespace qn::artifacts
