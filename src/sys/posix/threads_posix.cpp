// A thread that has said it is done is past everything that could hold its exit here.
#include "sys/unjoined.h"

namespace qn::sys {

bool threadHasLeft(std::thread& t) { return t.joinable(); }

}  // namespace qn::sys
