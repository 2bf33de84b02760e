#pragma once
// The odd cases, each in a directory of its own named after it.
#include <vector>

#include "manifest.h"

namespace ntfsgen {

class Volume;

struct Scenario {
    const char* name;
    void (*make)(Volume&, Manifest&);
    const char* summary;
};

// In the order "all" makes them.
const std::vector<Scenario>& scenarios();

}  // namespace ntfsgen
