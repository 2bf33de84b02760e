#pragma once
// The artifact definition model. Field names follow the definition format; each field's
// YAML key is given beside it (keys are left out of the format when the field is empty).

#include <string>
#include <string_view>
#include <vector>

#include "base/bytesize.h"

namespace qn::artifacts {

// Source type strings. Compared case-sensitively, exactly as written here.
namespace SourceType {
inline constexpr std::string_view ArtifactGroup = "ARTIFACT_GROUP";
inline constexpr std::string_view Command = "COMMAND";
inline constexpr std::string_view Directory = "DIRECTORY";
inline constexpr std::string_view File = "FILE";
inline constexpr std::string_view Path = "PATH";
inline constexpr std::string_view RegistryKey = "REGISTRY_KEY";
inline constexpr std::string_view RegistryValue = "REGISTRY_VALUE";
inline constexpr std::string_view Wmi = "WMI";
inline constexpr std::string_view HomeScan = "HOME_SCAN";
inline constexpr std::string_view MemScan = "PROCESS_MEMSCAN";
inline constexpr std::string_view VSSFile = "VSS_FILE";
inline constexpr std::string_view HashWalk = "HASH_WALK";
inline constexpr std::string_view HashList = "HASH_LIST";

inline constexpr std::string_view All[] = {ArtifactGroup, Command,  Directory, File,    Path,
                                           RegistryKey,   RegistryValue, Wmi,  HomeScan,
                                           MemScan,       VSSFile,  HashWalk,  HashList};
}  // namespace SourceType

// A registry key pattern and the name of one value under it.
struct KeyValuePair {
    std::string Key;    // key
    std::string Value;  // value

    bool operator==(const KeyValuePair&) const = default;
};

// One knowledge-base parameter a source yields when it is resolved.
struct Provide {
    std::string Key;     // key: lower case, dotted for per-user values, "environ_" prefix allowed
    std::string Regex;   // regex: when set, the values are the first groups of all its matches
    std::string WMIKey;  // wmi_key: the property of a WMI row to read

    bool operator==(const Provide&) const = default;
};

// Every setting a source may carry; each source type reads only its own.
struct Attributes {
    std::vector<std::string> Names;          // names
    std::vector<std::string> Paths;          // paths
    std::string Separator;                   // separator: empty means "/"
    std::string Cmd;                         // cmd
    std::vector<std::string> Args;           // args
    std::vector<std::string> Keys;           // keys
    std::string Query;                       // query
    std::string BaseObject;                  // base_object
    std::vector<KeyValuePair> KeyValuePairs; // key_value_pairs
    int Timeout = 0;                         // timeout: seconds, 0 = the runner's default
    std::string CIM;                         // cim: "required" or "optional"
    ByteSize MaxSize;                        // max_size: per file, 0 = none
    ByteSize MaxTotal;                       // max_total: per source, 0 = none
    bool MaxTotalFill = false;               // max_total_fill
    ByteSize KeepFree;                       // keep_free: 0 = no check
    bool SkipCopied = false;                 // skip_copied
    bool HashWithheld = false;               // hash_withheld
    std::string Secret;                      // secret
    std::string Stdin;                       // stdin
    std::vector<std::string> CmdAlternatives;// cmd_alternatives
    int MaxDepth = 0;                        // max_depth
    std::vector<std::string> PrunePaths;     // prune_paths
    std::vector<std::string> FileNames;      // file_names
    std::vector<std::string> IncludePaths;   // include_paths
    std::vector<std::string> ExcludePaths;   // exclude_paths
    int MaxPaths = 0;                        // max_paths
    std::string RootsFrom;                   // roots_from

    bool operator==(const Attributes&) const = default;
};

struct Source {
    std::string Parent;  // not in the format: the owning definition's Name
    std::string Type;    // type: one of SourceType
    ::qn::artifacts::Attributes Attributes;  // attributes
    std::vector<std::string> Conditions;     // conditions (carried, not evaluated)
    std::vector<std::string> SupportedOs;    // supported_os: empty means every system
    std::vector<Provide> Provides;           // provides

    bool operator==(const Source&) const = default;
};

struct ArtifactDefinition {
    std::string Name;                      // name
    std::string Doc;                       // doc
    std::vector<Source> Sources;           // sources, collected in this order
    std::vector<std::string> Conditions;   // conditions (carried, not evaluated)
    std::vector<std::string> Provides;     // provides (carried, not evaluated)
    std::vector<std::string> Labels;       // labels (carried, not evaluated)
    std::vector<std::string> SupportedOs;  // supported_os: "Windows", "Linux", "Darwin"; empty = all
    std::vector<std::string> Urls;         // urls

    bool operator==(const ArtifactDefinition&) const = default;
};

// What to collect and how the run is set up. All keys are always written.
struct Configuration {
    std::vector<std::string> Artifacts;  // artifacts
    bool User = false;                   // user
    std::string Case;                    // case
    std::string OutputDir;               // output_dir
    int VSSGenerations = 0;              // vss_generations

    bool operator==(const Configuration&) const = default;
};

}  // namespace qn::artifacts
