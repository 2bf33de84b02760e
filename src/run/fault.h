#pragma once
// A hardware fault (an access violation, a stack overflow) in any thread of the run is a
// critical error that ended the collection: the thread that faulted cannot go on, so the
// archive is cut short the way a second Ctrl-C cuts it, with the fault as the stop, the
// last line is said, and the process ends with status 1 (the status of a run that ended
// with an error; 130 would claim the operator interrupted it).
#include <cstdint>
#include <string>

#include "sys/faults.h"

namespace qn::run {

inline constexpr int kFaultExitStatus = 1;

// Hands the process's faults to collectionFaulted; the first call only.
void watchFaults();

// "access violation", "stack overflow", ...; "exception" for a code without a name.
std::string faultName(std::uint32_t code);
// "access violation (0xC0000005) at quarrion.exe+0x1234".
std::string faultText(const sys::Fault& f);
// The critical error's value: the text and, for an access violation, what was accessed.
std::string faultValue(const sys::Fault& f);
// The faulting thread's frames for the log, one per line.
std::string faultStack(const sys::Fault& f);

// On the fault handler's thread: records the fault as a critical error that ended the
// collection, cuts the archive short, says the last line and ends the process.
void collectionFaulted(const sys::Fault& f);

#ifdef QN_TEST_SEAMS
// Test builds only: faults the calling thread ("access" or "overflow").
void raiseFaultForTest(const std::string& kind);
#endif

}  // namespace qn::run
