// No service manager here: every question fails, so portable code takes its failure paths.
#include "sys/services.h"

namespace qn::sys {
namespace {

class PosixServices final : public Services {
public:
    Result<ServiceReading> query(const std::string&) override { return fail(Error("not on this system")); }
    Result<std::vector<std::string>> pipe_names() override { return fail(Error("not on this system")); }
};

}  // namespace

Services& real_services() {
    static PosixServices s;
    return s;
}

}  // namespace qn::sys
