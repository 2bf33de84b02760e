#include "commands/environment.h"

#include <algorithm>

#include "base/text.h"
#include "commands/lookup.h"
#include "drives/inventory.h"
#include "run/log.h"
#include "sys/host.h"

namespace qn::commands {
namespace {

// Names no child receives; an item ending in "*" drops every name that begins so.
const char* const kCommandDropEnv[] = {
    // Script and runtime hooks.
    "NODE_OPTIONS", "NODE_PATH", "NPM_CONFIG_*", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE",
    "PYTHONINSPECT", "PERL5LIB", "PERLLIB", "PERL5OPT", "RUBYOPT", "RUBYLIB", "GEM_HOME", "GEM_PATH",
    "BUNDLE_GEMFILE", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS", "MAVEN_OPTS", "GRADLE_OPTS",
    "CLASSPATH", "GOFLAGS", "GOTOOLCHAIN", "GOPATH", "GOENV", "DOTNET_STARTUP_HOOKS", "DOTNET_ADDITIONAL_DEPS",
    "COR_ENABLE_PROFILING", "COR_PROFILER", "COR_PROFILER_PATH", "CORECLR_ENABLE_PROFILING", "CORECLR_PROFILER",
    "CORECLR_PROFILER_PATH", "PHPRC", "PHP_INI_SCAN_DIR", "CARGO_HOME", "RUSTUP_HOME", "RUSTUP_TOOLCHAIN",
    // Loaders and shells.
    "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT", "DYLD_*", "BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4",
    "PROMPT_COMMAND", "IFS", "CDPATH", "PSMODULEPATH",
    // Tools and user folders.
    "GIT_CONFIG*", "GIT_EXEC_PATH", "GIT_SSH", "GIT_SSH_COMMAND", "GIT_ASKPASS", "GIT_DIR", "GIT_WORK_TREE",
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_DIRS", "HOME", "PWD",
    "OLDPWD",
    // Our own: no inherited value may pose as the collector's.
    "QN_CIM", "QN_LIST_ONLY_DRIVES", "QN_LIST_ONLY_VOLUMES", "QN_READ_DRIVES", "QN_PATH_NOT_READ",
    "QN_LIST_ONLY_MOUNTS", "QN_STDIN_BYTES", "QN_NETWORK_MOUNTS", "QN_AUTOMOUNT_NOT_MOUNTED", "QN_MOUNTS_DIR",
    "QN_MOUNT_LISTS_UNAVAILABLE",
};

bool isSlash(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string trimBlanks(std::string s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    return s.substr(i);
}

}  // namespace

std::string EnvName(std::string_view entry) {
    auto eq = entry.size() > 1 ? entry.find('=', 1) : std::string_view::npos;
    return std::string(eq == std::string_view::npos ? entry : entry.substr(0, eq));
}

bool DroppedFromChild(std::string_view upper_name) {
    for (std::string_view item : kCommandDropEnv) {
        if (item.ends_with('*')) {
            if (upper_name.starts_with(item.substr(0, item.size() - 1))) return true;
        } else if (upper_name == item) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> SplitPathList(std::string_view value) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (char c : value) {
        if (c == '"') quoted = !quoted;
        if (c == ';' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

std::optional<std::string> PathEntryNotRead(std::string_view item,
                                            const std::optional<std::vector<std::string>>& read_drives) {
    std::string p;
    for (char c : item) {
        if (c != '"') p += c;
    }
    p = trimBlanks(p);
    std::optional<std::string> drive;
    auto device = [&](std::size_t at) -> std::optional<std::string> {
        std::string rest = p.substr(at);
        if (rest.size() >= 2 && isLetter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || isSlash(rest[2]))) {
            drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0]))));
            return std::nullopt;
        }
        if (rest.size() >= 4 && ascii_lower(rest.substr(0, 3)) == "unc" && isSlash(rest[3])) return "a network path";
        return "a device or volume path";
    };
    bool dev_prefix = p.size() >= 4 && isSlash(p[0]) && isSlash(p[3]) &&
                      ((p[1] == '?' && p[2] == '?' && p[0] == '\\' && p[3] == '\\') ||
                       (isSlash(p[1]) && (p[2] == '?' || p[2] == '.')));
    if (dev_prefix) {
        if (auto why = device(4)) return why;
    } else if (p.size() >= 2 && isSlash(p[0]) && isSlash(p[1])) {
        return "a network path";
    } else if (p.size() >= 2 && isLetter(p[0]) && p[1] == ':') {
        drive = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
    }
    if (drive && read_drives &&
        std::find(read_drives->begin(), read_drives->end(), *drive) == read_drives->end()) {
        return "on " + *drive +
               ":, a drive whose contents the collection does not read (a network drive, a drive left out or a "
               "list-only drive, summary/drives.json)";
    }
    return std::nullopt;
}

FilteredPath FilterCommandPath(std::string_view value, const std::optional<std::vector<std::string>>& read_drives) {
    FilteredPath out;
    std::vector<std::string> kept;
    for (const auto& item : SplitPathList(value)) {
        if (auto why = PathEntryNotRead(item, read_drives)) out.left_out.emplace_back(item, *why);
        else kept.push_back(item);
    }
    if (out.left_out.empty()) {
        out.value = std::string(value);
        return out;
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) out.value += ";";
        out.value += kept[i];
    }
    return out;
}

ChildEnv CommandEnv(const EnvFacts& facts) {
    ChildEnv out;
    std::optional<std::string> path;
    for (const auto& e : facts.inherited) {
        std::string name = EnvName(e);
        std::string upper = ascii_upper(name);
        if (upper == "PATH") {
            path = e.size() > name.size() ? e.substr(name.size() + 1) : std::string();
            continue;
        }
        if (DroppedFromChild(upper)) continue;
        out.entries.push_back(e);
    }
    out.entries.push_back("HOME=" + facts.home);
    out.entries.push_back("PWD=" + facts.home);
    out.entries.push_back("GOTOOLCHAIN=local");
    std::string not_read;
    if (path) {
        FilteredPath f = FilterCommandPath(*path, facts.read_drives);
        out.entries.push_back("PATH=" + f.value);
        for (std::size_t i = 0; i < f.left_out.size(); ++i) {
            if (i) not_read += ";";
            not_read += f.left_out[i].first;
        }
        out.path_left_out = std::move(f.left_out);
    }
    out.entries.push_back(facts.list_only_drives_env);
    out.entries.push_back(facts.list_only_volumes_env);
    out.entries.push_back(facts.read_drives_env);
    out.entries.push_back("QN_PATH_NOT_READ=" + not_read);
    std::string root = facts.windows_root;
    while (!root.empty() && isSlash(root.back())) root.pop_back();
    out.entries.push_back("PSModulePath=" + root + "\\System32\\WindowsPowerShell\\v1.0\\Modules");
    return out;
}

std::vector<std::string> WithEnv(const std::vector<std::string>& base, const std::vector<std::string>& extras) {
    std::vector<std::string> names;
    for (const auto& x : extras) names.push_back(EnvName(x));
    std::vector<std::string> out;
    for (const auto& e : base) {
        if (std::find(names.begin(), names.end(), EnvName(e)) == names.end()) out.push_back(e);
    }
    out.insert(out.end(), extras.begin(), extras.end());
    return out;
}

EnvFacts SystemEnvFacts(const std::string& home) {
    EnvFacts f;
    f.inherited = sys::host().environment();
    f.home = home;
    f.windows_root = WindowsRoot();
    auto [letters, made] = drives::readDriveLetters();
    if (made) f.read_drives = letters;
    f.list_only_drives_env = drives::listOnlyDrivesEnv();
    f.list_only_volumes_env = drives::listOnlyVolumesEnv();
    f.read_drives_env = drives::readDrivesEnv();
    return f;
}

std::vector<std::string> SystemCommandEnv(const std::string& home) {
    ChildEnv env = CommandEnv(SystemEnvFacts(home));
    for (const auto& [item, why] : env.path_left_out) {
        if (drives::markPathEntryLogged(item)) {
            QN_LOG("COMMAND PATH: left out %s (%s; the COMMAND sources get it in QN_PATH_NOT_READ, issue #202)", item,
                   why);
        }
    }
    return std::move(env.entries);
}

}  // namespace qn::commands
