// No registry here: every open fails, so portable code takes its failure paths.
#include "sys/registry.h"

namespace qn::sys {
namespace {

class PosixRegistry final : public Registry {
public:
    Result<std::unique_ptr<RegKey>> open(std::uint32_t, const std::string&) override {
        return fail(Error("not on this system"));
    }
};

}  // namespace

Registry& real_registry() {
    static PosixRegistry r;
    return r;
}

}  // namespace qn::sys
