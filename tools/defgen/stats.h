#pragma once
// defgen: counts over the library, to compare it with what the library is meant to hold.

#include <ostream>
#include <string>
#include <vector>

#include "library.h"

namespace defgen {

// Definitions selected for `os` from the configured names, in collection order: groups
// are walked depth first where they stand, each collecting definition appears once, at its
// first place, and pure groups are never selected themselves.
std::vector<const qn::artifacts::ArtifactDefinition*> select(
    const std::vector<LoadedDefinition>& defs, const std::vector<std::string>& names,
    const std::string& os);

void print_stats(const std::vector<LoadedDefinition>& defs, const std::string& root,
                 std::ostream& out);

}  // namespace defgen
