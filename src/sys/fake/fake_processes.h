#pragma once
// Scripted command children for tests: each start runs a script on its own thread that
// writes output, reads (or ignores) its stdin through a small bounded pipe, and exits or
// hangs until killed. Jobs kill every child assigned to them.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sys/processes.h"

namespace qn::sys::fake {

class FakeChild;

// What a started child does.
struct FakeScript {
    std::string out, err;
    int exit_code = 0;
    bool hang = false;        // until killed
    bool read_stdin = true;   // false: never reads it
    bool ignore_kill = false; // a kill does not end it (its job's close still does)
};

class FakeProcesses final : public Processes {
public:
    std::function<FakeScript(const StartSpec&)> script;
    bool jobs = true;
    std::optional<Error> start_error;
    std::size_t pipe_capacity = 4096;
    std::uint32_t cp = 65001;
    std::map<std::uint32_t, CodePageInfo> cp_infos;
    // The code page's bytes to UTF-16; empty: Latin-1.
    std::function<Result<std::u16string>(std::uint32_t, std::span<const std::uint8_t>)> convert;

    std::vector<StartSpec> started;
    std::vector<std::string> stdin_read;  // per child, what it read
    int killed = 0;

    Result<std::unique_ptr<Job>> new_kill_on_close_job() override;
    Status assign(Job& job, Child& child) override;
    Result<std::unique_ptr<Child>> start(const StartSpec& spec) override;
    std::uint32_t console_output_cp() override { return cp; }
    Result<CodePageInfo> code_page_info(std::uint32_t cp) override;
    Result<std::u16string> to_utf16(std::uint32_t cp, std::span<const std::uint8_t> bytes) override;

    std::mutex mu;
};

struct ScopedProcesses {
    explicit ScopedProcesses(Processes* p) { set_processes(p); }
    ~ScopedProcesses() { set_processes(nullptr); }
};

}  // namespace qn::sys::fake
