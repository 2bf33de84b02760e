#pragma once
// defgen: reading and checking the definition files of library/.

#include <string>
#include <vector>

#include "artifacts/model.h"

namespace defgen {

// Where a definition came from, for messages.
struct Origin {
    std::string file;
    int line = 0;
};

struct LoadedDefinition {
    qn::artifacts::ArtifactDefinition def;
    Origin origin;
    std::vector<int> source_lines;  // line of each source, for messages
};

// Collects error messages, each naming file, line and definition.
class Diagnostics {
public:
    void error(const Origin& where, const std::string& definition, const std::string& message);
    void error(const std::string& file, const std::string& message);
    const std::vector<std::string>& errors() const { return errors_; }
    bool ok() const { return errors_.empty(); }

private:
    std::vector<std::string> errors_;
};

// Expands directories to the *.yaml files in them and orders everything by file name.
std::vector<std::string> library_files(const std::vector<std::string>& args, Diagnostics& diag);

// Reads every file (one YAML document each: a list of definitions) and checks
// each definition on its own; definitions with errors are still returned where readable.
std::vector<LoadedDefinition> load_files(const std::vector<std::string>& files, Diagnostics& diag);

// Checks that need the whole library: unique names, group members that exist, no group cycle.
void check_library(const std::vector<LoadedDefinition>& defs, Diagnostics& diag);

// Operating-system helpers (names compared ignoring case; an empty list means all systems).
bool applies_to(const std::vector<std::string>& supported_os, const std::string& os);
bool source_applies_to(const qn::artifacts::ArtifactDefinition& def,
                       const qn::artifacts::Source& src, const std::string& os);

}  // namespace defgen
