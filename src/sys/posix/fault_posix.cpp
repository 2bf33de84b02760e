// The native build runs the unit tests only: a fault there ends the process as usual, and
// the tests hand faults to the run's handler themselves.
#include "sys/faults.h"

namespace qn::sys {

bool watch_faults(FaultWatch) { return false; }

void keep_stack_for_faults() {}

}  // namespace qn::sys
