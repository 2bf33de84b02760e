/*
 * Answers the program's file questions through Win32: drive types and roots, directory listings,
 * single-file attributes and sequential reads. Listing, stat and open first rewrite the path with
 * long_path, then turn a Win32 failure into a Result error carrying the call or path concerned.
 * open_read hands its handle to a WinReader, which closes it on destruction. WinFiles keeps no
 * state of its own, so its calls need no order among themselves.
 */
#include <windows.h>

#include <vector>

#include "base/utf.h"
#include "sys/files.h"
#include "sys/win/win_error.h"

namespace qn::sys {
namespace {

// "\\?\" lifts the path-length limit and keeps names exactly as given (trailing dots
// and spaces included); it needs backslashes throughout.
std::wstring long_path(const std::string& path) {
    std::string p = path;
    for (char& c : p) {
        if (c == '/') c = '\\';
    }
    // A path that already starts with two backslashes, a share or a prefixed name, passes without
    // a second prefix. "C:/a/b" becomes "\\?\C:\a\b"; the prefix also stops Windows from resolving
    // "..", so the path must be absolute.
    if (p.rfind("\\\\", 0) == 0) return to_wide(p);
    return L"\\\\?\\" + to_wide(p);
}

Time time_of(const FILETIME& ft) {
    std::uint64_t v = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // A zero FILETIME means no time was recorded, so it becomes the empty Time rather than a date
    // in 1601.
    if (v == 0) return Time{};
    return Time::from_filetime(v);
}

std::string base_name(const std::string& path) {
    // Trailing separators are skipped first: for "C:\a\b\" end falls from 7 to 6, the search from
    // 5 finds the separator at 4, and the result is "b". "C:\" gives "C:".
    std::size_t end = path.size();
    while (end > 0 && (path[end - 1] == '\\' || path[end - 1] == '/')) --end;
    std::size_t start = path.find_last_of("\\/", end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return path.substr(start, end - start);
}

class WinReader final : public FileReader {
public:
    explicit WinReader(HANDLE h) : h_(h) {}
    ~WinReader() override { CloseHandle(h_); }
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // One call asks for at most 1 GiB, so the cast to DWORD cannot cut a larger size; callers
        // must accept a short count.
        DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
        DWORD got = 0;
        if (!ReadFile(h_, buf.data(), want, &got, nullptr)) {
            DWORD code = GetLastError();
            if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
            return fail(win::error_from(code, "read"));
        }
        return static_cast<std::size_t>(got);
    }

private:
    HANDLE h_;
};

class WinFiles final : public Files {
public:
    std::uint32_t drive_type(const std::string& root) override {
        return static_cast<std::uint32_t>(GetDriveTypeW(to_wide(root).c_str()));
    }

    Result<std::vector<std::string>> drive_strings() override {
        std::vector<wchar_t> buf(105);
        for (int call = 0; call < 3; ++call) {
            // Cleared so that a zero return with no error code can be told from a real failure.
            SetLastError(0);
            DWORD n = GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data());
            if (n == 0) {
                DWORD code = GetLastError();
                if (code == 0) return fail("it returned 0 and set no error code");
                return fail(win::error_from(code, "GetLogicalDriveStringsW"));
            }
            // On success the count leaves out the final null, so a count at or above the buffer
            // size is the size needed.
            if (n >= buf.size()) {
                buf.resize(n + 1);
                continue;
            }
            std::vector<std::string> out;
            // The strings lie end to end, each with its null, and an empty one closes the list.
            for (const wchar_t* p = buf.data(); *p != 0;) {
                std::wstring_view s(p);
                out.push_back(from_wide(s));
                p += s.size() + 1;
            }
            return out;
        }
        return fail("its buffer stayed too small for the drive strings");
    }

    Result<std::vector<FileAttr>> list_dir(const std::string& dir) override {
        std::wstring pattern = long_path(dir);
        if (pattern.empty() || pattern.back() != L'\\') pattern += L'\\';
        pattern += L'*';
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND) return std::vector<FileAttr>{};  // an empty root
            return fail(win::error_from(code, "open " + dir));
        }
        std::vector<FileAttr> out;
        for (;;) {
            std::wstring_view name(fd.cFileName);
            if (name != L"." && name != L"..") {
                FileAttr a;
                a.name = to_utf8_wtf(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), name.size()));
                a.size = static_cast<std::int64_t>((std::uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
                a.attributes = fd.dwFileAttributes;
                // dwReserved0 holds the tag only when the reparse attribute is set.
                if (a.is_reparse()) a.reparse_tag = fd.dwReserved0;
                a.modified = time_of(fd.ftLastWriteTime);
                out.push_back(std::move(a));
            }
            if (!FindNextFileW(h, &fd)) {
                // Read before FindClose, which may change the last error.
                DWORD code = GetLastError();
                FindClose(h);
                if (code == ERROR_NO_MORE_FILES) break;
                return fail(win::error_from(code, "readdir " + dir));
            }
        }
        return out;
    }

    Result<FileAttr> stat(const std::string& path) override {
        WIN32_FILE_ATTRIBUTE_DATA d;
        if (!GetFileAttributesExW(long_path(path).c_str(), GetFileExInfoStandard, &d)) {
            return fail(win::last_error("GetFileAttributesEx " + path));
        }
        FileAttr a;
        // The name comes from the path as asked, not from the disk, and reparse_tag keeps its
        // default because this call reports no tag.
        a.name = base_name(path);
        a.size = static_cast<std::int64_t>((std::uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
        a.attributes = d.dwFileAttributes;
        a.modified = time_of(d.ftLastWriteTime);
        return a;
    }

    Result<std::unique_ptr<FileReader>> open_read(const std::string& path) override {
        // Sharing read, write and delete lets other programs go on using, renaming or deleting the
        // file while it is read.
        HANDLE h = CreateFileW(long_path(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (h == INVALID_HANDLE_VALUE) return fail(win::last_error("open " + path));
        return std::unique_ptr<FileReader>(new WinReader(h));
    }
};

}  // namespace

Files& real_files() {
    static WinFiles f;
    return f;
}

}  // namespace qn::sys
