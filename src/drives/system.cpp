// The inventory over the process-wide volume layer (kept apart so that the portable rules
// link without it).
#include "drives/inventory.h"
#include "sys/volumes.h"

namespace qn::drives {

std::pair<std::vector<std::string>, std::vector<std::string>> windowsDrives() { return windowsDrives(sys::volumes()); }

}  // namespace qn::drives
