#pragma once
// Which program made the archive, what environment it started in, and the run's
// closing sentence.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qn::run {

class RunStore;
struct Run;

std::string versionString();
std::pair<std::string, std::string> commitInfo();  // commit, and where it came from
std::string toolchainVersion();
std::string versionLogLine();

void writeVersion(RunStore& store, Time started);
void writeEnvironment(RunStore& store, const std::vector<std::string>& environment);
// The text of summary/collector_version.txt (exposed for tests).
std::string versionRecord(Time started);

// Why this build has no content scanner.
std::string buildNoScannerReason();

// Turns QuickEdit off for the run; returns the restore function (runs at most once)
// and the note for the log (empty when nothing was changed).
std::pair<std::function<void()>, std::string> quietConsole();


}  // namespace qn::run
