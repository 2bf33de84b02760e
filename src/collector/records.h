#pragma once
// The records the source handlers write: one JSON entry each, artifacts/<artifact>/<id>.json.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qn::collector {

// One file found by a FILE or DIRECTORY source.
struct File {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::map<std::string, std::string> Hashes;
    double Size = 0;
    std::string Name;
    std::map<std::string, json::Value> Origin;
    std::string ExportPath;
    std::vector<std::string> Errors;
    std::map<std::string, json::Value> Attributes;

    // Logs the text as one line and keeps it in `errors`.
    void AddError(const std::string& text);
    bool HasAttribute(const std::string& key) const { return Attributes.contains(key); }
    json::Object to_json() const;
};
File NewFile();

// One path of a PATH source.
struct Directory {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::string Path;
    std::vector<std::string> Errors;

    void AddError(const std::string& text);
    json::Object to_json() const;
};
Directory NewDirectory();

// What the registry handler yields; its full record belongs to the registry sources.
struct RegistryValue {
    std::string name;
    std::string data;  // printed value
};
struct RegistryKey {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::string Key;
    std::vector<RegistryValue> Values;
};
RegistryKey NewRegistryKey();

// What the command and WMI handlers yield; the full record belongs to the command runner.
struct Process {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::string Command;               // the command as printed in messages
    std::string StdoutPath;            // the stored stdout entry, empty when none
    std::vector<std::map<std::string, std::string>> WMIRows;  // printed values per key
};
Process NewProcess();

}  // namespace qn::collector
