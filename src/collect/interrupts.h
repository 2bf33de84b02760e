#pragma once
// The console's Ctrl-C / Ctrl-Break: the first asks the collection to stop at its next
// definition and close the archive normally.
#include <chrono>
#include <functional>
#include <string>

namespace qn::collect {

struct StopNote {
    bool noted = false;
    std::string what;  // the signal's name
    std::chrono::system_clock::time_point at;
};

// Subscribes to the interrupt and starts the handler thread; the returned function
// tells the handler the collection has ended (and waits for the thread to finish).
std::function<void()> watchSignals(std::function<void()> forced_exit_cleanup);

StopNote stopped();
void resetStopNote();

}  // namespace qn::collect
