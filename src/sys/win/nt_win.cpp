// The native calls behind sys::Nt. ntdll's calls and everything kernel32 gained after
// Windows XP are looked up at run time so that the 32-bit product loads on XP. Under
// WOW64 every call that touches a path or handle runs on one thread that has turned
// file-system redirection off: redirection is a per-thread setting, and turning it off on
// the caller's threads would change what their other file calls see.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <memory>
#include <optional>

#include "base/utf.h"
#include "sys/call_thread.h"
#include "sys/nt.h"
#include "sys/win/nt_structs.h"
#include "sys/win/nt_win.h"
#include "sys/win/win_error.h"

namespace qn::sys {
namespace {

constexpr std::uint32_t kStatusEntryPointNotFound = 0xC0000139;
constexpr std::uint32_t kStatusBufferOverflow = 0x80000005;
// Signed, unlike the two above, because it is compared with the raw LONG that a native call
// returns.
constexpr LONG kStatusPending = 0x103;
constexpr ULONG kFileOpen = 1;
constexpr int kFileFullDirectoryInformation = 2;
constexpr int kFileAttributeTagInformation = 35;
constexpr DWORD kFsctlGetReparsePoint = 0x900A8;
constexpr std::size_t kReparseBufferBytes = 16384;
// 32767 units are 65534 bytes, the largest even size that the USHORT lengths of NtUnicodeString
// can hold.
constexpr std::size_t kMaxNameUnits = 32767;  // terminator included
constexpr DWORD kFinalPathFirstUnits = 260;
// An upper bound on what final_path will allocate, whatever size the system asks for.
constexpr DWORD kFinalPathMostUnits = 1 << 20;

constexpr const char* kNoNativeThread =
    "WOW64's file system redirection could not be turned off for the checks and opens of this 32 bit "
    "collector: not opened (issue #122)";

using NtCreateFileFn = LONG(NTAPI*)(HANDLE*, ACCESS_MASK, NtObjectAttributes*, NtIoStatusBlock*, LARGE_INTEGER*,
                                    ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtQueryInformationFileFn = LONG(NTAPI*)(HANDLE, NtIoStatusBlock*, PVOID, ULONG, int);
using NtQueryDirectoryFileFn = LONG(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, NtIoStatusBlock*, PVOID, ULONG, int,
                                            BOOLEAN, NtUnicodeString*, BOOLEAN);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);
using RtlGetVersionFn = LONG(NTAPI*)(OSVERSIONINFOW*);
using GetFinalPathNameByHandleWFn = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, BOOL*);
using Wow64DisableWow64FsRedirectionFn = BOOL(WINAPI*)(PVOID*);

// A missing module or export gives null, so code that uses a looked-up call must test the pointer
// first.
template <class Fn>
Fn lookup(HMODULE m, const char* name) {
    return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name))) : nullptr;
}

// A null pointer here means that the running system does not have the call. The users report that
// as a status, an error or an empty result instead of failing to load.
struct Calls {
    NtCreateFileFn create_file = nullptr;
    NtQueryInformationFileFn query_information_file = nullptr;
    NtQueryDirectoryFileFn query_directory_file = nullptr;
    RtlNtStatusToDosErrorFn status_to_dos_error = nullptr;
    RtlGetVersionFn get_version = nullptr;
    GetFinalPathNameByHandleWFn final_path_name = nullptr;
    IsWow64ProcessFn is_wow64_process = nullptr;
    Wow64DisableWow64FsRedirectionFn disable_redirection = nullptr;
    bool wine = false;
};
const Calls& calls() {
    // Filled once, on first use, and constant afterwards, so threads can read it without a lock.
    // Both modules are already loaded in a Win32 process, so GetModuleHandleW is enough and
    // nothing has to be freed.
    static const Calls c = [] {
        Calls r;
        HMODULE nt = GetModuleHandleW(L"ntdll.dll");
        r.create_file = lookup<NtCreateFileFn>(nt, "NtCreateFile");
        r.query_information_file = lookup<NtQueryInformationFileFn>(nt, "NtQueryInformationFile");
        r.query_directory_file = lookup<NtQueryDirectoryFileFn>(nt, "NtQueryDirectoryFile");
        r.status_to_dos_error = lookup<RtlNtStatusToDosErrorFn>(nt, "RtlNtStatusToDosError");
        r.get_version = lookup<RtlGetVersionFn>(nt, "RtlGetVersion");
        // Only Wine's ntdll exports this name; its presence is the whole test and it is never
        // called.
        r.wine = lookup<void (*)()>(nt, "wine_get_version") != nullptr;
        HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
        r.final_path_name = lookup<GetFinalPathNameByHandleWFn>(k32, "GetFinalPathNameByHandleW");
        r.is_wow64_process = lookup<IsWow64ProcessFn>(k32, "IsWow64Process");
        r.disable_redirection = lookup<Wow64DisableWow64FsRedirectionFn>(k32, "Wow64DisableWow64FsRedirection");
        return r;
    }();
    return c;
}

// These two casts are the only bridge between the integer handles of the Nt interface and Win32
// handles. Zero stands for no handle.
HANDLE handle_of(NtHandle h) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)); }
NtHandle nt_handle(HANDLE h) { return static_cast<NtHandle>(reinterpret_cast<std::uintptr_t>(h)); }

// The system's text alone, carrying the code: callers add their own context.
Error system_error(DWORD code) {
    Error e(win::error_text(code));
    e = std::move(e).with_win32(code);
    // Both codes mean that the object is absent, so the error is marked and callers can test for
    // that without knowing Win32 codes.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e = std::move(e).with_not_exist();
    return e;
}

// Call this straight after the failed call, before anything else can change the last error. A code
// of 0 gets its own text, because the system's text for 0 speaks of success.
Error failed_call() {
    DWORD code = GetLastError();
    if (code == 0) return Error("it returned 0 and set no error code");
    return system_error(code);
}

// The error carries the same status that refused create and query_directory calls return, so the
// cause can be recognised whichever call met it.
Error no_native_thread() { return Error(kNoNativeThread).with_ntstatus(kStatusNoNativeThread); }

// The UTF-16 form of a name, when it converts exactly: names read from the system may
// carry unpaired surrogates (kept in their three-byte form), anything else that is not
// UTF-8 has no UTF-16 form.
std::optional<std::wstring> exact_wide(const std::string& name) {
    std::u16string u = to_utf16(name);
    // The round trip is the test: if converting back does not give the same bytes, the name was
    // altered on the way and is refused, so that a different file is never opened in its place.
    if (to_utf8_wtf(u) != name) return std::nullopt;
    return std::wstring(u.begin(), u.end());
}

// The longest name accepted has 32766 units, leaving one for the terminator. Check this before
// unicode_string, whose casts to USHORT would silently cut a longer size.
bool fits_unicode_string(const std::wstring& w) { return w.size() + 1 <= kMaxNameUnits; }

// The result only points into w, so w must outlive it and must not be changed or moved meanwhile.
// Lengths are in bytes: "abc" gives Length 6 and MaximumLength 8.
NtUnicodeString unicode_string(std::wstring& w) {
    NtUnicodeString us;
    us.Length = static_cast<USHORT>(w.size() * sizeof(wchar_t));
    us.MaximumLength = static_cast<USHORT>((w.size() + 1) * sizeof(wchar_t));
    us.Buffer = w.data();
    return us;
}

// Asked once and remembered, as it cannot change while the process runs. Where IsWow64Process is
// missing or fails, the answer is false.
bool wow64_process() {
    static const bool wow64 = [] {
        auto fn = calls().is_wow64_process;
        BOOL b = FALSE;
        return fn && fn(GetCurrentProcess(), &b) && b;
    }();
    return wow64;
}

// Turns redirection off for the serving thread, for the rest of its life.
bool redirection_off() {
    auto fn = calls().disable_redirection;
    // The old value is needed only to turn redirection on again, which is not done on this thread,
    // so it is dropped.
    PVOID previous = nullptr;
    return fn && fn(&previous);
}

// The calls themselves, on whichever thread runs them.
struct Direct {
    // The status block and buffer that the kernel writes to, kept together on the heap so that
    // they can outlive query_directory if the call stays pending.
    struct Query {
        NtIoStatusBlock io{};
        std::vector<std::uint64_t> buf;
    };

    static Nt::Opened create(NtHandle root, const std::string& name, std::uint32_t access, std::uint32_t share,
                             std::uint32_t options, std::uint32_t object_attributes) {
        auto fn = calls().create_file;
        if (!fn) return {0, kStatusEntryPointNotFound};
        auto wide = exact_wide(name);
        // A name that cannot be passed on exactly is refused with an NT status, like a refusal by
        // the system itself, so callers have one kind of failure to handle.
        if (!wide || !fits_unicode_string(*wide)) return {0, kStatusObjectNameInvalid};
        // wide, us and oa point to one another in a chain and must all live until the native call
        // returns.
        NtUnicodeString us = unicode_string(*wide);
        NtObjectAttributes oa{};
        oa.Length = sizeof oa;
        // With a root handle the name is taken relative to it; with 0 the name must be a full NT
        // path.
        oa.RootDirectory = handle_of(root);
        oa.ObjectName = &us;
        oa.Attributes = kObjCaseInsensitive | object_attributes;
        NtIoStatusBlock io{};
        HANDLE h = nullptr;
        // kFileOpen opens only what exists, so a missing name is an error and nothing is created.
        LONG status = fn(&h, access, &oa, &io, nullptr, 0, share, kFileOpen, options, nullptr, 0);
        // An NTSTATUS with its top bit set is negative as a LONG and means failure: 0xC0000139 is
        // one. A success status other than 0 is passed on with the handle.
        if (status < 0) return {0, static_cast<std::uint32_t>(status)};
        return {nt_handle(h), static_cast<std::uint32_t>(status)};
    }

    static std::optional<Nt::AttributeTag> attribute_tag(NtHandle h) {
        auto fn = calls().query_information_file;
        if (!fn) return std::nullopt;
        FileAttributeTagInfo info{};
        NtIoStatusBlock io{};
        // A missing call and a failed one give the same empty answer; callers cannot tell them
        // apart.
        if (fn(handle_of(h), &io, &info, sizeof info, kFileAttributeTagInformation) < 0) return std::nullopt;
        return Nt::AttributeTag{info.FileAttributes, info.ReparseTag};
    }

    static std::optional<NtFileInfo> file_information(NtHandle h) {
        BY_HANDLE_FILE_INFORMATION bh{};
        if (!GetFileInformationByHandle(handle_of(h), &bh)) return std::nullopt;
        auto time = [](const FILETIME& t) {
            // Times stay raw FILETIME counts, 100 ns steps since 1601, with zero left as zero.
            return static_cast<std::int64_t>(std::uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime);
        };
        NtFileInfo info;
        info.attributes = bh.dwFileAttributes;
        info.created = time(bh.ftCreationTime);
        info.accessed = time(bh.ftLastAccessTime);
        info.modified = time(bh.ftLastWriteTime);
        info.size = static_cast<std::int64_t>(std::uint64_t(bh.nFileSizeHigh) << 32 | bh.nFileSizeLow);
        info.volume_serial = bh.dwVolumeSerialNumber;
        // The index identifies a file only together with the volume serial; two volumes can use
        // the same index.
        info.file_index = std::uint64_t(bh.nFileIndexHigh) << 32 | bh.nFileIndexLow;
        info.links = bh.nNumberOfLinks;
        return info;
    }

    static void close(NtHandle h) {
        // A failed create returns handle 0, so its result can be closed without a check.
        if (h != 0) CloseHandle(handle_of(h));
    }

    // Fetches one buffer of raw directory entries and leaves the parsing to the caller. The end of
    // the listing is not an error path here: it arrives as a status in the page, with the position
    // kept by the handle between calls unless restart is set.
    static Nt::DirPage query_directory(NtHandle dir, const std::string& filter, bool single, bool restart,
                                       std::size_t buffer_bytes) {
        Nt::DirPage page;
        auto fn = calls().query_directory_file;
        if (!fn) {
            page.status = kStatusEntryPointNotFound;
            return page;
        }
        std::wstring wide;
        NtUnicodeString us{};
        if (!filter.empty()) {
            auto w = exact_wide(filter);
            if (!w || !fits_unicode_string(*w)) {
                page.status = kStatusObjectNameInvalid;
                return page;
            }
            // Moved first, and only then described: us must point at the string that lives to the
            // end of the function. A short string keeps its characters inside the object, so a
            // pointer taken before the move would go stale.
            wide = std::move(*w);
            us = unicode_string(wide);
        }
        ULONG length = static_cast<ULONG>(std::min<std::size_t>(buffer_bytes, std::numeric_limits<ULONG>::max()));
        // The entries hold 64-bit fields: the buffer is 8-byte aligned.
        auto q = std::make_unique<Query>();
        // Rounded up to whole 8-byte elements: 10 bytes give (10 + 7) / 8 = 2 elements. At least
        // one is kept so that data() is a real address even for length 0.
        q->buf.assign(std::max<std::size_t>((length + 7) / 8, 1), 0);
        HANDLE h = handle_of(dir);
        // An empty filter is passed as null, which matches every entry.
        LONG status = fn(h, nullptr, nullptr, nullptr, &q->io, q->buf.data(), length, kFileFullDirectoryInformation,
                         single ? TRUE : FALSE, filter.empty() ? nullptr : &us, restart ? TRUE : FALSE);
        if (status == kStatusPending) {
            // A handle opened for asynchronous use: the answer lands in `io` and `buf`
            // later. When the handle cannot be waited on they are left to it for good.
            if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
                (void)q.release();
                // The page goes back with the pending status and no bytes, as the buffer may still
                // be changing.
                page.status = static_cast<std::uint32_t>(status);
                return page;
            }
            // After the wait, the real outcome is in the status block; the value returned earlier
            // only said that the call was pending.
            status = q->io.Status;
        }
        page.status = static_cast<std::uint32_t>(status);
        // kStatusBufferOverflow is negative as a LONG, yet the buffer then holds data that was cut
        // short, so its bytes are kept and the status tells the caller.
        if (status >= 0 || page.status == kStatusBufferOverflow) {
            // Bounded by length so that the copy stays inside the buffer whatever count is
            // reported.
            std::size_t n = std::min<std::size_t>(q->io.Information, length);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(q->buf.data());
            page.bytes.assign(bytes, bytes + n);
        }
        return page;
    }

    static Result<std::vector<std::uint8_t>> reparse_data(NtHandle h) {
        // Made of 2048 64-bit elements, so the raw structure that callers decode starts out 8-byte
        // aligned during the call.
        std::vector<std::uint64_t> buf(kReparseBufferBytes / 8);
        DWORD got = 0;
        if (!DeviceIoControl(handle_of(h), kFsctlGetReparsePoint, nullptr, 0, buf.data(), kReparseBufferBytes, &got,
                             nullptr)) {
            return fail(failed_call());
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf.data());
        return std::vector<std::uint8_t>(bytes, bytes + std::min<std::size_t>(got, kReparseBufferBytes));
    }

    static Result<std::string> final_path(NtHandle h, std::uint32_t flags) {
        auto fn = calls().final_path_name;
        if (!fn) return fail(system_error(ERROR_PROC_NOT_FOUND));
        DWORD units = kFinalPathFirstUnits;
        for (;;) {
            std::vector<wchar_t> buf(units, 0);
            // Cleared so that failed_call sees only an error set by this call.
            SetLastError(0);
            DWORD n = fn(handle_of(h), buf.data(), units, flags);
            if (n == 0) return fail(failed_call());
            if (n < units) return to_utf8_wtf(std::u16string_view(reinterpret_cast<const char16_t*>(buf.data()), n));
            // Too small: it answers the size it needs, terminator included.
            if (n == units || n > kFinalPathMostUnits) {
                return fail("GetFinalPathNameByHandleW asked for " + std::to_string(n) + " characters after " +
                            std::to_string(units));
            }
            units = n;
        }
    }

    static Result<std::size_t> read(NtHandle h, std::span<std::uint8_t> buf) {
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), std::numeric_limits<DWORD>::max()));
        DWORD got = 0;
        if (!ReadFile(handle_of(h), buf.data(), want, &got, nullptr)) {
            DWORD code = GetLastError();
            // Reading at the end through such a handle can fail with this code instead of giving 0
            // bytes; both reach the caller as a count of 0.
            if (code == ERROR_HANDLE_EOF) return std::size_t{0};
            return fail(code == 0 ? Error("it returned 0 and set no error code") : system_error(code));
        }
        return static_cast<std::size_t>(got);
    }
};

// Wine opens a volume device but resolves no file below it ("\Device\HarddiskVolume1\x" is
// not found), while the drive letter of the same device works: under Wine a device path is
// asked through the letter whose DOS device it is. The letter-to-device map is Wine's own and
// fixed for the process.
std::string wine_device_path(const std::string& name) {
    // Folds ASCII letters only, which keeps the length, so an offset found in name is also valid
    // in low.
    auto lower = [](std::string s) {
        for (auto& c : s) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return s;
    };
    std::string low = lower(name);
    if (low.rfind("\\device\\", 0) != 0) return name;
    // The prefix "\device\" is 8 characters long, so this finds the end of the device name that
    // follows it.
    std::size_t end = name.find('\\', 8);
    // The device itself (no root directory named) stays the device.
    if (end == std::string::npos) return name;
    std::string device = low.substr(0, end);
    static std::mutex mu;
    static std::map<std::string, std::string> letters;  // device -> "X:"
    static bool made = false;
    // Guards the map and the made flag; callers on several threads may arrive here before the map
    // is built.
    std::lock_guard lock(mu);
    if (!made) {
        made = true;
        for (wchar_t l = L'A'; l <= L'Z'; ++l) {
            wchar_t drive[3] = {l, L':', 0};
            wchar_t target[1024];
            if (QueryDosDeviceW(drive, target, 1024) == 0) continue;
            // QueryDosDeviceW can return several strings; the conversion stops at the first null
            // and so takes the current mapping only.
            std::string dev = lower(from_wide(target));
            // When two letters name the same device, the first in the alphabet is kept.
            if (!letters.contains(dev)) letters[dev] = std::string(1, static_cast<char>(l)) + ":";
        }
    }
    auto it = letters.find(device);
    if (it == letters.end()) return name;
    return "\\??\\" + it->second + name.substr(end);
}

class WinNt final : public Nt {
public:
    // `served`: the calls that touch a path or handle run on the serving thread.
    WinNt(bool served, std::function<bool()> setup) {
        // An empty thread_ is what tells the other methods to run their calls directly.
        if (served) thread_ = std::make_unique<CallThread>(std::move(setup));
    }

    bool has_create_file() override { return calls().create_file != nullptr; }
    bool has_query_directory() override { return calls().query_directory_file != nullptr; }
    bool has_final_path() override { return calls().final_path_name != nullptr; }

    std::uint32_t windows_build() override {
        // Looked up once. A build of 0 means unknown, and dont_reparse_supported then answers
        // false.
        static const std::uint32_t build = [] {
            auto fn = calls().get_version;
            if (!fn) return std::uint32_t{0};
            OSVERSIONINFOW v{};
            v.dwOSVersionInfoSize = sizeof v;
            if (fn(&v) < 0) return std::uint32_t{0};
            return static_cast<std::uint32_t>(v.dwBuildNumber);
        }();
        return build;
    }

    // Wine accepts OBJ_DONT_REPARSE and ignores it, whichever Windows it plays.
    bool dont_reparse_supported() override { return windows_build() > 16298 && !calls().wine; }

    bool is_wow64() override { return wow64_process(); }

    // Without a serving thread there is nothing to wait for, so the answer is true.
    bool native_thread_ready() override { return !thread_ || thread_->ready(); }

    Opened create(NtHandle root, const std::string& name, std::uint32_t access, std::uint32_t share,
                  std::uint32_t options, std::uint32_t object_attributes) override {
        // Only a full path can start with a device name, so names relative to a root handle are
        // left alone.
        std::string asked = root == 0 && calls().wine ? wine_device_path(name) : name;
        return served([&] { return Direct::create(root, asked, access, share, options, object_attributes); },
                      [] { return Opened{0, kStatusNoNativeThread}; });
    }

    std::optional<AttributeTag> attribute_tag(NtHandle h) override {
        // Empty either because the query failed or because the serving thread refused;
        // native_thread_ready helps to tell which.
        return served([&] { return Direct::attribute_tag(h); }, [] { return std::optional<AttributeTag>(); });
    }

    std::optional<NtFileInfo> file_information(NtHandle h) override {
        return served([&] { return Direct::file_information(h); }, [] { return std::optional<NtFileInfo>(); });
    }

    void close(NtHandle h) override {
        // Without a serving thread nothing was opened.
        served(
            [&] {
                Direct::close(h);
                // served moves a result out of the thread's answer, so the function must return
                // some value; this one is ignored.
                return true;
            },
            [] { return false; });
    }

    DirPage query_directory(NtHandle dir, const std::string& filter, bool single, bool restart,
                            std::size_t buffer_bytes) override {
        return served([&] { return Direct::query_directory(dir, filter, single, restart, buffer_bytes); },
                      [] { return DirPage{kStatusNoNativeThread, {}}; });
    }

    Result<std::vector<std::uint8_t>> reparse_data(NtHandle h) override {
        return served([&] { return Direct::reparse_data(h); },
                      [] { return Result<std::vector<std::uint8_t>>(fail(no_native_thread())); });
    }

    Result<std::string> final_path(NtHandle h, std::uint32_t flags) override {
        return served([&] { return Direct::final_path(h, flags); },
                      [] { return Result<std::string>(fail(no_native_thread())); });
    }

    Result<std::size_t> read(NtHandle h, std::span<std::uint8_t> buf) override {
        return served([&] { return Direct::read(h, buf); },
                      [] { return Result<std::size_t>(fail(no_native_thread())); });
    }

    // Touches no path or handle, so it runs on the caller's thread even under WOW64. 0 means that
    // the translation call is missing.
    std::uint32_t status_to_dos_error(std::uint32_t status) override {
        auto fn = calls().status_to_dos_error;
        return fn ? static_cast<std::uint32_t>(fn(static_cast<LONG>(status))) : 0;
    }

    std::string error_text(std::uint32_t win32_code) override { return win::error_text(win32_code); }

private:
    // Runs `fn` here, or on the serving thread when there is one; `refused` when that
    // thread does not serve.
    template <class F, class R>
    auto served(F&& fn, R&& refused) -> decltype(fn()) {
        // Runs on the caller's thread, so the last error and the redirection setting are the
        // caller's own.
        if (!thread_) return fn();
        auto r = thread_->call(fn);
        // This tests only whether the thread ran the call. A call that ran and found nothing still
        // counts as served, and its own empty or failed result is returned below.
        if (!r) return refused();
        return std::move(*r);
    }

    std::unique_ptr<CallThread> thread_;
};

}  // namespace

namespace win {
// Uses a serving thread whether or not the process runs under WOW64, with a setup chosen by the
// caller in place of redirection_off.
std::unique_ptr<Nt> make_served_nt(std::function<bool()> setup) {
    return std::make_unique<WinNt>(true, std::move(setup));
}
}  // namespace win

// One instance for the whole process, made on first use. Under WOW64 it has a serving thread set
// up by redirection_off; otherwise the calls run directly on the caller's thread.
Nt& real_nt() {
    // Never destroyed: the serving thread may still be answering while the process ends.
    static WinNt* n = new WinNt(wow64_process(), redirection_off);
    return *n;
}

}  // namespace qn::sys
