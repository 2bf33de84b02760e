#pragma once
// WQL queries on a thread of their own with a 10-second bound, WMI sources, and the CIM
// access probe that decides which CIM-only commands run when WMI is denied.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "base/error.h"
#include "collector/records.h"
#include "commands/runner.h"
#include "sys/wmi.h"

namespace qn::collector {
class Collector;
}

namespace qn::commands {

// How long a query may take; tests shorten it.
std::chrono::milliseconds& wmiTimeout();

// Runs one query; after the bound the error is "timeout" (the query's thread is left to end).
Result<std::vector<sys::WmiRow>> WMIQuery(const std::string& wql);

Result<collector::Process> CollectWMI(collector::Collector& c, const std::string& name,
                                      const artifacts::Source& source);

// The plan of one command source (the probe is made on the first source with a cim attribute).
CimPlan CimPlanFor(const artifacts::Source& source);
// summary/cim.json; none when no probe was made.
std::optional<std::string> CIMReport();
// Forgets the probe (a new collector).
void ResetCIM();

}  // namespace qn::commands
