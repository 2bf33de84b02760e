// The archive's file on Windows, through the Win32 file calls: their errors carry the
// system's own wording and code (the C runtime turns a full disk into EINVAL).
#include <windows.h>

#include <algorithm>

#include "base/utf.h"
#include "store/zip/file.h"
#include "sys/win/win_error.h"

namespace qn::zip {
namespace {

// ReadFile and WriteFile take a DWORD count.
constexpr std::size_t kMaxIo = 1u << 30;

Error closed(const char* op, const std::string& path) {
    return Error(std::string(op) + " " + path + ": file already closed");
}

// "<op> <path>: <system text>", carrying the Win32 code.
Error os_error(const char* op, const std::string& path, DWORD code) {
    // The code is passed in, read by the caller right after the failing call, because later system
    // calls may replace the thread's last error.
    return sys::win::error_from(code, std::string(op) + " " + path);
}

}  // namespace

// Owns the handle. INVALID_HANDLE_VALUE in h_ marks the file as closed, and each public operation
// tests for it first. Writes go to the handle's current position, which seek() sets and truncate()
// restores.
class OsFile final : public File {
public:
    OsFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
    // A failure to close is lost here; a caller that needs to know calls close() first.
    ~OsFile() override {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }

    // Writes in pieces of at most 1 GiB, so 2.5 GiB takes three calls when each completes. `n`
    // counts the bytes that were written even when `err` is set, so the caller knows how far the
    // file got.
    IoResult write(std::span<const std::uint8_t> data) override {
        IoResult r;
        if (h_ == INVALID_HANDLE_VALUE) {
            r.err = closed("write", path_);
            return r;
        }
        while (r.n < data.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min(data.size() - r.n, kMaxIo));
            DWORD got = 0;
            const BOOL done = WriteFile(h_, data.data() + r.n, chunk, &got, nullptr);
            const DWORD code = done ? 0 : GetLastError();
            r.n += got;
            if (!done) {
                r.err = os_error("write", path_, code);
                return r;
            }
            if (got == 0) return r;  // short write: the caller's to judge
        }
        return r;
    }

    // Fills `out` from an absolute offset. Reaching the end of the file is no error: `n` is then
    // smaller than the buffer. On a synchronous handle such as this one ReadFile also moves the
    // file position, so seek before writing again.
    IoResult read_at(std::span<std::uint8_t> out, std::int64_t offset) override {
        IoResult r;
        if (h_ == INVALID_HANDLE_VALUE) {
            r.err = closed("read", path_);
            return r;
        }
        while (r.n < out.size()) {
            const DWORD chunk = static_cast<DWORD>(std::min(out.size() - r.n, kMaxIo));
            const auto at = static_cast<std::uint64_t>(offset) + r.n;
            OVERLAPPED ov{};
            // The 64-bit offset travels in two halves: 5 GiB is 0x140000000, giving Offset
            // 0x40000000 and OffsetHigh 1.
            ov.Offset = static_cast<DWORD>(at);
            ov.OffsetHigh = static_cast<DWORD>(at >> 32);
            DWORD got = 0;
            if (!ReadFile(h_, out.data() + r.n, chunk, &got, &ov)) {
                const DWORD code = GetLastError();
                // A positioned read past the end fails with this code instead of reading 0.
                if (code == ERROR_HANDLE_EOF) break;
                r.err = os_error("read", path_, code);
                return r;
            }
            if (got == 0) break;
            r.n += got;
        }
        return r;
    }

    Status seek(std::int64_t offset) override {
        if (h_ == INVALID_HANDLE_VALUE) return fail(closed("seek", path_));
        return move_to(offset);
    }

    Result<std::int64_t> tell() override {
        if (h_ == INVALID_HANDLE_VALUE) return fail(closed("seek", path_));
        LARGE_INTEGER zero{}, pos{};
        // Moving by zero from the current position changes nothing and reports where it is; hence
        // the "seek" in the error text.
        if (!SetFilePointerEx(h_, zero, &pos, FILE_CURRENT)) return fail(os_error("seek", path_, GetLastError()));
        return static_cast<std::int64_t>(pos.QuadPart);
    }

    // Like ftruncate: the size changes, the position does not.
    Status truncate(std::int64_t size) override {
        if (h_ == INVALID_HANDLE_VALUE) return fail(closed("truncate", path_));
        // SetEndOfFile cuts or extends at the current position, so the position is saved, moved to
        // `size` and put back. With the position at 100 and a size of 40, the file ends at 40 and
        // the position is 100 again, past the end.
        QN_TRY(const std::int64_t pos, tell());
        if (auto s = move_to(size); !s) return s;
        // The code is read before the move back, which could overwrite it. The position is
        // restored even when the resize failed, and the resize error is then the one reported.
        const DWORD code = SetEndOfFile(h_) ? 0 : GetLastError();
        auto back = move_to(pos);
        if (code != 0) return fail(os_error("truncate", path_, code));
        return back;
    }

    // The file's length in bytes as the system has it, not the space allocated for it on the
    // volume.
    Result<std::int64_t> size_on_disk() override {
        if (h_ == INVALID_HANDLE_VALUE) return fail(closed("stat", path_));
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h_, &size)) return fail(os_error("stat", path_, GetLastError()));
        return static_cast<std::int64_t>(size.QuadPart);
    }

    Status sync() override {
        if (h_ == INVALID_HANDLE_VALUE) return fail(closed("sync", path_));
        if (!FlushFileBuffers(h_)) return fail(os_error("sync", path_, GetLastError()));
        return ok();
    }

    Status close() override {
        if (h_ == INVALID_HANDLE_VALUE) return fail(closed("close", path_));
        HANDLE h = h_;
        // Cleared before CloseHandle, so that the destructor cannot close the same handle value
        // again, even when this close fails. A second close() gets the "already closed" error.
        h_ = INVALID_HANDLE_VALUE;
        if (!CloseHandle(h)) return fail(os_error("close", path_, GetLastError()));
        return ok();
    }

private:
    // Absolute move without a closed check: callers have made it. Moving past the end is allowed
    // and does not by itself grow the file.
    Status move_to(std::int64_t offset) {
        LARGE_INTEGER to{};
        to.QuadPart = offset;
        if (!SetFilePointerEx(h_, to, nullptr, FILE_BEGIN)) return fail(os_error("seek", path_, GetLastError()));
        return ok();
    }

    HANDLE h_;
    std::string path_;
};

namespace {

Result<std::unique_ptr<File>> open_with(const std::string& path, DWORD disposition) {
    // Not inherited: the commands the collection runs must not hold the archive open.
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = FALSE;
    // Others may read the archive while it grows, but nobody else writes it.
    HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, &sa,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null; the same value marks a
    // closed OsFile, so none is built around it.
    if (h == INVALID_HANDLE_VALUE) return fail(os_error("open", path, GetLastError()));
    return std::unique_ptr<File>(std::make_unique<OsFile>(h, path));
}

}  // namespace

// CREATE_ALWAYS empties a file that is already there.
Result<std::unique_ptr<File>> create_file(const std::string& path) { return open_with(path, CREATE_ALWAYS); }

// A missing file is an error here. The position starts at 0, so appending needs a seek to the end
// first.
Result<std::unique_ptr<File>> open_file(const std::string& path) { return open_with(path, OPEN_EXISTING); }

}  // namespace qn::zip
