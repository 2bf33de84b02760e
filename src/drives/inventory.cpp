#include "drives/inventory.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "run/log.h"
#include "sys/host.h"
#include "sys/volumes.h"

namespace qn::drives {

namespace {

constexpr const char* kReport = "summary/drives.json";
constexpr const char* kUndecidedVerdict =
    "its DOS device could not be read: kept in the drive list, its type and volume not asked";
constexpr const char* kProgramVolume =
    "a volume of a file system served by a program (WinFsp or Dokan, which Google Drive for desktop is built on)";
constexpr const char* kUnletteredNote =
    "no drive letter: %%ntfs_data_drives%% names drive letters only (a volume mounted on a folder, or not mounted, "
    "is not read for its NTFS metadata)";

struct ownPath {
    std::string path;
    std::string label;
};

struct drivesStateT {
    bool made = false;
    std::vector<driveRecord> records;
    std::vector<std::pair<std::string, std::string>> list_only_drives;  // letter -> reason, list order
    std::map<std::string, std::string> list_only_volumes;               // "volume{...}" -> reason
    std::vector<unletteredVolume> unlettered;
    std::optional<std::vector<userModeVolume>> user_mode;
    std::string user_mode_error;
    std::set<std::string> path_logged;
};

std::mutex drivesMu;
drivesStateT g_drives;

std::mutex driveListMu;
std::optional<driveListRecord> g_drive_list;
std::string g_no_drive_read;

std::mutex ownMu;
std::vector<ownPath> g_own;

std::string trimBackslash(std::string s) {
    while (s.ends_with('\\')) s.pop_back();
    return s;
}

// "\??\X:rest": the letter and the rest, when `device` is a subst.
bool substForm(const std::string& device, std::string& letter, std::string& rest) {
    if (device.size() < 6 || !device.starts_with("\\??\\") || device[5] != ':') return false;
    char c = device[4];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    letter = upper(std::string(1, c));
    rest = device.substr(6);
    return true;
}

std::size_t deviceParts(const std::string& device) {
    std::string s = device;
    while (s.starts_with('\\')) s.erase(0, 1);
    s = trimBackslash(s);
    if (s.empty()) return 0;
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\\')) + 1;
}

std::string envLetter(const std::string& name) {
    auto v = sys::host().getenv(name);
    if (!v || v->size() < 2 || (*v)[1] != ':') return "";
    return upper(v->substr(0, 1));
}

}  // namespace

// ---- names and records ---------------------------------------------------------------------------

std::string driveTypeName(std::uint32_t code) {
    switch (code) {
        case 1: return "no_root_dir";
        case 2: return "removable";
        case 3: return "fixed";
        case 4: return "remote";
        case 5: return "cdrom";
        case 6: return "ramdisk";
        case kDriveNotLocal: return "not_local";
        case kDriveUndecided: return "undecided";
        default: return "unknown";
    }
}

std::string busName(std::uint32_t bus) {
    static const char* const names[] = {"unknown", "scsi", "atapi", "ata",     "1394",    "ssa",
                                        "fibre",   "usb",  "raid",  "iscsi",   "sas",     "sata",
                                        "sd",      "mmc",  "virtual", "file_backed_virtual", "spaces",
                                        "nvme",    "scm",  "ufs"};
    if (bus < std::size(names)) return names[bus];
    return "other";
}

json::Object driveRecord::to_json() const {
    json::Object o;
    o.add("drive", drive)
        .add("type", type)
        .add("in_drive_list", in_drive_list)
        .add("contents_read", contents_read)
        .add_if("device", device)
        .add_if("file_system", file_system)
        .add_if("volume_label", volume_label)
        .add_if("volume_guid_path", volume_guid_path)
        .add_if("volume_error", volume_error)
        .add_if("bus_type", bus_type)
        .add_if("virtual_disk_backing", virtual_disk_backing)
        .add_if("virtual_disk_flags", virtual_disk_flags)
        .add_if("reason", reason)
        .add_if("note", note)
        .add("ntfs_data_drive", ntfs_data_drive)
        .add_if("not_ntfs_data_drive", not_ntfs_data_drive);
    return o;
}

json::Object driveListRecord::to_json() const {
    json::Object o;
    o.add("source", source).add_if("errors", json::array(errors));
    return o;
}

json::Object unletteredVolume::to_json() const {
    json::Object o;
    o.add("volume_guid_path", volume_guid_path)
        .add_if("file_system", file_system)
        .add_if("volume_label", volume_label)
        .add("ntfs_data_drive", false)
        .add("not_ntfs_data_drive", kUnletteredNote);
    return o;
}

json::Object userModeVolume::to_json() const {
    json::Object o;
    o.add("device", device).add_if("drive", drive).add("note", note);
    return o;
}

// ---- 1. the drive list -----------------------------------------------------------------------------

driveListRecord buildDriveList(sys::Volumes& v) {
    driveListRecord rec;
    std::vector<std::string> names;
    std::string strings_error;
    std::uint32_t chars = 105;
    bool fitted = false;
    for (int call = 0; call < 3; ++call) {
        auto r = v.logical_drive_strings(chars);
        if (!r) {
            strings_error = r.error().text();
            break;
        }
        if (r->returned > chars) {
            chars = r->returned + 1;
            continue;
        }
        fitted = true;
        for (const auto& s : r->strings) {
            if (s.size() == 3 && s[1] == ':' && s[2] == '\\') names.push_back(s.substr(0, 1));
            else names.push_back(s);
        }
        break;
    }
    if (strings_error.empty() && !fitted) strings_error = "its buffer stayed too small for the drive strings";
    if (!strings_error.empty()) rec.errors.push_back("GetLogicalDriveStringsW failed: " + strings_error);
    else if (names.empty()) rec.errors.push_back("GetLogicalDriveStringsW listed no drive");

    // Each distinct name once, in the order first seen.
    std::vector<std::string> order;
    std::map<std::string, int> counts;
    for (auto n : names) {
        if (n.size() == 1) n = upper(n);
        if (counts[n]++ == 0) order.push_back(n);
    }
    std::vector<std::string> kept;
    for (const auto& n : order) {
        int c = counts[n];
        std::string times = c > 1 ? format(" %d times", c) : "";
        bool letter = n.size() == 1 && n[0] >= 'A' && n[0] <= 'Z';
        if (letter) {
            kept.push_back(n);
            if (c > 1) rec.errors.push_back("GetLogicalDriveStringsW gave " + format("the drive letter %s%s: a drive is listed once", n, times));
        } else {
            rec.errors.push_back("GetLogicalDriveStringsW gave " + format("the name %q%s: not one drive letter A-Z", n, times));
        }
    }
    std::sort(kept.begin(), kept.end());

    if (rec.errors.empty()) {
        rec.letters = kept;
        rec.source = "GetLogicalDriveStringsW";
        return rec;
    }
    auto mask = v.logical_drives();
    if (!mask) {
        rec.errors.push_back("GetLogicalDrives failed: " + mask.error().text());
        if (!kept.empty()) {
            rec.errors.push_back(format("the drive list keeps the %d names of %s that are drive letters",
                                        static_cast<int>(kept.size()), "GetLogicalDriveStringsW"));
            rec.letters = kept;
            rec.source = "GetLogicalDriveStringsW";
        }
        return rec;
    }
    for (int i = 0; i < 26; ++i) {
        if (*mask & (1u << i)) rec.letters.push_back(std::string(1, static_cast<char>('A' + i)));
    }
    rec.source = "GetLogicalDrives";
    return rec;
}

namespace {

void useDriveList(const driveListRecord& rec) {
    for (const auto& e : rec.errors) QN_LOG("ERROR drive list: %s (issue #229, %s)", e, kReport);
    if (!rec.errors.empty() && !rec.letters.empty()) {
        QN_LOG("drive list from %s: %s (%s)", rec.source, join(rec.letters, " "), kReport);
    }
}

}  // namespace

// ---- 2. the type of each drive ------------------------------------------------------------------------

driveDevice resolveDevice(sys::Volumes& v, const std::string& letter) {
    driveDevice d;
    d.last_letter = letter;
    d.device = dosDevice(v, letter + ":");
    if (d.device.empty()) return d;
    std::string chain_letter, rest;
    if (!substForm(d.device, chain_letter, rest)) {
        d.base = d.device;
        d.base_known = true;
        return d;
    }
    d.subst = true;
    std::string current = d.device;
    for (int step = 0; step < 4; ++step) {
        if (!substForm(current, chain_letter, rest)) break;
        std::string target = dosDevice(v, chain_letter + ":");
        if (target.empty()) return d;  // a letter of the chain has no device
        d.last_letter = chain_letter;
        current = trimBackslash(target) + trimBackslash(rest);
    }
    if (substForm(current, chain_letter, rest)) return d;  // still a subst: the chain is too long
    d.base = current;
    d.base_known = true;
    return d;
}

driveVerdict deviceVerdict(const driveDevice& d) {
    if (d.device.empty()) return {true, kDriveUndecided, kUndecidedVerdict};
    if (d.subst && !d.base_known) {
        return {true, kDriveNotLocal,
                "the subst " + d.device + " does not end at a device (a chain too long or a letter without one)"};
    }
    const std::string& base = d.base;
    if (isNetworkDevice(base)) return {true, kDriveRemote, ""};
    if (isDiskDevice(base) || isUserModeDevice(base)) {
        if (d.subst || deviceParts(base) <= 2) return {};
        return {true, kDriveNotLocal,
                "its DOS device " + d.device + " names a directory of a volume, neither a volume nor a subst"};
    }
    if (base.find("\\;") != std::string::npos) return {true, kDriveRemote, ""};
    return {true, kDriveNotLocal, "its device " + base + " is not one known to be local"};
}

driveTypeResult driveTypeFor(sys::Volumes& v, const std::string& letter, const driveDevice& d) {
    driveTypeResult out;
    auto verdict = deviceVerdict(d);
    if (verdict.has) {
        out = {verdict.code, verdict.reason};
    } else if (d.subst) {
        auto opened = v.open_directory_no_follow(d.device);
        if (!opened) {
            out = {kDriveNotLocal,
                   "the subst " + d.device + " is not reached following no link (" + opened.error().text() + ")"};
        }
    }
    if (out.code == 0) out.code = v.drive_type(d.last_letter + ":\\");
    if (!out.reason.empty()) QN_LOG("drive %s: %s: left out without asking GetDriveTypeW (issue #138)", letter, out.reason);
    return out;
}

// ---- 3. volume facts ----------------------------------------------------------------------------------------

VolumeInfo driveVolume(sys::Volumes& v, const std::string& letter, const driveDevice& d) {
    errorPopupsOff(v);
    VolumeInfo info;
    info.Device = d.device;
    info.ServedBy = d.base_known ? d.base : "";
    const std::string& last = d.last_letter;
    auto name = v.volume_name_for_mount_point(last + ":\\");
    if (name) {
        info.Asked = true;
        info.GUIDPath = *name;
    } else {
        auto code = name.error().win32();
        static constexpr std::uint32_t unknown[] = {1, 2, 3, 87, 123, 4390};
        if (code && std::find(std::begin(unknown), std::end(unknown), *code) != std::end(unknown)) info.Asked = true;
    }
    info.Drivers = loadedFSDrivers(v);
    startupVolumes().ask(info, volumeKey(info.GUIDPath, "drive " + letter), "drive " + letter,
                         volumeQueries(v, "\\\\.\\" + last + ":", last + ":\\"));
    return info;
}

// ---- 4. the record of a drive --------------------------------------------------------------------------------

listOnlyVerdict virtualDriveReason(const VolumeInfo& info) {
    const std::string serving = info.ServedBy.empty() ? info.Device : info.ServedBy;
    const std::string& fs = info.FileSystem;
    const std::string fsl = lower(fs);
    const bool mount_manager_unknown = info.Asked && info.GUIDPath.empty();
    std::string reason;
    static const std::pair<const char*, const char*> virtual_fs[] = {
        {"fuse", "a FUSE file system (WinFsp's FUSE layer: rclone mount, sshfs-win, ...)"},
        {"winfsp", "a WinFsp file system"},
        {"dokan", "a Dokan file system"}};
    for (const auto& [prefix, description] : virtual_fs) {
        if (fsl.starts_with(prefix)) {
            reason = format("file system %q is %s", fs, description);
            break;
        }
    }
    if (reason.empty() && lower(info.Label) == "google drive" && !serving.empty() && !isDiskDevice(serving)) {
        reason = format("label %q (Google Drive for desktop) on the device %s, which is not a disk, file system %q",
                        info.Label, serving, fs);
    }
    if (reason.empty() && isUserModeDevice(serving)) {
        if (fs.empty() || mount_manager_unknown) {
            reason = format("its device %s is %s that the mount manager does not know, file system %q", serving,
                            kProgramVolume, fs);
        } else {
            std::string driver;
            for (const char* prefix : {"winfsp", "dokan", "googledrivefs"}) {
                for (const auto& d : info.Drivers) {
                    if (startsWithFold(d, prefix)) {
                        driver = d;
                        break;
                    }
                }
                if (!driver.empty()) break;
            }
            if (!driver.empty()) {
                reason = format("its device %s is %s, and the driver %s is loaded, file system %q", serving,
                                kProgramVolume, driver, fs);
            }
        }
    } else if (reason.empty() && !serving.empty() && !isDiskDevice(serving) && !fs.empty() && mount_manager_unknown &&
               !isDiskFileSystem(fs)) {
        reason = format(
            "file system %q is not a disk file system, its device %s is not a disk and the mount manager does not know "
            "the volume (a program serves it)",
            fs, serving);
    }

    listOnlyVerdict out;
    if (!reason.empty()) {
        if (isDiskDevice(serving)) {
            out.note = "a rule would make it list-only (" + reason + "), but its device " + serving + " is a disk: read";
        } else {
            out.reason = "cloud or virtual drive: " + reason +
                         "; listed, contents not read so as not to download them (issue #103)";
        }
        return out;
    }
    if (fs.empty()) return out;
    if (isUserModeDevice(serving)) {
        if (!info.GUIDPath.empty()) {
            out.note = format(
                "file system %q on %s, a volume the mount manager knows (%s) and no WinFsp / Dokan driver is loaded: "
                "read as a local disk",
                fs, serving, info.GUIDPath);
        } else {
            out.note = format("file system %q on %s: whether the mount manager knows it could not be asked, read as a "
                              "local disk",
                              fs, serving);
        }
    } else if (isDiskFileSystem(fs)) {
        if (!serving.empty() && !isDiskDevice(serving)) {
            out.note = format(
                "file system %q on the device %s, which is not a disk device: read as a local disk (a disk file system "
                "name; a program-served drive such as CBFS, which answers FAT32 by default, cannot be told from a disk "
                "this way)",
                fs, serving);
        }
    } else {
        out.note = format(
            "file system %q is not one Windows mounts itself, read as a local disk (device %s, mount manager volume %s)",
            fs, serving, info.GUIDPath);
    }
    return out;
}

driveContext currentContext(sys::Volumes& v) {
    driveContext ctx;
    auto sd = sys::host().getenv("SystemDrive");
    ctx.system_drive = sd && !sd->empty() ? upper(sd->substr(0, 1)) : "C";
    ctx.protected_system_drive = envLetter("SystemDrive");
    ctx.windows_drive = envLetter("SystemRoot");
    std::vector<ownPath> own;
    {
        std::lock_guard lk(ownMu);
        own = g_own;
    }
    for (const auto& o : own) {
        auto root = v.volume_path_name(o.path);
        if (!root) continue;
        auto name = v.volume_name_for_mount_point(*root);
        if (!name) continue;
        std::string l = lower(*name);
        bool seen = std::any_of(ctx.own_volumes.begin(), ctx.own_volumes.end(),
                                [&](const auto& p) { return p.first == l; });
        if (!seen) ctx.own_volumes.emplace_back(l, o.label);
    }
    return ctx;
}

namespace {

bool systemOrWindowsDrive(const std::string& letter, const driveContext& ctx) {
    return (!ctx.protected_system_drive.empty() && letter == ctx.protected_system_drive) ||
           (!ctx.windows_drive.empty() && letter == ctx.windows_drive);
}

}  // namespace

void protect(driveRecord& r, const driveContext& ctx) {
    if (!r.in_drive_list || r.contents_read || !systemOrWindowsDrive(r.drive, ctx)) return;
    r.contents_read = true;
    r.note = "a rule would have made it list-only (" + r.reason + "), but it is the system or Windows drive: read";
    r.reason.clear();
    QN_LOG("WARNING drive %s: %s (%s)", r.drive, r.note, kReport);
}

std::string dataDriveReason(const driveRecord& r, const driveDevice& dev, const VolumeInfo& info,
                            const driveContext& ctx) {
    if (!r.contents_read) return "not read (" + r.reason + ")";
    if (upper(r.drive) == upper(ctx.system_drive)) return "the system drive (WindowsNTFSMetadataFiles reads it)";
    if (r.type != "fixed") return "not a fixed disk (" + r.type + ")";
    if (dev.subst) return "a subst drive (a folder of " + dev.device.substr(4, 2) + ")";
    if (lower(info.FileSystem) != "ntfs") return "not NTFS (" + info.FileSystem + ")";
    if (info.BusAsked && (info.BusType == 4 || info.BusType == 7 || info.BusType == 12 || info.BusType == 13)) {
        return "on a removable bus (" + busName(info.BusType) +
               "): a removable disk that reports itself as fixed, such as the responder's own";
    }
    const std::string guid = lower(info.GUIDPath);
    for (const auto& [volume, label] : ctx.own_volumes) {
        if (!guid.empty() && guid == volume) return "holds " + label + " (the responder's own disk is not evidence of this host)";
    }
    return "";
}

driveRecord driveRecordOf(const std::string& letter, std::uint32_t code, const std::string& /*verdict_reason*/,
                          const driveDevice& dev, const VolumeInfo& info, const driveContext& ctx) {
    driveRecord r;
    r.drive = letter;
    r.type = driveTypeName(code);
    auto leftOut = [&](std::string reason) {
        r.in_drive_list = false;
        r.contents_read = false;
        r.reason = std::move(reason);
        r.not_ntfs_data_drive = "not in the drive list (" + r.reason + ")";
        return r;
    };
    switch (code) {
        case kDriveNoRootDir:
            return leftOut(
                "no root directory (DRIVE_NO_ROOT_DIR): nothing mounted, or a disconnected network drive that reading "
                "could reconnect (issue #102)");
        case kDriveRemote: return leftOut("network drive (DRIVE_REMOTE): shares are not read (issue #102)");
        case kDriveNotLocal:
            return leftOut(
                "not a device known to be local (its DOS device names none of the local kinds, or could not be told; "
                "GetDriveTypeW is not asked, it may ask a server): not read (issue #138)");
        case kDriveUndecided:
            r.in_drive_list = true;
            r.contents_read = true;
            r.note = std::string(kUndecidedVerdict) +
                     " (GetDriveTypeW and the volume queries may ask a server); each open is judged by the device it "
                     "resolves to (issue #138)";
            r.not_ntfs_data_drive = "its device is not known";
            return r;
        default: break;
    }
    r.in_drive_list = true;
    r.contents_read = true;
    r.device = info.Device;
    r.file_system = info.FileSystem;
    r.volume_label = info.Label;
    r.volume_guid_path = info.GUIDPath;
    r.volume_error = info.Error;
    if (info.BusAsked) r.bus_type = busName(info.BusType);
    if (info.VirtualDiskAsked) {
        r.virtual_disk_backing = info.VirtualDiskBacking;
        r.virtual_disk_flags = format("0x%x", info.VirtualDiskFlags);
    }
    if (backingOnShare(info.VirtualDiskFlags, info.VirtualDiskBacking) && !systemOrWindowsDrive(letter, ctx)) {
        leftOut("virtual disk whose backing file is on a share (" + info.VirtualDiskBacking +
                "): shares are not read (issue #102)");
        return r;
    }
    auto lo = virtualDriveReason(info);
    if (!lo.reason.empty()) {
        r.contents_read = false;
        r.reason = lo.reason;
    } else {
        r.note = lo.note;
    }
    protect(r, ctx);
    std::string why = dataDriveReason(r, dev, info, ctx);
    r.ntfs_data_drive = why.empty();
    r.not_ntfs_data_drive = why;
    return r;
}

// ---- 5. the whole inventory --------------------------------------------------------------------------------------

namespace {

std::string noDriveReadReason(const driveListRecord& list, const std::vector<driveRecord>& records) {
    bool some_read = false, some_listed = false;
    for (const auto& r : records) {
        some_read = some_read || r.contents_read;
        some_listed = some_listed || r.in_drive_list;
    }
    if (some_read) return "";
    if (!list.letters.empty()) {
        if (some_listed) return "every drive of the drive list (" + join(list.letters, " ") + ") is list-only";
        return "every drive listed (" + join(list.letters, " ") + ") was left out of the drive list";
    }
    return "no drive could be listed (" + join(list.errors, "; ") + ")";
}

std::vector<userModeVolume> findUserModeVolumes(const DeviceListing& listing, const std::vector<driveRecord>& records) {
    std::vector<userModeVolume> out;
    for (const auto& device : listing.devices) {
        userModeVolume u;
        u.device = device;
        for (const auto& r : records) {
            if (r.in_drive_list && !r.device.empty() && lower(r.device) == lower(device)) u.drive = r.drive;
        }
        u.note = u.drive.empty()
                     ? "served by a program (WinFsp or Dokan) and on no drive of the drive list: mounted on a folder, or "
                       "on a drive letter of another logon session; its files are listed only (issue #114)"
                     : "the volume of drive " + u.drive + ":";
        QN_LOG("volume %s: %s (%s)", u.device, u.note, kReport);
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace

std::pair<std::vector<std::string>, std::vector<std::string>> windowsDrives(sys::Volumes& v) {
    // 1. The drive list.
    driveListRecord list = buildDriveList(v);
    useDriveList(list);
    {
        std::lock_guard lk(driveListMu);
        g_drive_list = list;
    }
    // 2. The mount-manager volumes, asked in the background meanwhile.
    auto mountManagerVolumes = startMountManagerVolumes(v);
    driveContext ctx = currentContext(v);

    // 3. Types, then volume facts in parallel, then records, in drive-list order.
    const std::size_t n = list.letters.size();
    std::vector<driveDevice> devices(n);
    std::vector<driveTypeResult> types(n);
    for (std::size_t i = 0; i < n; ++i) {
        devices[i] = resolveDevice(v, list.letters[i]);
        types[i] = driveTypeFor(v, list.letters[i], devices[i]);
    }
    std::vector<VolumeInfo> infos(n);
    {
        std::vector<std::thread> tasks;
        for (std::size_t i = 0; i < n; ++i) {
            auto c = types[i].code;
            if (c == kDriveNoRootDir || c == kDriveRemote || c == kDriveNotLocal || c == kDriveUndecided) continue;
            tasks.emplace_back([&, i] { infos[i] = driveVolume(v, list.letters[i], devices[i]); });
        }
        for (auto& t : tasks) t.join();
    }
    std::vector<driveRecord> records;
    std::vector<std::pair<std::string, std::string>> list_only;
    std::vector<std::string> in_list, read;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& letter = list.letters[i];
        driveRecord r = driveRecordOf(letter, types[i].code, types[i].reason, devices[i], infos[i], ctx);
        if (!r.in_drive_list) {
            QN_LOG("drive %s: not read, %s: left out of the drive list and of the paths of every definition (%s)", letter,
                   r.reason, kReport);
        } else if (!r.contents_read) {
            QN_LOG("drive %s: listed only, %s (%s)", letter, r.reason, kReport);
            list_only.emplace_back(letter, r.reason);
        } else if (!r.note.empty()) {
            QN_LOG("drive %s: read, %s (%s)", letter, r.note, kReport);
        }
        if (r.in_drive_list) in_list.push_back(letter);
        if (r.contents_read) read.push_back(letter);
        records.push_back(std::move(r));
    }
    {
        std::lock_guard lk(drivesMu);
        g_drives.made = true;
        g_drives.records = records;
        g_drives.list_only_drives = list_only;
    }

    // 5. No drive read.
    std::string no_read = noDriveReadReason(list, records);
    if (!no_read.empty()) {
        QN_LOG("ERROR no drive's files are read: %s; no file of a drive is collected and the collection ends with an "
               "error (%s, summary/incomplete.json)",
               no_read, kReport);
    }
    {
        std::lock_guard lk(driveListMu);
        g_no_drive_read = no_read;
    }

    // 6. Volumes served by a program (WinFsp, Dokan).
    auto listing = deviceObjects(v);
    if (!listing.error.empty()) {
        QN_LOG("the WinFsp / Dokan volumes could not be listed (%v): a folder mount of one is found only through a link "
               "to it (%s)",
               listing.error, kReport);
    }
    auto user_mode = findUserModeVolumes(listing, records);
    {
        std::lock_guard lk(drivesMu);
        g_drives.user_mode = std::move(user_mode);
        g_drives.user_mode_error = listing.error;
    }

    // 7 and 8. Mount-manager volumes: list-only ones, and those no drive letter reaches.
    auto volumes = mountManagerVolumes();
    std::set<std::string> lettered;
    for (const auto& info : infos) {
        if (auto g = volumeGUIDName(info.GUIDPath); !g.empty()) lettered.insert(g);
    }
    std::map<std::string, std::string> list_only_volumes;
    std::vector<unletteredVolume> unlettered;
    for (const auto& info : volumes) {
        std::string guid = volumeGUIDName(info.GUIDPath);
        if (!guid.empty()) {
            auto lo = virtualDriveReason(info);
            if (!lo.reason.empty()) {
                list_only_volumes[guid] = lo.reason;
                QN_LOG("volume %s: listed only, %s (folder mounts of it are not read)", info.GUIDPath, lo.reason);
            }
        }
        if (guid.empty() || !lettered.contains(guid)) {
            unlettered.push_back({info.GUIDPath, info.FileSystem, info.Label});
        }
    }
    {
        std::lock_guard lk(drivesMu);
        g_drives.list_only_volumes = std::move(list_only_volumes);
        g_drives.unlettered = std::move(unlettered);
    }
    return {in_list, read};
}

// ---- queries ---------------------------------------------------------------------------------------------------------

void addDriveList(json::Map& report) {
    std::lock_guard lk(driveListMu);
    if (g_drive_list) report.set("drive_list", *g_drive_list);
    if (!g_no_drive_read.empty()) report.set("no_drive_read", g_no_drive_read);
}

std::optional<std::string> DrivesReport() {
    json::Map report;
    {
        std::lock_guard lk(drivesMu);
        if (!g_drives.made) return std::nullopt;
        report.set("drives", json::array(g_drives.records));
        if (g_drives.user_mode) report.set("user_mode_volumes", json::array(*g_drives.user_mode));
        if (!g_drives.user_mode_error.empty()) report.set("user_mode_volumes_error", g_drives.user_mode_error);
        if (!g_drives.unlettered.empty()) report.set("volumes_without_drive_letter", json::array(g_drives.unlettered));
    }
    addDriveList(report);
    return json::indented(report);
}

std::pair<std::vector<std::string>, bool> readDriveLetters() {
    std::lock_guard lk(drivesMu);
    std::vector<std::string> read;
    for (const auto& r : g_drives.records) {
        if (r.contents_read) read.push_back(r.drive);
    }
    return {read, g_drives.made};
}

std::string readDrivesEnv() {
    auto [read, made] = readDriveLetters();
    if (!made) return "QN_READ_DRIVES=";
    if (read.empty()) return "QN_READ_DRIVES=-";
    for (auto& l : read) l += ":";
    return "QN_READ_DRIVES=" + join(read, ";");
}

std::string listOnlyDrivesEnv() {
    std::lock_guard lk(drivesMu);
    std::vector<std::string> letters;
    for (const auto& [letter, reason] : g_drives.list_only_drives) letters.push_back(letter + ":");
    return "QN_LIST_ONLY_DRIVES=" + join(letters, ";");
}

std::string listOnlyVolumesEnv() {
    std::lock_guard lk(drivesMu);
    std::vector<std::string> names;
    for (const auto& [name, reason] : g_drives.list_only_volumes) names.push_back("Volume" + name.substr(6));
    return "QN_LIST_ONLY_VOLUMES=" + join(names, ";");
}

std::vector<std::string> ntfsDataDrives() {
    std::lock_guard lk(drivesMu);
    std::vector<std::string> out;
    for (const auto& r : g_drives.records) {
        if (r.ntfs_data_drive) out.push_back(r.drive);
    }
    return out;
}

std::vector<driveRecord> drivesState() {
    std::lock_guard lk(drivesMu);
    return g_drives.records;
}

std::optional<listOnlyHit> listOnlyDriveOf(const std::string& view_path) {
    std::string p = view_path;
    while (p.starts_with('/')) p.erase(0, 1);
    if (p.empty() || !((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return std::nullopt;
    if (p.size() > 1 && p[1] != '/') return std::nullopt;
    std::string letter = upper(p.substr(0, 1));
    std::lock_guard lk(drivesMu);
    for (const auto& [l, reason] : g_drives.list_only_drives) {
        if (l == letter) return listOnlyHit{letter, "on " + letter + ":, " + reason};
    }
    return std::nullopt;
}

std::optional<listOnlyHit> listOnlyVolumeOf(const std::string& path) {
    std::string rest = path;
    if (rest.starts_with("\\\\?\\") || rest.starts_with("\\??\\")) rest = rest.substr(4);
    std::string guid = volumeGUIDName(rest);
    if (guid.empty()) return std::nullopt;
    std::lock_guard lk(drivesMu);
    auto it = g_drives.list_only_volumes.find(guid);
    if (it == g_drives.list_only_volumes.end()) return std::nullopt;
    return listOnlyHit{guid, "on " + rest.substr(0, guid.size()) + ", " + it->second};
}

std::string NoDriveRead() {
    std::lock_guard lk(driveListMu);
    return g_no_drive_read;
}

void SetOwnPaths(const std::string& output_dir, const std::string& executable, const std::string& temp_dir) {
    std::lock_guard lk(ownMu);
    g_own.clear();
    if (!output_dir.empty()) g_own.push_back({output_dir, "the collection's output directory"});
    if (!executable.empty()) g_own.push_back({executable, "the collector's executable"});
    if (!temp_dir.empty()) g_own.push_back({temp_dir, "the collector's temporary directory"});
}

std::string ownOutputDir() {
    std::lock_guard lk(ownMu);
    for (const auto& o : g_own) {
        if (o.label == "the collection's output directory") return o.path;
    }
    return "";
}

bool markPathEntryLogged(const std::string& entry) {
    std::lock_guard lk(drivesMu);
    return g_drives.path_logged.insert(entry).second;
}

void resetDrives() {
    {
        std::lock_guard lk(drivesMu);
        g_drives = drivesStateT{};
    }
    std::lock_guard lk(driveListMu);
    g_drive_list.reset();
    g_no_drive_read.clear();
}

}  // namespace qn::drives
