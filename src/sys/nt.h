#pragma once
// The native calls the checked source view is built on: NtCreateFile relative to a
// directory handle, the attribute and tag of an open handle, one directory query, the
// reparse data, final paths and reads. Each call is a plain question to ntdll/kernel32;
// every rule that judges the answers (the no-follow walk, link targets, refusals) is
// portable code in src/fs/, so tests drive it with the fake of this interface.
//
// Names are UTF-8 here and UTF-16 at the system. Handles are opaque numbers; 0 is none.
// Under WOW64 the Windows implementation serves every call on one thread that has
// turned file-system redirection off; when that thread cannot be made, every call that
// touches a path answers kStatusNoNativeThread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qn::sys {

using NtHandle = std::uint64_t;

// NTSTATUS values the walk decides on.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusNoMoreFiles = 0x80000006;
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr std::uint32_t kStatusObjectNameInvalid = 0xC0000033;
inline constexpr std::uint32_t kStatusObjectNameNotFound = 0xC0000034;
inline constexpr std::uint32_t kStatusObjectPathNotFound = 0xC000003A;
inline constexpr std::uint32_t kStatusSharingViolation = 0xC0000043;
inline constexpr std::uint32_t kStatusNotADirectory = 0xC0000103;
inline constexpr std::uint32_t kStatusFileIsADirectory = 0xC00000BA;
inline constexpr std::uint32_t kStatusNoSuchFile = 0xC000000F;
inline constexpr std::uint32_t kStatusReparsePointEncountered = 0xC000050B;
// Our own: the WOW64 native thread is missing, so nothing may be opened.
inline constexpr std::uint32_t kStatusNoNativeThread = 0xE0000122;

// Access, share and option bits used by the callers.
inline constexpr std::uint32_t kFileListDirectory = 0x1;  // also FILE_READ_DATA
inline constexpr std::uint32_t kFileTraverse = 0x20;
inline constexpr std::uint32_t kFileReadAttributes = 0x80;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kSynchronize = 0x100000;
inline constexpr std::uint32_t kShareAll = 7;
inline constexpr std::uint32_t kOptDirectory = 0x1;
inline constexpr std::uint32_t kOptSequentialOnly = 0x4;
inline constexpr std::uint32_t kOptSynchronousNonAlert = 0x20;
inline constexpr std::uint32_t kOptNonDirectory = 0x40;
inline constexpr std::uint32_t kOptBackupIntent = 0x4000;
inline constexpr std::uint32_t kOptOpenReparsePoint = 0x200000;
inline constexpr std::uint32_t kOptOpenNoRecall = 0x400000;
inline constexpr std::uint32_t kObjCaseInsensitive = 0x40;
inline constexpr std::uint32_t kObjDontReparse = 0x1000;

// File attributes and reparse tags.
inline constexpr std::uint32_t kAttrReadOnly = 0x1;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kAttrRecallOnDataAccess = 0x400000;
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kTagNameSurrogateBit = 0x20000000;

// GetFileInformationByHandle.
struct NtFileInfo {
    std::uint32_t attributes = 0;
    std::int64_t created = 0, accessed = 0, modified = 0;  // FILETIME values
    std::int64_t size = 0;
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::uint32_t links = 0;
};

class Nt {
public:
    virtual ~Nt() = default;

    // What the system offers (looked up at run time).
    virtual bool has_create_file() = 0;       // ntdll NtCreateFile
    virtual bool has_query_directory() = 0;   // ntdll NtQueryDirectoryFile
    virtual bool has_final_path() = 0;        // kernel32 GetFinalPathNameByHandleW
    // RtlGetVersion's build number; 0 when unknown.
    virtual std::uint32_t windows_build() = 0;
    // Whether OBJ_DONT_REPARSE is honoured (builds above 16298; Wine accepts the flag and
    // ignores it, so its implementation says no).
    virtual bool dont_reparse_supported() { return windows_build() > 16298; }
    // IsWow64Process of this process (false when missing or failing).
    virtual bool is_wow64() = 0;
    // Under WOW64: whether the native thread with redirection off serves (made on first
    // need). Always true otherwise.
    virtual bool native_thread_ready() = 0;

    // NtCreateFile exactly as given: the object attributes are kObjCaseInsensitive plus
    // `object_attributes`, the root handle and the name; allocation size 0, file
    // attributes 0, disposition FILE_OPEN, no extended attributes. A name that does not
    // convert, or is longer than 32767 UTF-16 units with its terminator, answers
    // STATUS_OBJECT_NAME_INVALID. A negative status comes with no handle.
    struct Opened {
        NtHandle handle = 0;
        std::uint32_t status = 0;
    };
    virtual Opened create(NtHandle root, const std::string& name, std::uint32_t access, std::uint32_t share,
                          std::uint32_t options, std::uint32_t object_attributes) = 0;
    // NtQueryInformationFile, FileAttributeTagInformation: attributes and reparse tag.
    struct AttributeTag {
        std::uint32_t attributes = 0;
        std::uint32_t tag = 0;
    };
    virtual std::optional<AttributeTag> attribute_tag(NtHandle h) = 0;
    virtual std::optional<NtFileInfo> file_information(NtHandle h) = 0;
    virtual void close(NtHandle h) = 0;

    // NtQueryDirectoryFile, FileFullDirectoryInformation (class 2): the status and the
    // bytes the call filled (IoStatus.Information of them). `filter` empty: no file name
    // filter. `single`: one entry. `restart`: from the first entry.
    struct DirPage {
        std::uint32_t status = 0;
        std::vector<std::uint8_t> bytes;
    };
    virtual DirPage query_directory(NtHandle dir, const std::string& filter, bool single, bool restart,
                                    std::size_t buffer_bytes) = 0;
    // FSCTL_GET_REPARSE_POINT into a 16384-byte buffer; failures carry the Win32 code.
    virtual Result<std::vector<std::uint8_t>> reparse_data(NtHandle h) = 0;
    // GetFinalPathNameByHandleW with `flags`, unchanged (a 260-unit buffer, then the
    // size it asks for while it asks for more); failures carry the Win32 code.
    virtual Result<std::string> final_path(NtHandle h, std::uint32_t flags) = 0;
    // Up to buf.size() bytes from the handle's position; 0 at the end. Failures carry
    // the Win32 code.
    virtual Result<std::size_t> read(NtHandle h, std::span<std::uint8_t> buf) = 0;
    // RtlNtStatusToDosError.
    virtual std::uint32_t status_to_dos_error(std::uint32_t status) = 0;
    // The system's message for a Win32 error code (FormatMessageW), without a trailing
    // line break.
    virtual std::string error_text(std::uint32_t win32_code) {
        return "Windows error " + std::to_string(win32_code);
    }
};

// The process-wide implementation; tests install a fake with set_nt.
Nt& nt();
void set_nt(Nt* n);  // nullptr restores the real one

}  // namespace qn::sys
