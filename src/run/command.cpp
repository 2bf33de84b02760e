#include "run/command.h"

#include "run/fault.h"
#include "run/version.h"

namespace qn::run {

Outcome Collect(const artifacts::Configuration& config, const std::vector<artifacts::ArtifactDefinition>& all,
                const EmbeddedFiles& embedded, const std::string& output_flag) {
    // A hardware fault anywhere in the run cuts the archive short instead of losing it.
    watchFaults();
    auto [restore, note] = quietConsole();
    struct Restore {
        std::function<void()> f;
        ~Restore() { f(); }
    } restore_at_end{restore};
    Hooks hooks = default_hooks();
    hooks.output_flag = [output_flag] { return output_flag; };
    hooks.console_note = note;
    hooks.console_restore = restore;
    return collectRun(config, all, embedded, hooks);
}

}  // namespace qn::run
