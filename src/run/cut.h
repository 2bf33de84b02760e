#pragma once
// Cutting the archive short when the collection does not stop after an interrupt: the
// signal handler takes the archive from the stuck collection, finishes it with what was
// written plus a record of where and why, and ends the process. Every step is bounded.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/archive.h"

namespace qn::run {

// What stopped the run when a cut does not come from an interrupt the collection failed
// to obey (a hardware fault): it takes the place of the stop note in the cut's record.
struct CutCause {
    std::string stop;       // the record's stop
    std::string stop_time;  // RFC 3339, UTC
    std::string line;       // the archive log's last line before it
    std::string reason;     // the reason's head, instead of "it did not stop after ..."
    int own_panics = 0;     // critical errors it recorded itself, not recovered from
};

// The cut itself, on the calling thread.
CutResult cutShort(const std::string& why, const std::optional<CutCause>& cause = std::nullopt);
// The cut on its own thread, waited for at most cutOffWait; `more_signals` is polled for
// further interrupts while waiting (each adds one line).
CutResult cutOffBounded(const std::string& why, const std::function<bool()>& another_signal,
                        const std::optional<CutCause>& cause = std::nullopt);
// State reports through a buffer on their own thread, waited for at most reportWait.
// Answers the reports not written.
std::vector<std::string> writeStateReports(RunStore& cut_store, const std::vector<StateReport>& reports);

// How the process ends after a cut (tests replace it).
void setExitHook(std::function<void(int)> hook);
void exitProcess(int status);

}  // namespace qn::run
