#pragma once
// The service control manager's view of one service, and the named pipes of the machine.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qn::sys {

struct ServiceReading {
    std::uint32_t state = 0;                  // SERVICE_STOPPED (1) ... SERVICE_PAUSED (7)
    std::optional<std::uint32_t> start_type;  // 0 boot ... 4 disabled; none when unreadable
};

class Services {
public:
    virtual ~Services() = default;
    // Errors carry the Win32 code (1060: the service does not exist).
    virtual Result<ServiceReading> query(const std::string& name) = 0;
    // The names under \\.\pipe\.
    virtual Result<std::vector<std::string>> pipe_names() = 0;
};

Services& services();
void set_services(Services* s);  // nullptr restores the real one

}  // namespace qn::sys
