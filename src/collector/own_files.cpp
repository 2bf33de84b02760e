/*
 * Holds the list of the program's own files and temporary directories, and answers whether a view
 * path is one of them. SetOwnFiles brings Windows paths to the form "c/users/x", and the lookups
 * bring view paths to the same form, so plain string comparison is enough. Until SetOwnFiles has
 * run, the lookups find nothing.
 */
#include "collector/own_files.h"

#include "base/text.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace qn::collector {
namespace {

struct Own {
    std::mutex mu;
    std::map<std::string, std::string> files;
    std::vector<std::string> temp_dirs;
    std::map<std::string, std::string> paths;  // what -> absolute path as given
};

Own& own() {
    static Own o;
    return o;
}

// path.Clean on "/"-separated text.
std::string clean(const std::string& p) {
    bool rooted = !p.empty() && p[0] == '/';
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.push_back("..");
        } else {
            out.push_back(part);
        }
        i = j + 1;
    }
    std::string r = rooted ? "/" : "";
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (k) r += "/";
        r += out[k];
    }
    if (r.empty()) return ".";
    return r;
}

bool has_drive(const std::string& p) {
    return p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

std::string absolute(const std::string& p) {
    // "C:x" without a slash is relative to the drive's current directory, so it is left to the
    // filesystem call; if that fails, the path comes back unchanged.
    if (has_drive(p) && p.size() >= 3 && (p[2] == '\\' || p[2] == '/')) return p;
    std::error_code ec;
    auto a = std::filesystem::absolute(std::filesystem::path(std::u8string(p.begin(), p.end())), ec);
    if (ec) return p;
    auto u8 = a.u8string();
    return std::string(u8.begin(), u8.end());
}

std::optional<std::string> resolved(const std::string& p) {
    std::error_code ec;
    auto c = std::filesystem::canonical(std::filesystem::path(std::u8string(p.begin(), p.end())), ec);
    if (ec) return std::nullopt;
    auto u8 = c.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace

std::optional<std::string> NormalizeOwnPath(const std::string& windows_path) {
    std::string p = windows_path;
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    // "\\?\C:\x" is the same file as "C:\x".
    if (p.rfind("//?/", 0) == 0 && has_drive(p.substr(4))) p = p.substr(4);
    if (!has_drive(p)) return std::nullopt;
    p.erase(1, 1);
    return ascii_lower(clean(p));
}

std::string NormalizeSourcePath(const std::string& view_path) {
    std::size_t i = 0;
    while (i < view_path.size() && view_path[i] == '/') ++i;
    return ascii_lower(clean(view_path.substr(i)));
}

// Resolves the paths into local containers first, so the lock is held only for the swap and a
// lookup sees either the old lists or the new ones.
void SetOwnFiles(const std::string& temp_dir, const std::vector<OwnFile>& files) {
    std::map<std::string, std::string> m, paths;
    for (const auto& f : files) {
        if (!f.Open) continue;
        if (auto n = NormalizeOwnPath(absolute(f.Path))) m[*n] = f.What;
        paths[f.What] = absolute(f.Path);
    }
    std::vector<std::string> dirs;
    if (!temp_dir.empty()) {
        if (auto n = NormalizeOwnPath(absolute(temp_dir))) dirs.push_back(*n);
        // Adds the directory's link-free spelling as a second entry, since a view path may use
        // either. It is left out when the directory cannot be resolved.
        if (auto r = resolved(temp_dir)) {
            if (auto n = NormalizeOwnPath(*r)) dirs.push_back(*n);
        }
    }
    auto& o = own();
    std::lock_guard lk(o.mu);
    o.files = std::move(m);
    o.temp_dirs = std::move(dirs);
    o.paths = std::move(paths);
}

std::optional<std::string> OwnFilePath(const std::string& what) {
    auto& o = own();
    std::lock_guard lk(o.mu);
    auto it = o.paths.find(what);
    if (it == o.paths.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> OwnFileWhat(const std::string& view_path) {
    std::string n = NormalizeSourcePath(view_path);
    auto& o = own();
    std::lock_guard lk(o.mu);
    auto it = o.files.find(n);
    if (it == o.files.end()) return std::nullopt;
    return it->second;
}

bool InOwnTempDir(const std::string& view_path) {
    std::string n = NormalizeSourcePath(view_path);
    auto& o = own();
    std::lock_guard lk(o.mu);
    for (const auto& d : o.temp_dirs) {
        // The slash test keeps neighbours out: "c/temp/qn" covers "c/temp/qn/a" but not
        // "c/temp/qn2/a".
        if (n == d || (n.size() > d.size() && n.compare(0, d.size(), d) == 0 && n[d.size()] == '/')) return true;
    }
    return false;
}

}  // namespace qn::collector
