#include "fs/winpath.h"

#include <array>

namespace qn::fs {
namespace {

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<std::string> splitNonEmpty(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find(sep, i);
        if (j == std::string_view::npos) j = s.size();
        if (j > i) out.emplace_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = lowerChar(c);
    return out;
}

bool startsWithFold(std::string_view s, std::string_view lower_prefix) {
    if (s.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (lowerChar(s[i]) != lower_prefix[i]) return false;
    }
    return true;
}

std::optional<std::string> windowsOSPath(std::string_view p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    if (p.empty() || !isLetter(p[0]) || (p.size() > 1 && p[1] != '/')) return std::nullopt;
    std::string out;
    out.push_back(p[0]);
    out += ":\\";
    std::string_view rest = p.size() > 1 ? p.substr(2) : std::string_view{};
    for (char c : rest) out.push_back(c == '/' ? '\\' : c);
    return out;
}

std::optional<std::string> osToFSPath(std::string_view w) {
    if (w.size() < 3 || !isLetter(w[0]) || w[1] != ':' || w[2] != '\\') return std::nullopt;
    while (w.size() > 3 && w.back() == '\\') w.remove_suffix(1);
    std::string out(1, w[0]);
    out.push_back('/');
    for (char c : w.substr(3)) out.push_back(c == '\\' ? '/' : c);
    if (out.size() == 2) out.pop_back();
    return out;
}

WinRoot splitWinRoot(std::string_view path) {
    WinRoot r;
    std::string_view rest;
    if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
        r.root = std::string(path.substr(0, 2)) + "\\";
        rest = path.substr(2);
    } else if (startsWithFold(path, "\\\\?\\volume{") && path.find('}') != std::string_view::npos) {
        std::size_t close = path.find('}');
        r.root = std::string(path.substr(0, close + 1)) + "\\";
        rest = path.substr(close + 1);
    } else if (startsWithFold(path, "\\device\\")) {
        std::size_t next = path.find('\\', 8);
        if (next == std::string_view::npos) {
            r.root = std::string(path) + "\\";
        } else {
            r.root = std::string(path.substr(0, next)) + "\\";
            rest = path.substr(next);
        }
    } else if (path.starts_with("\\\\") && !path.starts_with("\\\\?\\")) {
        auto parts = splitNonEmpty(path.substr(2), '\\');
        std::string server = parts.size() > 0 ? parts[0] : "";
        std::string share = parts.size() > 1 ? parts[1] : "";
        r.root = "\\\\" + server + "\\" + share + "\\";
        for (std::size_t i = 2; i < parts.size(); ++i) r.components.push_back(parts[i]);
        return r;
    } else {
        std::string_view whole = path;
        while (!whole.empty() && whole.back() == '\\') whole.remove_suffix(1);
        r.root = std::string(whole) + "\\";
        return r;
    }
    r.components = splitNonEmpty(rest, '\\');
    return r;
}

std::string winRoot(std::string_view path) { return splitWinRoot(path).root; }

std::string joinParts(const std::string& root, const std::vector<std::string>& components) {
    std::string out = root;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) out.push_back('\\');
        out += components[i];
    }
    return out;
}

std::string winDir(std::string_view path) {
    auto r = splitWinRoot(path);
    if (!r.components.empty()) r.components.pop_back();
    return joinParts(r.root, r.components);
}

bool isWinRoot(std::string_view path) { return splitWinRoot(path).components.empty(); }

std::string winBase(std::string_view path) {
    auto r = splitWinRoot(path);
    return r.components.empty() ? std::string() : r.components.back();
}

std::string joinWin(std::string_view base, std::string_view rel) {
    auto r = splitWinRoot(base);
    for (auto& part : splitNonEmpty(rel, '\\')) {
        if (part == ".") continue;
        if (part == "..") {
            if (!r.components.empty()) r.components.pop_back();
            continue;
        }
        r.components.push_back(part);
    }
    return joinParts(r.root, r.components);
}

bool oddWinName(std::string_view name) {
    if (name.empty()) return false;
    if (name.back() == '.' || name.back() == ' ') return true;
    std::string stem = asciiLower(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    static constexpr std::array<std::string_view, 6> kDevices{"aux", "con", "nul", "prn", "conin$", "conout$"};
    for (auto d : kDevices) {
        if (stem == d) return true;
    }
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

bool oddWinNames(std::string_view path) {
    for (const auto& c : splitWinRoot(path).components) {
        if (oddWinName(c)) return true;
    }
    return false;
}

bool isDrivePath(std::string_view path) { return path.size() >= 2 && isLetter(path[0]) && path[1] == ':'; }

std::string winQueryPath(std::string_view path) {
    if (startsWithFold(path, "\\device\\")) return "\\\\?\\GLOBALROOT" + std::string(path);
    if (isDrivePath(path)) return "\\\\?\\" + std::string(path);
    return std::string(path);
}

std::string dropLongPrefix(std::string_view path) {
    if (path.starts_with("\\\\?\\") && isDrivePath(path.substr(4))) return std::string(path.substr(4));
    return std::string(path);
}

std::string streamBase(std::string_view path) {
    std::size_t last = path.find_last_of('\\');
    std::size_t start = last == std::string_view::npos ? 0 : last + 1;
    // A drive path's own colon is not a stream.
    if (last == std::string_view::npos && isDrivePath(path)) start = 2;
    std::size_t colon = path.find(':', start);
    if (colon == std::string_view::npos || colon == start) return std::string(path);
    return std::string(path.substr(0, colon));
}

bool isDiskDeviceName(std::string_view device) {
    static constexpr std::array<std::string_view, 7> kDisk{
        "\\device\\harddisk", "\\device\\cdrom", "\\device\\floppy", "\\device\\imdisk",
        "\\device\\veracryptvolume", "\\device\\truecryptvolume", "\\device\\ramdisk"};
    for (auto p : kDisk) {
        if (startsWithFold(device, p)) return true;
    }
    return false;
}

std::optional<std::string> networkDeviceMatch(std::string_view device) {
    static constexpr std::array<std::string_view, 5> kNet{"\\device\\mup", "\\device\\lanmanredirector",
                                                          "\\device\\webdavredirector", "\\device\\rdpdr",
                                                          "\\device\\winfsp.mup"};
    std::string low = asciiLower(device);
    for (auto p : kNet) {
        if (low == p || (low.size() > p.size() && low.starts_with(p) && low[p.size()] == '\\')) return std::string(p);
    }
    return std::nullopt;
}

bool isUserModeDeviceName(std::string_view device) { return startsWithFold(device, "\\device\\volume{"); }

bool isRawDisk(std::string_view device) {
    return startsWithFold(device, "\\device\\harddisk") && device.size() > 16 && device[16] >= '0' &&
           device[16] <= '9';
}

bool isRawNTDevice(std::string_view path) {
    if (isRawDisk(path)) return true;
    if (!startsWithFold(path, "\\device\\")) return false;
    // "\Device\X\" is the root directory of X, not X itself.
    std::string_view rest = path.substr(8);
    return !rest.empty() && rest.find('\\') == std::string_view::npos;
}

}  // namespace qn::fs
