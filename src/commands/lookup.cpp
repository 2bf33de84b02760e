/*
 * Turns a bare command name into a full path by trying its possible file names in a fixed list of
 * Windows directories. SearchDirs gives the directories and PathExts the extensions, while
 * LookupFacts brings the Windows root, the WOW64 state and the file probes, so the search itself
 * asks the system nothing directly. Under WOW64 the path returned and the path probed can differ:
 * Wow64Real maps the first to the place where the file really lies.
 */
#include "commands/lookup.h"

#include "base/text.h"
#include "sys/host.h"

namespace qn::commands {
namespace {

// System32 folders Windows does not redirect for 32-bit programs.
const char* const kWow64ExemptDirs[] = {"catroot", "catroot2", "driverstore", "drivers\\etc", "logfiles", "spool"};

// `path` below `prefix` at a "\" boundary, compared without regard to case; the rest
// (with its leading "\"), or none.
std::optional<std::string> below(const std::string& path, const std::string& prefix) {
    if (path.size() < prefix.size() || ascii_lower(path.substr(0, prefix.size())) != ascii_lower(prefix)) {
        return std::nullopt;
    }
    // Keeps C:\Windows\System32x from counting as below C:\Windows\System32.
    if (path.size() > prefix.size() && path[prefix.size()] != '\\') return std::nullopt;
    return path.substr(prefix.size());
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return s.substr(i);
}

bool hasExtension(const std::string& name) {
    auto dot = name.rfind('.');
    auto slash = name.find_last_of("\\/");
    return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

}  // namespace

std::string WindowsRoot() {
    if (auto d = sys::host().system_windows_directory()) return *d;
    if (auto e = sys::host().getenv("SystemRoot"); e && !e->empty()) return *e;
    return "C:\\Windows";
}

std::vector<std::string> PathExts(std::string_view pathext) {
    std::string v(pathext);
    if (trim(v).empty()) v = ".COM;.EXE;.BAT;.CMD";
    std::vector<std::string> out;
    std::size_t i = 0;
    // The last item ends at v.size(), so i becomes v.size() + 1 and the loop stops. Empty items,
    // as in ".COM;;.EXE", and a lone "." are dropped by the size test.
    while (i <= v.size()) {
        std::size_t j = v.find(';', i);
        if (j == std::string::npos) j = v.size();
        std::string e = ascii_lower(trim(v.substr(i, j - i)));
        if (e.size() > 1 && e[0] == '.') out.push_back(e);
        i = j + 1;
    }
    return out;
}

std::string Wow64Real(const std::string& path, const std::string& windows_root) {
    // Returns at once, or the System32 result would be mapped again, to SysWOW64, by the next
    // test.
    if (auto rest = below(path, windows_root + "\\Sysnative")) return windows_root + "\\System32" + *rest;
    if (auto rest = below(path, windows_root + "\\System32")) {
        for (const char* d : kWow64ExemptDirs) {
            if (below(*rest, std::string("\\") + d)) return path;
        }
        return windows_root + "\\SysWOW64" + *rest;
    }
    return path;
}

std::vector<std::string> SearchDirs(const LookupFacts& facts) {
    const std::string& root = facts.windows_root;
    std::string system = root + "\\System32";
    // Sysnative is how a 32-bit program reaches the real System32; without it the plain name stays
    // and Wow64Real maps it to SysWOW64.
    if (facts.wow64 && facts.is_dir && facts.is_dir(root + "\\Sysnative")) system = root + "\\Sysnative";
    return {system, system + "\\WindowsPowerShell\\v1.0", system + "\\Wbem", root};
}

Result<std::string> ResolveCommand(const std::string& name, const LookupFacts& facts) {
    bool absolute = name.size() >= 2 && ((name[1] == ':') || (name[0] == '\\' && name[1] == '\\'));
    if (absolute || name.find_first_of("/\\") != std::string::npos) return name;
    std::vector<std::string> candidates{name};
    // "ping" is tried as "ping", "ping.com", "ping.exe" and so on in one directory before the
    // next; "ping.exe" only as it stands.
    if (!hasExtension(name)) {
        for (const auto& e : PathExts(facts.pathext)) candidates.push_back(name + e);
    }
    auto dirs = SearchDirs(facts);
    for (const auto& dir : dirs) {
        for (const auto& c : candidates) {
            std::string path = dir + "\\" + c;
            // The probe runs with redirection off and needs the real place, while the caller gets
            // the unmapped path.
            std::string real = facts.wow64 ? Wow64Real(path, facts.windows_root) : path;
            if (facts.is_plain_file && facts.is_plain_file(real)) return path;
        }
    }
    std::string list;
    for (std::size_t i = 0; i < dirs.size(); ++i) list += (i ? ";" : "") + dirs[i];
    return fail(format("%s not found in %s (the inherited PATH is not searched)", name, list));
}

}  // namespace qn::commands
