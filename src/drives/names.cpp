/*
 * Sorts device and file-system names into kinds by comparing them, in lower case, with short fixed
 * tables. Disk and user-mode devices match by bare prefix, network redirectors by whole path
 * component, file systems by the whole name. Case folding is ASCII only.
 */
#include "drives/names.h"

#include "base/text.h"

#include <array>

namespace qn::drives {

namespace {

// Matched as prefixes, so "\Device\HarddiskVolume3" is found through "\device\harddisk". Entries
// must be lower case, since only the asked name is folded.
constexpr std::array<std::string_view, 7> kDiskDevices = {
    "\\device\\harddisk",        "\\device\\cdrom",          "\\device\\floppy", "\\device\\imdisk",
    "\\device\\veracryptvolume", "\\device\\truecryptvolume", "\\device\\ramdisk"};
constexpr std::array<std::string_view, 5> kNetworkDevices = {
    "\\device\\mup", "\\device\\lanmanredirector", "\\device\\webdavredirector", "\\device\\rdpdr",
    "\\device\\winfsp.mup"};
constexpr std::array<std::string_view, 10> kDiskFileSystems = {"ntfs",  "refs", "fat", "fat12", "fat16",
                                                               "fat32", "exfat", "udf", "cdfs", "csvfs"};

}  // namespace

std::string lower(std::string_view s) { return ascii_lower(s); }

std::string upper(std::string_view s) { return ascii_upper(s); }

// Only s is folded: a prefix with a capital in it would never match.
bool startsWithFold(std::string_view s, std::string_view lower_prefix) {
    return s.size() >= lower_prefix.size() && lower(s.substr(0, lower_prefix.size())) == lower_prefix;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

bool isDiskDevice(const std::string& device) {
    for (auto p : kDiskDevices) {
        if (startsWithFold(device, p)) return true;
    }
    return false;
}

bool isNetworkDevice(const std::string& device) {
    std::string l = lower(device);
    for (auto p : kNetworkDevices) {
        // A match must end at the name's end or at a backslash: "\Device\Mup\srv" counts,
        // "\Device\MupX" does not.
        if (l == p || (l.size() > p.size() && l.starts_with(p) && l[p.size()] == '\\')) return true;
    }
    return false;
}

bool isUserModeDevice(const std::string& device) { return startsWithFold(device, "\\device\\volume{"); }

bool isDiskFileSystem(const std::string& file_system) {
    std::string l = lower(file_system);
    for (auto f : kDiskFileSystems) {
        if (l == f) return true;
    }
    return false;
}

}  // namespace qn::drives
