#pragma once
// JSON forms of the definition model, keys as in the definition format.
#include "artifacts/model.h"
#include "base/json.h"

namespace qn::artifacts {

json::Value to_json_value(const Source& s);
json::Value to_json_value(const ArtifactDefinition& d);
json::Value to_json_value(const std::vector<ArtifactDefinition>& ds);
json::Value to_json_value(const Configuration& c);

}  // namespace qn::artifacts
