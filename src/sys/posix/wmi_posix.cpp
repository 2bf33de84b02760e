// No WMI here: every query fails, so portable code takes its failure paths.
#include "sys/wmi.h"

namespace qn::sys {
namespace {

class PosixWmi final : public Wmi {
public:
    Result<std::vector<WmiRow>> query(const std::string&) override { return fail(Error("not on this system")); }
    Result<bool> token_elevated() override { return fail(Error("not on this system")); }
};

}  // namespace

Wmi& real_wmi() {
    static PosixWmi w;
    return w;
}

}  // namespace qn::sys
