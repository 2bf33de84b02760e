#pragma once
// The records the source handlers write: one JSON entry each, artifacts/<artifact>/<id>.json.
#include <cstdint>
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

// One value of a key.
struct RegistryValue {
    std::string name;       // "(Default)" for the unnamed value
    std::string data;       // rendered by its type
    std::string data_type;  // "REG_SZ", ...
    json::Object to_json() const;
};
// One key read by a REGISTRY_KEY or REGISTRY_VALUE source.
struct RegistryKey {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::string Key;
    std::vector<RegistryValue> Values;
    std::optional<std::int64_t> ModifiedTime;  // Unix nanoseconds
    std::vector<std::string> Errors;

    void AddError(const std::string& text);
    json::Object to_json() const;
};
RegistryKey NewRegistryKey();

// The record of a command (and of a WMI query): one per COMMAND or WMI source.
struct Process {
    std::string ID;
    std::string Artifact;
    std::string Type;
    std::string Name;                  // the command as chosen
    std::optional<std::int64_t> CreatedTime;  // Unix nanoseconds, just before the start
    std::string CommandLine;
    std::string StdoutPath, StderrPath;
    std::vector<json::Value> WMI;      // rows of a WMI source
    std::vector<std::string> Errors;
    std::int64_t TimeoutSeconds = 0;
    bool TimedOut = false;
    bool Interrupted = false;
    std::uint32_t CodePage = 0;
    std::string StdoutUTF8Path, StderrUTF8Path;
    std::int64_t StdoutTruncatedBytes = 0, StderrTruncatedBytes = 0;
    std::string Program;
    std::string CIM;
    std::map<std::string, json::Value> Attributes;
    std::string StdinPath, StdinSHA256;
    std::int64_t StdinBytes = 0;

    std::string Command;               // the command as printed in messages (not stored)
    std::vector<std::map<std::string, std::string>> WMIRows;  // printed values per key (not stored)

    // Logs the text as one line and keeps it in `errors`.
    void AddError(const std::string& text);
    json::Object to_json() const;
};
Process NewProcess();

}  // namespace qn::collector
