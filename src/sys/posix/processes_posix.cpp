// Commands run only on Windows: natively every start fails, so portable code takes its
// failure paths (the runner's own tests use the fake).
#include "sys/processes.h"

namespace qn::sys {
namespace {

Error not_here() { return Error("not on this system"); }

class PosixProcesses final : public Processes {
public:
    Result<std::unique_ptr<Job>> new_kill_on_close_job() override { return fail(not_here()); }
    Status assign(Job&, Child&) override { return fail(not_here()); }
    Result<std::unique_ptr<Child>> start(const StartSpec&) override { return fail(not_here()); }
    std::uint32_t console_output_cp() override { return 65001; }
    Result<CodePageInfo> code_page_info(std::uint32_t) override { return fail(not_here()); }
    Result<std::u16string> to_utf16(std::uint32_t, std::span<const std::uint8_t>) override { return fail(not_here()); }
};

}  // namespace

Processes& real_processes() {
    static PosixProcesses p;
    return p;
}

}  // namespace qn::sys
