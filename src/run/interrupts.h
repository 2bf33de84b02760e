#pragma once
// The console's Ctrl-C / Ctrl-Break: the first asks the collection to stop at its next
// definition and close the archive normally.
#include <chrono>
#include <functional>
#include <functional>
#include <string>

#include "run/progress.h"

namespace qn::run {

struct StopNote {
    bool noted = false;
    std::string what;  // the signal's name
    std::chrono::system_clock::time_point at;
    std::string line;  // the archive log's last line at that moment
    Progress where;    // the progress at that moment
};

// Where the archive log's last line comes from while the store exists.
void setStopLineSource(std::function<std::string()> f);

// Subscribes to the interrupt and starts the handler thread; the returned function
// tells the handler the collection has ended (and waits for the thread to finish).
std::function<void()> watchSignals(std::function<void()> forced_exit_cleanup);
// The forced-exit clean-up of the run being watched, until its stop function runs (a
// fault's cut runs it too); none otherwise.
std::function<void()> forcedExitCleanup();

StopNote stopped();
void resetStopNote();

}  // namespace qn::run
