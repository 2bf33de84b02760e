#pragma once
// The collector as the driver makes it: over the zip store the run's store wraps.
#include <memory>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "base/error.h"
#include "run/driver.h"
#include "store/store.h"

namespace qn::collector {

// Fits run::Hooks::new_collector. The run's store must be the zip run store (or
// another RunStore that gives its archive store); `all` is the whole library.
Result<std::unique_ptr<run::SourceCollector>> make_collector(
    run::RunStore& store, const std::string& temp_dir, const std::vector<artifacts::ArtifactDefinition>& all);

Result<std::unique_ptr<run::SourceCollector>> make_collector(
    store::Store& store, const std::string& temp_dir, const std::vector<artifacts::ArtifactDefinition>& all);

}  // namespace qn::collector
