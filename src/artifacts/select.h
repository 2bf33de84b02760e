#pragma once
// Selection: the configured names, expanded through groups, become the ordered list of
// definitions to collect on this system.
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/model.h"

namespace qn::artifacts {

// The system name selection compares supported_os entries with (ignoring case).
inline constexpr std::string_view kRunningOS = "windows";

bool IsOSArtifactDefinition(std::string_view os, const std::vector<std::string>& supported_os);

// The definitions that apply to this system, each with only its sources that apply.
std::vector<ArtifactDefinition> FilterOS(const std::vector<ArtifactDefinition>& definitions);

// Depth first over groups, each definition once at its first place, groups themselves
// never selected. Unknown names are logged and passed over.
std::vector<ArtifactDefinition> FilterName(const std::vector<std::string>& names,
                                           const std::vector<ArtifactDefinition>& definitions);

}  // namespace qn::artifacts
