#pragma once
// The drive and volume inventory: which drive letters exist, which belong to the drive list
// (the letters patterns are expanded over), which of those are read and which only listed,
// the NTFS data drives, the volumes without a letter, and the drives report. Made once per
// collector; read afterwards by many parts of the collection from several threads.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "drives/asker.h"
#include "drives/names.h"

namespace qn::sys {
class Volumes;
}

namespace qn::drives {

// Drive type codes: GetDriveTypeW's, and two verdicts made from the DOS device alone.
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveNotLocal = 0x10000;
inline constexpr std::uint32_t kDriveUndecided = 0x10001;

std::string driveTypeName(std::uint32_t code);
// The storage bus name of a bus type number.
std::string busName(std::uint32_t bus);

struct driveRecord {
    std::string drive;
    std::string type;
    bool in_drive_list = false;
    bool contents_read = false;
    std::string device;
    std::string file_system;
    std::string volume_label;
    std::string volume_guid_path;
    std::string volume_error;
    std::string bus_type;
    std::string virtual_disk_backing;
    std::string virtual_disk_flags;
    std::string reason;
    std::string note;
    bool ntfs_data_drive = false;
    std::string not_ntfs_data_drive;

    json::Object to_json() const;
};

struct driveListRecord {
    std::string source;
    std::vector<std::string> errors;
    std::vector<std::string> letters;  // held, not written

    json::Object to_json() const;
};

struct unletteredVolume {
    std::string volume_guid_path;
    std::string file_system;
    std::string volume_label;

    json::Object to_json() const;
};

struct userModeVolume {
    std::string device;
    std::string drive;
    std::string note;

    json::Object to_json() const;
};

// ---- the steps, exposed for tests ---------------------------------------------------------------

// The drive list: GetLogicalDriveStringsW, GetLogicalDrives as the fallback.
driveListRecord buildDriveList(sys::Volumes& v);

// A drive's DOS device and where a subst chain of it ends.
struct driveDevice {
    std::string device;       // QueryDosDeviceW of the letter; empty when it could not be read
    bool subst = false;       // "\??\X:..."
    bool base_known = false;  // the chain ended at a device within its steps
    std::string base;         // the serving device (the device itself when no subst)
    std::string last_letter;  // the letter whose type and volume are asked
};
driveDevice resolveDevice(sys::Volumes& v, const std::string& letter);

struct driveVerdict {
    bool has = false;  // a verdict was made from the devices
    std::uint32_t code = 0;
    std::string reason;
};
driveVerdict deviceVerdict(const driveDevice& d);

// The drive's type code and the verdict's reason (empty when GetDriveTypeW answered).
struct driveTypeResult {
    std::uint32_t code = 0;
    std::string reason;
};
driveTypeResult driveTypeFor(sys::Volumes& v, const std::string& letter, const driveDevice& d);

// Volume facts of one drive, through the process-wide asker.
VolumeInfo driveVolume(sys::Volumes& v, const std::string& letter, const driveDevice& d);

// List-only test: a reason makes the drive listed only; a note only remarks.
struct listOnlyVerdict {
    std::string reason;
    std::string note;
};
listOnlyVerdict virtualDriveReason(const VolumeInfo& info);

// Facts a record is judged by besides its volume.
struct driveContext {
    std::string system_drive;   // SystemDrive's letter ("C" when unset)
    std::string windows_drive;  // SystemRoot's letter, when it names one
    std::string protected_system_drive;  // SystemDrive's letter, when it names one
    std::vector<std::pair<std::string, std::string>> own_volumes;  // lower-case volume path, label
};
driveContext currentContext(sys::Volumes& v);

driveRecord driveRecordOf(const std::string& letter, std::uint32_t code, const std::string& verdict_reason,
                          const driveDevice& dev, const VolumeInfo& info, const driveContext& ctx);
// Makes a system or Windows drive read that a rule made list-only.
void protect(driveRecord& r, const driveContext& ctx);
// Why the drive is no NTFS data drive; empty when it is one.
std::string dataDriveReason(const driveRecord& r, const driveDevice& dev, const VolumeInfo& info,
                            const driveContext& ctx);

// ---- the inventory and its queries ---------------------------------------------------------------

// Takes the inventory: (drive-list letters, read letters). The form without an argument
// asks the process-wide volume layer.
std::pair<std::vector<std::string>, std::vector<std::string>> windowsDrives(sys::Volumes& v);
std::pair<std::vector<std::string>, std::vector<std::string>> windowsDrives();

// summary/drives.json, two-space indented; nothing before an inventory was made.
std::optional<std::string> DrivesReport();
// Puts "drive_list" and "no_drive_read" into a report.
void addDriveList(json::Map& report);

std::pair<std::vector<std::string>, bool> readDriveLetters();
std::string readDrivesEnv();       // "QN_READ_DRIVES=C:;D:"
std::string listOnlyDrivesEnv();   // "QN_LIST_ONLY_DRIVES=..."
std::string listOnlyVolumesEnv();  // "QN_LIST_ONLY_VOLUMES=Volume{...};..."
std::vector<std::string> ntfsDataDrives();
std::vector<driveRecord> drivesState();

struct listOnlyHit {
    std::string name;  // the drive letter, or the lower-case volume name
    std::string reason;
};
// A view path ("C/x", "/C") on a list-only drive.
std::optional<listOnlyHit> listOnlyDriveOf(const std::string& view_path);
// A path naming a list-only volume GUID ("\\?\Volume{...}\x").
std::optional<listOnlyHit> listOnlyVolumeOf(const std::string& path);

// Why no drive's files are read; empty when some drive is read.
std::string NoDriveRead();

void SetOwnPaths(const std::string& output_dir, const std::string& executable, const std::string& temp_dir);
std::string ownOutputDir();

// The PATH entries already logged as left out of child commands (true the first time).
bool markPathEntryLogged(const std::string& entry);

// Clears the inventory state (a new collector takes its own).
void resetDrives();

}  // namespace qn::drives
