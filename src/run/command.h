#pragma once
#include "artifacts/model.h"
#include "run/driver.h"

namespace qn::run {

// Quiets the console, runs the collection, restores the console.
Outcome Collect(const artifacts::Configuration& config, const std::vector<artifacts::ArtifactDefinition>& all,
                const EmbeddedFiles& embedded, const std::string& output_flag);

}  // namespace qn::run
