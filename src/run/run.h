#pragma once
// The run's front door: its names, its temporary directory, the rights check and the
// selection of definitions.
#include <map>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "base/error.h"

namespace qn::run {

struct Run {
    std::string Name;         // "<host part>_<UTC stamp>"
    std::string StorePath;    // output directory joined with Name + ".zip"
    std::string LogfilePath;  // output directory joined with Name + ".log"
};

// Named errors of the run.
const Error& ErrNotAdmin();
const Error& ErrNoSelection();

// The configuration compiled into the program.
artifacts::Configuration builtin_configuration();

// Joins a directory and a name by Windows rules; an empty directory gives the name.
std::string join_path(const std::string& dir, const std::string& name);

// Names the run from the configuration and the -o value (reads the host's name,
// working directory, clock and USERPROFILE; creates the output directory).
Run newRun(const artifacts::Configuration& config, const std::string& output_dir);

// Embedded files: relative path ("/" separators) to content.
using EmbeddedFiles = std::map<std::string, std::string>;

// Makes "kx<random>" in the system's temporary directory and writes the embedded files.
// On failure the directory (when made) is returned with the error.
struct Unpacked {
    std::string dir;
    Status status;
};
Unpacked unpack(const EmbeddedFiles& files);

// With force_admin, opens the first physical drive as a probe.
Status enforceAdmin(bool force_admin);

Result<std::vector<artifacts::ArtifactDefinition>> filterArtifacts(
    const artifacts::Configuration& config, const std::vector<artifacts::ArtifactDefinition>& definitions,
    bool artifacts_configured = true);

}  // namespace qn::run
