#pragma once
// Cutting the archive short when the collection does not stop after an interrupt: the
// signal handler takes the archive from the stuck collection, finishes it with what was
// written plus a record of where and why, and ends the process. Every step is bounded.
#include <functional>
#include <string>
#include <vector>

#include "run/archive.h"

namespace qn::run {

// The cut itself, on the calling thread.
CutResult cutShort(const std::string& why);
// The cut on its own thread, waited for at most cutOffWait; `more_signals` is polled for
// further interrupts while waiting (each adds one line).
CutResult cutOffBounded(const std::string& why, const std::function<bool()>& another_signal);
// State reports through a buffer on their own thread, waited for at most reportWait.
// Answers the reports not written.
std::vector<std::string> writeStateReports(RunStore& cut_store, const std::vector<StateReport>& reports);

// How the process ends after a cut (tests replace it).
void setExitHook(std::function<void(int)> hook);
void exitProcess(int status);

}  // namespace qn::run
