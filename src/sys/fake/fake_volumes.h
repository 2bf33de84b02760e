#pragma once
// In-memory volume layer for tests: every answer is scripted by the test. Install with
// ScopedVolumes. Names are compared ignoring case, as Windows does. The answers are safe
// to ask from many threads; set the script up before the code under test runs.
//
// Hanging queries: hang() makes volume_information / bus_type / storage_dependency of one
// root or device block until release() (or release_all()); blocked calls then return
// their scripted answers. The destructor releases everything and waits until no call is
// inside the fake any more, so no thread stays blocked after a test.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sys/volumes.h"

namespace qn::sys::fake {

// A Win32 error as the real layer makes it: the system's text and the code.
Error win32_error(std::uint32_t code);

// Less-than ignoring ASCII case, for the name maps.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const;
};

class FakeVolumes : public Volumes {
public:
    FakeVolumes() = default;
    ~FakeVolumes() override;
    FakeVolumes(const FakeVolumes&) = delete;
    FakeVolumes& operator=(const FakeVolumes&) = delete;

    // ---- the script --------------------------------------------------------------
    // GetLogicalDriveStringsW: the strings as the system lists them (duplicates and odd
    // names are passed through; an empty string ends the list as the system's NUL would,
    // and an empty script makes the call answer 0 with no error code). A set error makes the call answer 0 with it. `growth`
    // characters are added to the needed size at each call (a list that keeps growing,
    // so that the buffer can stay too small).
    std::vector<std::string> drive_strings = {"C:\\"};
    std::optional<Error> drive_strings_error;
    std::uint32_t drive_strings_growth = 0;
    // GetLogicalDrives (bit 0 is A); a set error makes it answer 0.
    std::uint32_t drive_mask = 0x4;
    std::optional<Error> drive_mask_error;
    // QueryDosDeviceW by name ("C:", "Volume{...}"): the device, or an error. Not listed:
    // ERROR_FILE_NOT_FOUND. A device longer than the buffer: ERROR_INSUFFICIENT_BUFFER.
    std::map<std::string, Result<std::string>, NoCase> dos_devices;
    // GetDriveTypeW by root ("C:\\"); not listed: 1 (no root directory).
    std::map<std::string, std::uint32_t, NoCase> drive_types;
    // GetVolumeNameForVolumeMountPointW by root; not listed: ERROR_INVALID_PARAMETER.
    std::map<std::string, Result<std::string>, NoCase> volume_guids;
    // GetVolumePathNameW by path; not listed: the drive root of a "X:..." path, else
    // ERROR_INVALID_NAME.
    std::map<std::string, Result<std::string>, NoCase> volume_paths;
    // GetVolumeInformationW by root; not listed: ERROR_PATH_NOT_FOUND.
    std::map<std::string, Result<VolumeInformation>, NoCase> volume_infos;
    // IOCTL_STORAGE_QUERY_PROPERTY and GetStorageDependencyInformation by device ("\\\\.\\C:"
    // or a GUID path without its "\\"); not listed: ERROR_INVALID_FUNCTION.
    std::map<std::string, Result<std::uint32_t>, NoCase> bus_types;
    std::map<std::string, Result<RawAnswer>, NoCase> storage_dependencies;
    // FindFirstVolumeW / FindNextVolumeW: the names, or the error of FindFirstVolumeW.
    std::vector<std::string> guid_paths;
    std::optional<Error> guid_paths_error;
    // EnumDeviceDrivers / GetDeviceDriverBaseNameW.
    std::vector<std::string> driver_names;
    // NtOpenDirectoryObject's status, and the pages NtQueryDirectoryObject answers in turn
    // (restart goes back to the first); past the last: STATUS_NO_MORE_ENTRIES.
    std::uint32_t device_directory_open_status = 0;
    std::vector<ObjectPage> device_directory_pages;
    // The no-follow directory open: failures by path; other paths open.
    std::map<std::string, Error, NoCase> no_follow_failures;

    // ---- hanging ------------------------------------------------------------------
    enum class Query { volume_information, bus_type, storage_dependency };
    void hang(Query q, const std::string& key);
    void release(Query q, const std::string& key);
    void release_all();
    // Calls blocked in (q, key) right now.
    std::size_t blocked(Query q, const std::string& key) const;

    // ---- what was asked ---------------------------------------------------------
    // One line per call: the method's name, a blank and its argument
    // ("volume_information C:\\", "logical_drive_strings 105", "error_popups_off").
    std::vector<std::string> calls() const;
    std::size_t count(const std::string& call) const;  // lines equal to `call`

    // ---- answers built like the system's -----------------------------------------
    // One entry of a STORAGE_DEPENDENCY_INFO answer, version 2.
    struct Dependency {
        std::uint32_t flags = 0;           // DependencyTypeFlags
        std::uint32_t provider_flags = 0;  // ProviderSpecificFlags
        std::uint32_t device_id = 0;       // VirtualStorageType.DeviceId (3: VHD, 2: ISO, ...)
        std::uint32_t ancestor_level = 1;
        std::string dependency_device;     // "\\\\.\\PhysicalDrive2"
        std::string host_volume;           // "\\\\?\\Volume{...}\\" or "\\\\?\\UNC\\srv\\share\\"
        std::string dependent_volume;      // "\\\\?\\Volume{...}\\"
        std::string relative_path;         // "disks\\v.vhdx"
    };
    // The answer buffer as GetStorageDependencyInformation leaves it: version 2, the
    // number of entries, the entries (48 bytes each with 4-byte pointers: flags at 8, host
    // volume name at 44, relative path at 52 for the first; 64 bytes with 8-byte pointers:
    // host volume at 48, relative path at 64), then the strings (UTF-16, NUL-terminated)
    // their pointers address as `base` + offset. Zero-padded to `size` bytes when smaller.
    static RawAnswer storage_dependency_answer(const std::vector<Dependency>& entries, std::uint64_t base,
                                               std::uint32_t pointer_size, std::size_t size = 4096);
    // One page of NtQueryDirectoryObject: OBJECT_DIRECTORY_INFORMATION entries (name, type
    // name) ending with an all-zero entry, then the strings (UTF-16, NUL-terminated),
    // addressed as `base` + offset. Layout as documented at Volumes::ObjectPage.
    static RawAnswer object_directory_page(const std::vector<std::pair<std::string, std::string>>& entries,
                                           std::uint64_t base, std::uint32_t pointer_size = 8);

    // ---- the interface --------------------------------------------------------------
    Result<DriveStrings> logical_drive_strings(std::uint32_t buffer_chars) override;
    Result<std::uint32_t> logical_drives() override;
    Result<std::string> query_dos_device(const std::string& name, std::uint32_t buffer_chars) override;
    std::uint32_t drive_type(const std::string& root) override;
    Result<std::string> volume_name_for_mount_point(const std::string& root) override;
    Result<std::string> volume_path_name(const std::string& path) override;
    Result<VolumeInformation> volume_information(const std::string& root) override;
    Result<std::uint32_t> bus_type(const std::string& device) override;
    Result<RawAnswer> storage_dependency(const std::string& device) override;
    Result<std::vector<std::string>> volume_guid_paths(std::size_t max) override;
    std::vector<std::string> device_driver_base_names(std::size_t max) override;
    std::uint32_t open_device_directory() override;
    ObjectPage query_device_directory(bool restart) override;
    void close_device_directory() override;
    void error_popups_off() override;
    Status open_directory_no_follow(const std::string& path) override;

    bool device_directory_open = false;  // between a successful open and the close
    bool popups_off = false;

private:
    using GateKey = std::pair<Query, std::string>;
    void record(std::string call);
    template <class T, class M>
    Result<T> gated(Query q, const char* call, const std::string& key, const M& map, std::uint32_t missing_code);

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::set<GateKey> hung_;
    std::map<GateKey, std::size_t> blocked_;
    std::size_t inside_ = 0;  // calls between entry and return
    std::uint32_t drive_strings_calls_ = 0;
    std::size_t next_page_ = 0;
    std::vector<std::string> calls_;
};

struct ScopedVolumes {
    explicit ScopedVolumes(Volumes* v) { set_volumes(v); }
    ~ScopedVolumes() { set_volumes(nullptr); }
    ScopedVolumes(const ScopedVolumes&) = delete;
    ScopedVolumes& operator=(const ScopedVolumes&) = delete;
};

}  // namespace qn::sys::fake
