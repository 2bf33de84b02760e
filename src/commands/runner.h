#pragma once
// The command runner: one COMMAND source becomes one Process record and its output
// entries. Each command runs from a private folder with a scrubbed environment, inside a
// kill-on-close job, bounded in time and in the output it keeps, and ends with the run's
// interrupt.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "base/error.h"
#include "collector/records.h"
#include "store/store.h"
#include "sys/processes.h"

namespace qn::collector {
class Collector;
}

namespace qn::commands {

inline constexpr std::int64_t kMaxCommandOutput =
    sizeof(void*) == 4 ? std::int64_t{32} << 20 : std::int64_t{256} << 20;
inline constexpr int kDefaultCommandTimeout = 600;
inline constexpr std::size_t kStdinPiece = 64 * 1024;
inline constexpr std::size_t kConvertPiece = 1 << 20;
inline constexpr std::size_t kConvertCeiling = 32 << 20;

// How long the runner waits; tests shorten them.
struct RunnerLimits {
    std::chrono::milliseconds killGrace{10000};
    std::chrono::milliseconds taskkillTimeout{30000};
    std::chrono::milliseconds stdinGrace{2000};
    std::int64_t maxOutput = kMaxCommandOutput;  // per stream
};
RunnerLimits& runnerLimits();

// Keeps what fits under the limit and counts the rest; a write always "succeeds", so a
// child never meets a broken pipe because of the cap. Frozen, it keeps nothing more.
class OutputBuffer {
public:
    explicit OutputBuffer(std::int64_t limit) : limit_(limit) {}
    void write(std::span<const std::uint8_t> data);
    struct Frozen {
        std::string bytes;
        std::int64_t dropped = 0;
    };
    Frozen freeze();

private:
    std::mutex mu_;
    std::int64_t limit_;
    std::int64_t dropped_ = 0;
    bool frozen_ = false;
    std::string bytes_;
};

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::string QuoteArgument(const std::string& arg);
// The program path (quoted) and the arguments, as one command line.
std::string CommandLineOf(const std::string& program, const std::vector<std::string>& args);

// Where a piece that starts at `start` ends: at most `limit` bytes on, never inside a
// double-byte character (a lead byte takes two bytes, any other byte one).
std::size_t ChunkEnd(std::span<const std::uint8_t> data, std::size_t start, std::size_t limit,
                     const std::vector<std::pair<std::uint8_t, std::uint8_t>>& lead_bytes);

// What the CIM probe makes of a source: not run at all, or run with extra variables.
struct CimPlan {
    bool not_run = false;
    std::string mark;              // "not_run", "without_cim" or empty
    std::vector<std::string> env;  // e.g. "QN_CIM=denied"
};
// Set by the CIM probe; empty: every command runs as it is.
using CimPlanner = std::function<CimPlan(const artifacts::Source&)>;
void SetCimPlanner(CimPlanner p);

// What a command run needs of its surroundings.
struct RunnerContext {
    store::Store* store = nullptr;
    std::string temp_dir;  // the unpack folder: shipped programs, working folders
    // The program file of a command name (system directories only).
    std::function<Result<std::string>(const std::string& name)> resolve;
    // Whether an alternative command exists.
    std::function<bool(const std::string& name)> exists;
    // The child's environment for a home folder.
    std::function<std::vector<std::string>(const std::string& home)> env;
    std::string windows_root;
};

// The record of one command, its output stored.
collector::Process RunCommand(const RunnerContext& ctx, const std::string& artifact, const std::string& cmd,
                                 const std::vector<std::string>& alternatives, const std::vector<std::string>& args,
                                 const std::optional<std::string>& stdin_bytes, std::chrono::seconds timeout,
                                 const std::vector<std::string>& extra_env);

// The COMMAND source entry: expands, plans CIM, runs, labels and stores the record. A
// source without a command gives a record without an id (nothing stored).
Result<collector::Process> CollectCommand(collector::Collector& c, const std::string& name,
                                          const artifacts::Source& source);

// The context of the real system for a collector.
RunnerContext SystemRunnerContext(collector::Collector& c);

}  // namespace qn::commands
