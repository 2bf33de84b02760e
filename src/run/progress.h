#pragma once
// Where the run is: read by the interrupt, cut and critical-error records.
#include <string>

#include "artifacts/model.h"

namespace qn::run {

struct Progress {
    std::string phase;     // "starting", "collecting", "hunt", "closing"
    std::string artifact;  // definition being collected
    int index = 0;         // from 1
    int count = 0;
    std::string source;    // "%d of %d: %s"
};

void setPhase(const std::string& phase);
void setArtifact(const std::string& name, int index, int count);  // clears the source
void setSource(int index, int count, const artifacts::Source& source);
void resetProgress();
Progress progressOf();

// The source's type and its items (paths, else keys, else the command and its
// arguments), cut to 300 bytes plus "...".
std::string sourceDescription(const artifacts::Source& source);

}  // namespace qn::run
