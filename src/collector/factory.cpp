/*
 * Makes a collector over an archive store; the overload for the run's store unwraps it and hands
 * over to the other, so both build the collector the same way.
 */
#include "collector/factory.h"

#include "run/zip_run_store.h"
#include "collector/collector.h"

namespace qn::collector {

Result<std::unique_ptr<run::SourceCollector>> make_collector(
    store::Store& store, const std::string& temp_dir, const std::vector<artifacts::ArtifactDefinition>& all) {
    QN_TRY(auto c, NewCollector(store, temp_dir, all));
    return std::unique_ptr<run::SourceCollector>(std::move(c));
}

Result<std::unique_ptr<run::SourceCollector>> make_collector(
    run::RunStore& store, const std::string& temp_dir, const std::vector<artifacts::ArtifactDefinition>& all) {
    // Only a ZipRunStore, or a class derived from it, passes the cast.
    auto* zip = dynamic_cast<run::ZipRunStore*>(&store);
    if (zip == nullptr) return fail("the run's store gives no archive store to collect into");
    return make_collector(static_cast<store::Store&>(zip->zip()), temp_dir, all);
}

}  // namespace qn::collector
