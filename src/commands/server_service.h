#pragma once
// The Server service (LanmanServer) at the start and at the end of a collection: several
// built-in commands would start it when stopped, which would change the machine; the run
// records both readings and warns when they differ.
#include <optional>
#include <string>

#include "base/json.h"

namespace qn::commands {

struct ServiceState {
    std::string time;
    std::string state;
    std::string start_type;
    std::string decided_by;
    std::string error;
    json::Object to_json() const;
};

// One reading, from the service manager or, when it cannot tell, the srvsvc pipe.
ServiceState ReadServerService();
// "running (start type demand)", with the pipe remark and the error as they apply.
std::string StateText(const ServiceState& s);

void RecordServerServiceStart();
void RecordServerServiceEnd();
// summary/server_service.json; none before a start reading.
std::optional<std::string> ServerServiceReport();
// Forgets the readings (a new run, or a test).
void ResetServerService();

}  // namespace qn::commands
