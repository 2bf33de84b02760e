#pragma once
// The environment a command child gets: the collector's own without the variables that
// inject code into interpreters, loaders, shells and tools, HOME and PWD at the command's
// private folder, PATH without entries on drives the collection does not read, and the
// QN_ variables that tell the built-in scripts which drives they may touch.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::commands {

// The name of a "NAME=value" entry: the text before the first "=" from the second
// character on (so "=C:=C:\x" is named "=C:"); an entry without "=" is all name.
std::string EnvName(std::string_view entry);

// Whether an upper-cased name is dropped from a child's environment.
bool DroppedFromChild(std::string_view upper_name);

// PATH split at each ";" outside double quotes; empty items kept.
std::vector<std::string> SplitPathList(std::string_view value);

// Why a PATH item is left out of a child's PATH, or none when it is kept. `read_drives`:
// the upper-case letters read; none when no drive inventory exists yet.
std::optional<std::string> PathEntryNotRead(std::string_view item,
                                            const std::optional<std::vector<std::string>>& read_drives);

struct FilteredPath {
    std::string value;  // what the child gets
    std::vector<std::pair<std::string, std::string>> left_out;  // item as it stood, reason
};
FilteredPath FilterCommandPath(std::string_view value, const std::optional<std::vector<std::string>>& read_drives);

// What the child environment is made from.
struct EnvFacts {
    std::vector<std::string> inherited;  // the collector's own, in order
    std::string home;                    // the command's private folder
    std::string windows_root;            // "C:\Windows"
    std::optional<std::vector<std::string>> read_drives;  // none: no inventory yet
    std::string list_only_drives_env;    // "QN_LIST_ONLY_DRIVES=..."
    std::string list_only_volumes_env;   // "QN_LIST_ONLY_VOLUMES=..."
    std::string read_drives_env;         // "QN_READ_DRIVES=..."
};

struct ChildEnv {
    std::vector<std::string> entries;
    std::vector<std::pair<std::string, std::string>> path_left_out;
};
ChildEnv CommandEnv(const EnvFacts& facts);

// The base with every entry named exactly like an extra's name removed, then the extras.
std::vector<std::string> WithEnv(const std::vector<std::string>& base, const std::vector<std::string>& extras);

// The system's facts: the process environment, the Windows root and the drive inventory.
EnvFacts SystemEnvFacts(const std::string& home);
// The child environment of a command run from `home`, each left-out PATH item logged once
// per run.
std::vector<std::string> SystemCommandEnv(const std::string& home);

}  // namespace qn::commands
