#pragma once
// The questions the drive inventory and the volume asker put to the system about drive
// letters and volumes. Every call is a plain question: the rules that judge the answers
// are portable (src/drives/), so tests drive them with a fake of this interface.
// Failures carry the system's error text and its Win32 code (Error::win32()). The text is
// the system's message alone ("Access is denied."), or a plain description when the system
// gave no code: callers put their own context in front of it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qn::sys {

class Volumes {
public:
    virtual ~Volumes() = default;

    // GetLogicalDriveStringsW with a buffer of `buffer_chars` characters. `returned` is
    // the function's result (the characters needed, when larger than the buffer); the
    // strings are filled only when the answer fitted. A zero result is an error (the
    // system's, or "it returned 0 and set no error code").
    struct DriveStrings {
        std::uint32_t returned = 0;
        std::vector<std::string> strings;  // "C:\\", ... as the system gave them (UTF-8)
    };
    virtual Result<DriveStrings> logical_drive_strings(std::uint32_t buffer_chars) = 0;
    // GetLogicalDrives: bit 0 is A. Zero is an error as above.
    virtual Result<std::uint32_t> logical_drives() = 0;

    // QueryDosDeviceW of `name` ("C:", or "Volume{...}") with a buffer of `buffer_chars`
    // characters: the first string of the answer. ERROR_INSUFFICIENT_BUFFER (122) says the
    // buffer was too small.
    virtual Result<std::string> query_dos_device(const std::string& name, std::uint32_t buffer_chars) = 0;
    // GetDriveTypeW of a root ("C:\\").
    virtual std::uint32_t drive_type(const std::string& root) = 0;
    // GetVolumeNameForVolumeMountPointW of a root ("C:\\") with a 64-character buffer:
    // "\\\\?\\Volume{...}\\".
    virtual Result<std::string> volume_name_for_mount_point(const std::string& root) = 0;
    // GetVolumePathNameW of a path: the root of the volume it lies on.
    virtual Result<std::string> volume_path_name(const std::string& path) = 0;
    // GetVolumeInformationW of a root (letter root or volume GUID path with its "\\"), with
    // 261-character buffers. May block for a long time (a volume served by a program).
    struct VolumeInformation {
        std::string file_system;
        std::string label;
    };
    virtual Result<VolumeInformation> volume_information(const std::string& root) = 0;
    // The storage bus type of the disk behind `device` ("\\\\.\\C:" or a GUID path without
    // its trailing "\\"): IOCTL_STORAGE_QUERY_PROPERTY on a handle opened with no access.
    // An answer of 31 bytes or fewer is an error. May block.
    virtual Result<std::uint32_t> bus_type(const std::string& device) = 0;
    // GetStorageDependencyInformation (host volumes, version 2, 4,096 bytes) of `device`:
    // the answer's bytes and the address the buffer had, so that the pointers inside it can
    // be checked against it. Opened with no access, then with read access. `bytes` is the
    // whole buffer as the call left it. The pointers inside have the program's own size:
    // the product (32-bit) has the host volume name at byte 44 and the relative path at 52;
    // a 64-bit build at 48 and 64. Wine's function is a stub that answers version 2 with no
    // entries. Without the function (before Windows 7) the error is ERROR_PROC_NOT_FOUND. May block.
    struct RawAnswer {
        std::vector<std::uint8_t> bytes;
        std::uint64_t base = 0;
        std::uint32_t pointer_size = sizeof(void*);  // of the addresses inside `bytes`
    };
    virtual Result<RawAnswer> storage_dependency(const std::string& device) = 0;

    // FindFirstVolumeW / FindNextVolumeW (64-character buffer): at most `max` volume GUID
    // paths ("\\\\?\\Volume{...}\\"). A failure of FindNextVolumeW other than the end of
    // the list ends it there; only a failing FindFirstVolumeW is an error.
    virtual Result<std::vector<std::string>> volume_guid_paths(std::size_t max) = 0;
    // EnumDeviceDrivers (at most `max` addresses) and GetDeviceDriverBaseNameW (260
    // characters) of each; every failure just leaves names out (Wine lists none).
    virtual std::vector<std::string> device_driver_base_names(std::size_t max) = 0;

    // The object directory "\\Device": NtOpenDirectoryObject's status, then one page of
    // NtQueryDirectoryObject (65,536 bytes; `restart` on the first page only) with its
    // status and its raw bytes. Entries hold two UNICODE_STRINGs (name, type name) whose
    // buffers are addresses: `base` is the buffer's address. An entry is
    // OBJECT_DIRECTORY_INFORMATION: with 8-byte pointers 32 bytes (Length u16 at 0,
    // MaximumLength u16 at 2, Buffer at 8; the type name likewise from 16); with 4-byte
    // pointers 16 bytes (Buffer at 4, type name from 8). `bytes` is the whole buffer; the
    // list ends at an entry whose name is empty. Without the ntdll functions the open
    // answers STATUS_ENTRYPOINT_NOT_FOUND (0xC0000139); a query without an open directory
    // answers STATUS_INVALID_HANDLE (0xC0000008). One listing at a time.
    virtual std::uint32_t open_device_directory() = 0;
    struct ObjectPage {
        std::uint32_t status = 0;
        RawAnswer answer;
    };
    virtual ObjectPage query_device_directory(bool restart) = 0;
    virtual void close_device_directory() = 0;

    // SetErrorMode(previous | 0x8001): no pop-ups for missing media or failing drives. Only
    // the first call of the process does it.
    virtual void error_popups_off() = 0;
    // Opens `path` as a directory with read-attributes access, all sharing, backup intent,
    // never through a symbolic link, junction or mount point (on the way or at the end; a
    // reparse point without the name-surrogate bit is walked through), and closes it again.
    // A link on the way is the error "a symbolic link or junction is on the way: not
    // followed by the open (issue #122)" with NTSTATUS 0xC000050B; a file that is no
    // directory is ERROR_DIRECTORY (267).
    virtual Status open_directory_no_follow(const std::string& path) = 0;
};

// The process-wide volume layer; tests install a fake with set_volumes.
Volumes& volumes();
void set_volumes(Volumes* v);  // nullptr restores the real one

}  // namespace qn::sys
