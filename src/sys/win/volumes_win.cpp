// The Win32 and NT calls behind sys::Volumes. Everything newer than Windows XP (and the
// native ntdll calls) is looked up at run time so that the 32-bit product loads on XP.
#include <windows.h>
#include <winioctl.h>
#include <psapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/utf.h"
#include "sys/volumes.h"
#include "sys/win/nt_structs.h"
#include "sys/win/win_error.h"

namespace qn::sys {
namespace {

constexpr DWORD kIoctlStorageQueryProperty = 0x2D1400;
constexpr DWORD kStorageDependencyHostVolumes = 1;
// Statuses the class answers on its own account, in the same form as those from ntdll, so a caller
// handles one kind of code whether the system or this code refused.
constexpr std::uint32_t kStatusEntryPointNotFound = 0xC0000139;
constexpr std::uint32_t kStatusInvalidHandle = 0xC0000008;
constexpr std::uint32_t kStatusReparsePointEncountered = 0xC000050B;
constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ACCESS_MASK kDirectoryQuery = 0x1;
constexpr std::size_t kObjectPageBytes = 65536;
constexpr std::size_t kDependencyBytes = 4096;
// The bit Windows sets in reparse tags that stand for another name, as symbolic links and
// junctions do. Other reparse points lack it and are let through by open_directory_no_follow.
constexpr DWORD kReparseTagNameSurrogate = 0x20000000;

// The system's text alone, carrying the code: callers add their own context.
Error system_error(DWORD code) {
    Error e(win::error_text(code));
    e = std::move(e).with_win32(code);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e = std::move(e).with_not_exist();
    return e;
}

// A call that reports failure by its result: its last error, or the plain fact that it set none.
Error failed_call() {
    // Has to run before another Win32 call can change the thread's last error. A zero is only
    // telling where the caller cleared the code first; otherwise an older failure's code could
    // still be there.
    DWORD code = GetLastError();
    if (code == 0) return Error("it returned 0 and set no error code");
    return system_error(code);
}

using NtOpenDirectoryObjectFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, NtObjectAttributes*);
using NtQueryDirectoryObjectFn = LONG(NTAPI*)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, ULONG*, ULONG*);
using NtQueryInformationFileFn = LONG(NTAPI*)(HANDLE, NtIoStatusBlock*, PVOID, ULONG, int);
using GetStorageDependencyInformationFn = DWORD(WINAPI*)(HANDLE, DWORD, ULONG, PVOID, ULONG*);

// A missing module and a missing export both come out as null, so callers test just the pointer.
template <class Fn>
Fn lookup(HMODULE m, const char* name) {
    return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// Each pointer stays null when ntdll lacks the export, so it must be tested before use.
struct Ntdll {
    NtOpenDirectoryObjectFn open_directory = nullptr;
    NtQueryDirectoryObjectFn query_directory = nullptr;
    NtQueryInformationFileFn query_information_file = nullptr;
};
const Ntdll& ntdll() {
    static const Ntdll n = [] {
        Ntdll r;
        // ntdll is mapped into every Windows process, so its handle can be borrowed without
        // loading or freeing anything. The static is filled once, also when several threads arrive
        // together.
        HMODULE m = GetModuleHandleW(L"ntdll.dll");
        r.open_directory = lookup<NtOpenDirectoryObjectFn>(m, "NtOpenDirectoryObject");
        r.query_directory = lookup<NtQueryDirectoryObjectFn>(m, "NtQueryDirectoryObject");
        r.query_information_file = lookup<NtQueryInformationFileFn>(m, "NtQueryInformationFile");
        return r;
    }();
    return n;
}

// virtdisk.dll exists from Windows 7 on. Loaded from the system directory only, so that a
// DLL of that name beside the collector (or in the working directory) is never used.
GetStorageDependencyInformationFn storage_dependency_fn() {
    static const GetStorageDependencyInformationFn fn = [] {
        wchar_t dir[MAX_PATH + 1];
        UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
        // On success the result is the length without the NUL; when the buffer is too small it is
        // the size needed. A value above MAX_PATH therefore means that dir was not filled.
        if (n == 0 || n > MAX_PATH) return GetStorageDependencyInformationFn(nullptr);
        std::wstring path(dir, n);
        path += L"\\virtdisk.dll";
        // The module is not freed, because the cached function pointer leads into it. A failed
        // load is cached as well: the pointer stays null for the life of the process.
        HMODULE m = LoadLibraryW(path.c_str());
        return lookup<GetStorageDependencyInformationFn>(m, "GetStorageDependencyInformation");
    }();
    return fn;
}

// The strings of a double-NUL-terminated list within the first `n` characters.
std::vector<std::string> split_multi(const wchar_t* buf, std::size_t n) {
    std::vector<std::string> out;
    std::size_t i = 0;
    // An empty string ends the list, and so does the bound. For "C:\", NUL, "D:\", NUL with n = 8,
    // the first string ends at 3, the second runs from 4 to 7, and i = 8 stops the loop.
    while (i < n && buf[i] != 0) {
        std::size_t j = i;
        while (j < n && buf[j] != 0) ++j;
        out.push_back(from_wide({buf + i, j - i}));
        i = j + 1;
    }
    return out;
}

// Takes the text up to the first NUL, or all n characters when there is none, so a full buffer
// without a terminator is not overrun.
std::string first_string(const wchar_t* buf, std::size_t n) {
    std::size_t j = 0;
    while (j < n && buf[j] != 0) ++j;
    return from_wide({buf, j});
}

// Fails with INVALID_HANDLE_VALUE, not null, and leaves closing to the caller. Sharing read and
// write is needed because a mounted volume is normally in use by others.
HANDLE open_device(const std::string& device, DWORD access) {
    return CreateFileW(to_wide(device).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

// The length of the root of a Windows path, its backslash included: "C:\", "\\?\C:\",
// "\\?\Volume{...}\", "\\server\share\". 0 when the path has no root we know.
std::size_t root_length(const std::wstring& p) {
    std::size_t start = 0;
    if (p.rfind(L"\\\\?\\", 0) == 0 || p.rfind(L"\\\\.\\", 0) == 0) {
        start = 4;
    } else if (p.rfind(L"\\\\", 0) == 0) {
        // For "\\server\share\dir" the separators are at 8 and 14, so the root is 15 characters
        // long. Without a backslash after the share the answer is 0.
        std::size_t server = p.find(L'\\', 2);
        if (server == std::wstring::npos) return 0;
        std::size_t share = p.find(L'\\', server + 1);
        return share == std::wstring::npos ? 0 : share + 1;
    }
    // "C:\dir" has its first backslash at 2, giving 3; in "\\?\C:\dir" the search starts behind
    // the prefix and finds 6, giving 7.
    std::size_t slash = p.find(L'\\', start);
    return slash == std::wstring::npos ? 0 : slash + 1;
}

// Only the walk through the object directory keeps state between calls, and dir_mu_ guards it. The
// other methods work on locals, apart from the lookups that are resolved once.
class WinVolumes final : public Volumes {
public:
    Result<DriveStrings> logical_drive_strings(std::uint32_t buffer_chars) override {
        std::vector<wchar_t> buf(buffer_chars + 1, 0);
        // Cleared so that failed_call can tell a failure that set no code from a stale code left
        // by an earlier call.
        SetLastError(0);
        DWORD n = GetLogicalDriveStringsW(buffer_chars, buffer_chars ? buf.data() : nullptr);
        if (n == 0) return fail(failed_call());
        DriveStrings out;
        out.returned = n;
        // With too small a buffer, n is the size needed, terminator included, and the buffer holds
        // no list. Two drives need 9 characters: a buffer of 4 gives returned = 9 and no strings,
        // one of 9 gives returned = 8 and both strings.
        if (n <= buffer_chars) out.strings = split_multi(buf.data(), n);
        return out;
    }

    Result<std::uint32_t> logical_drives() override {
        SetLastError(0);
        DWORD mask = GetLogicalDrives();
        if (mask == 0) return fail(failed_call());
        return static_cast<std::uint32_t>(mask);
    }

    Result<std::string> query_dos_device(const std::string& name, std::uint32_t buffer_chars) override {
        std::vector<wchar_t> buf(buffer_chars + 1, 0);
        SetLastError(0);
        DWORD n = QueryDosDeviceW(to_wide(name).c_str(), buf.data(), buffer_chars);
        if (n == 0) return fail(failed_call());
        // The system answers a list whose first entry is the current mapping; earlier mappings of
        // the same name may follow and are dropped. Too small a buffer is a failure (n = 0), not a
        // shortened answer.
        return first_string(buf.data(), std::min<std::size_t>(n, buffer_chars));
    }

    std::uint32_t drive_type(const std::string& root) override { return GetDriveTypeW(to_wide(root).c_str()); }

    Result<std::string> volume_name_for_mount_point(const std::string& root) override {
        // A volume path, "\\?\Volume{", a GUID of 36 characters and "}\", takes 49 characters and
        // a NUL, so 64 are enough.
        wchar_t buf[64] = {};
        if (!GetVolumeNameForVolumeMountPointW(to_wide(root).c_str(), buf, 64)) return fail(failed_call());
        return first_string(buf, 64);
    }

    Result<std::string> volume_path_name(const std::string& path) override {
        std::wstring w = to_wide(path);
        // The answer can be longer than the input: "C:" becomes "C:\", which with its NUL needs 4,
        // just size + 2. The MAX_PATH floor leaves room for short relative paths, which resolve
        // against the current directory.
        std::vector<wchar_t> buf(std::max<std::size_t>(w.size() + 2, MAX_PATH + 1), 0);
        if (!GetVolumePathNameW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()))) return fail(failed_call());
        return first_string(buf.data(), buf.size());
    }

    Result<VolumeInformation> volume_information(const std::string& root) override {
        wchar_t label[MAX_PATH + 1] = {};
        wchar_t fs[MAX_PATH + 1] = {};
        if (!GetVolumeInformationW(to_wide(root).c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr, fs,
                                   MAX_PATH + 1)) {
            return fail(failed_call());
        }
        // The file system comes first here although the call above delivers the label first; both
        // are strings, so the compiler would not notice a swap.
        return VolumeInformation{first_string(fs, MAX_PATH + 1), first_string(label, MAX_PATH + 1)};
    }

    Result<std::uint32_t> bus_type(const std::string& device) override {
        // Access 0 is enough for a property query and spares the caller the rights that reading
        // the raw device needs.
        HANDLE h = open_device(device, 0);
        if (h == INVALID_HANDLE_VALUE) return fail(failed_call());
        // STORAGE_PROPERTY_QUERY: StorageDeviceProperty (0), PropertyStandardQuery (0), one
        // byte of extra parameters padded to 12.
        std::uint8_t query[12] = {};
        alignas(8) std::uint8_t answer[1024] = {};
        DWORD got = 0;
        BOOL ok = DeviceIoControl(h, kIoctlStorageQueryProperty, query, sizeof query, answer, sizeof answer, &got,
                                  nullptr);
        // The error is taken before CloseHandle, which could replace the last error.
        Error err = ok ? Error() : failed_call();
        CloseHandle(h);
        if (!ok) return fail(std::move(err));
        // The bus type is the four bytes at offset 28, so at least 32 must have been written: 31
        // is refused, 32 accepted. Otherwise the zeroed buffer would pass for a bus type of 0.
        if (got <= 31) {
            return fail("IOCTL_STORAGE_QUERY_PROPERTY answered " + std::to_string(got) +
                        " bytes, too few for the bus type");
        }
        std::uint32_t bus = 0;
        std::memcpy(&bus, answer + 28, 4);
        return bus;
    }

    Result<RawAnswer> storage_dependency(const std::string& device) override {
        auto fn = storage_dependency_fn();
        if (!fn) return fail(system_error(ERROR_PROC_NOT_FOUND));
        Error last("it returned 0 and set no error code");
        // The handle without access rights is tried first, then one opened for reading. A failed
        // open or a failed query moves on to the next attempt, and the error reported is that of
        // the last one.
        for (DWORD access : {DWORD(0), DWORD(GENERIC_READ)}) {
            HANDLE h = open_device(device, access);
            if (h == INVALID_HANDLE_VALUE) {
                last = failed_call();
                continue;
            }
            RawAnswer out;
            out.bytes.assign(kDependencyBytes, 0);
            // The version is a 32-bit field at the start of the buffer. As the rest is zero and
            // Windows is little-endian, setting the first byte sets the whole field.
            out.bytes[0] = 2;  // STORAGE_DEPENDENCY_INFO_VERSION_2
            // The answer contains absolute pointers into this buffer. Keeping its address lets a
            // reader turn them into offsets even when the bytes have moved: with base 0x1000, a
            // pointer 0x1040 means offset 0x40.
            out.base = reinterpret_cast<std::uintptr_t>(out.bytes.data());
            ULONG used = 0;
            DWORD rc = fn(h, kStorageDependencyHostVolumes, kDependencyBytes, out.bytes.data(), &used);
            CloseHandle(h);
            if (rc == ERROR_SUCCESS) return out;
            // This function returns its error code instead of setting the last error, so
            // failed_call would be wrong here.
            last = system_error(rc);
        }
        return fail(std::move(last));
    }

    Result<std::vector<std::string>> volume_guid_paths(std::size_t max) override {
        std::vector<std::string> out;
        // Without this check a max of 0 would still give one path, since the first volume is added
        // before the limit is tested. Later, a failing FindNextVolumeW simply ends the list.
        if (max == 0) return out;
        wchar_t buf[64] = {};
        HANDLE find = FindFirstVolumeW(buf, 64);
        if (find == INVALID_HANDLE_VALUE) return fail(failed_call());
        out.push_back(first_string(buf, 64));
        while (out.size() < max && FindNextVolumeW(find, buf, 64)) out.push_back(first_string(buf, 64));
        FindVolumeClose(find);
        return out;
    }

    std::vector<std::string> device_driver_base_names(std::size_t max) override {
        std::vector<std::string> out;
        if (max == 0) return out;
        std::vector<LPVOID> addrs(max, nullptr);
        DWORD needed = 0;
        // A failed enumeration gives an empty list; this method has no way to report an error.
        if (!EnumDeviceDrivers(addrs.data(), static_cast<DWORD>(addrs.size() * sizeof(LPVOID)), &needed)) return out;
        // needed counts the bytes for all drivers, even those that did not fit. With 8-byte
        // pointers, 200 drivers and max = 100 it is 1600, so the division gives 200 and must be
        // capped at 100.
        std::size_t n = std::min<std::size_t>(needed / sizeof(LPVOID), max);
        for (std::size_t i = 0; i < n; ++i) {
            wchar_t name[260] = {};
            DWORD len = GetDeviceDriverBaseNameW(addrs[i], name, 260);
            // Drivers whose name cannot be read are left out, so positions in the result do not
            // match those in addrs.
            if (len > 0) out.push_back(from_wide({name, std::min<std::size_t>(len, 260)}));
        }
        return out;
    }

    std::uint32_t open_device_directory() override {
        std::lock_guard lock(dir_mu_);
        // Opening again drops the previous handle and position. It has to be close_locked:
        // close_device_directory would lock dir_mu_ a second time on this thread.
        close_locked();
        auto& nt = ntdll();
        if (!nt.open_directory || !nt.query_directory) return kStatusEntryPointNotFound;
        wchar_t name[] = L"\\Device";
        // The lengths are in bytes: 14 for the seven characters, and 16 for the whole array with
        // its NUL.
        NtUnicodeString us{static_cast<USHORT>(7 * sizeof(wchar_t)), static_cast<USHORT>(sizeof name), name};
        NtObjectAttributes oa{};
        oa.Length = sizeof(NtObjectAttributes);
        oa.ObjectName = &us;
        oa.Attributes = kObjCaseInsensitive;
        HANDLE h = nullptr;
        LONG status = nt.open_directory(&h, kDirectoryQuery, &oa);
        // Failure statuses are negative as a LONG. After one, dir_ stays null, and later queries
        // answer kStatusInvalidHandle.
        if (status >= 0) dir_ = h;
        context_ = 0;
        return static_cast<std::uint32_t>(status);
    }

    ObjectPage query_device_directory(bool restart) override {
        std::lock_guard lock(dir_mu_);
        ObjectPage page;
        if (!dir_ || !ntdll().query_directory) {
            page.status = kStatusInvalidHandle;
            return page;
        }
        // Zeroed for each page so that no entries of the page before remain behind a shorter
        // answer.
        page_.assign(kObjectPageBytes, 0);
        ULONG returned = 0;
        // context_ holds the position between calls: repeated calls with restart false go on where
        // the last one stopped, and restart true begins again.
        LONG status = ntdll().query_directory(dir_, page_.data(), static_cast<ULONG>(page_.size()), FALSE,
                                              restart ? TRUE : FALSE, &context_, &returned);
        page.status = static_cast<std::uint32_t>(status);
        page.answer.bytes = page_;
        // The bytes are a copy, but the name pointers in them refer to page_, so base must be the
        // address of page_ and not that of the copy.
        page.answer.base = reinterpret_cast<std::uintptr_t>(page_.data());
        return page;
    }

    void close_device_directory() override {
        std::lock_guard lock(dir_mu_);
        close_locked();
    }

    void error_popups_off() override {
        static std::once_flag once;
        std::call_once(once, [] {
            // SetErrorMode answers the previous mode only by setting a new one (GetErrorMode
            // is newer than XP).
            UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
            // The mode belongs to the whole process, so flags set elsewhere are kept: a previous
            // 0x2 ends as 0x8003. Without the two flags, a drive with no medium could stop the
            // program with a dialog.
            SetErrorMode(previous | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        });
    }

    Status open_directory_no_follow(const std::string& path) override {
        // CreateFileW follows links on the way, so each directory on the way is opened as
        // itself and looked at before the next step.
        std::wstring w = to_wide(path);
        std::vector<std::wstring> steps;
        std::size_t root = root_length(w);
        if (root == 0) {
            steps.push_back(w);
        } else {
            // The root keeps its backslash, since "C:" alone would mean the current directory on
            // that drive. "C:\a\b" becomes the steps "C:\", "C:\a" and "C:\a\b".
            steps.push_back(w.substr(0, root));
            for (std::size_t i = root; i < w.size();) {
                std::size_t j = w.find(L'\\', i);
                if (j == std::wstring::npos) j = w.size();
                // Doubled or trailing backslashes give an empty part (j == i), which adds no step.
                if (j > i) steps.push_back(w.substr(0, j));
                i = j + 1;
            }
        }
        for (std::size_t k = 0; k < steps.size(); ++k) {
            // Backup semantics are required to open a directory at all. The reparse flag opens a
            // link itself instead of its target, but only for the last part of a path, hence one
            // open per step.
            HANDLE h = CreateFileW(steps[k].c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h == INVALID_HANDLE_VALUE) return fail(failed_call());
            auto attrs = attributes_of(h);
            CloseHandle(h);
            if (!attrs) return fail(std::move(attrs).error());
            // Tested before the directory check, so that a link to a file is reported as a link
            // and not as something that is no directory.
            if ((attrs->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                (attrs->ReparseTag & kReparseTagNameSurrogate)) {
                return fail(Error("a symbolic link or junction is on the way: not followed by the open (issue #122)")
                                .with_ntstatus(kStatusReparsePointEncountered));
            }
            // Applies to the last step too: a path that ends in a plain file fails with
            // ERROR_DIRECTORY.
            if (!(attrs->FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(system_error(ERROR_DIRECTORY));
        }
        return ok();
    }

private:
    // Attributes and reparse tag of an open handle (FileAttributeTagInformation, class 35).
    static Result<FileAttributeTagInfo> attributes_of(HANDLE h) {
        FileAttributeTagInfo info{};
        // The native query is preferred because it gives the reparse tag. If the export is missing
        // or the query fails, the Win32 call below supplies the attributes alone.
        if (auto q = ntdll().query_information_file) {
            NtIoStatusBlock io{};
            LONG status = q(h, &io, &info, sizeof info, 35);
            if (status >= 0) return info;
        }
        BY_HANDLE_FILE_INFORMATION bh{};
        if (!GetFileInformationByHandle(h, &bh)) return fail(failed_call());
        // Without the tag a reparse point counts as a link: refusing is the safe side.
        info.FileAttributes = bh.dwFileAttributes;
        info.ReparseTag = (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? kReparseTagNameSurrogate : 0;
        return info;
    }

    // The caller must hold dir_mu_. With nothing open it just resets the position.
    void close_locked() {
        if (dir_) CloseHandle(dir_);
        dir_ = nullptr;
        context_ = 0;
    }

    // Guards dir_, context_ and page_, which together make up one walk; a second caller shares
    // that walk and does not get its own.
    std::mutex dir_mu_;
    HANDLE dir_ = nullptr;
    ULONG context_ = 0;
    std::vector<std::uint8_t> page_;
};

}  // namespace

// One instance for the process, built on first use, so all callers share its single directory
// walk. They must not delete it.
Volumes& real_volumes() {
    static WinVolumes v;
    return v;
}

}  // namespace qn::sys
