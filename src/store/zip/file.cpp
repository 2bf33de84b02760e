// The archive's file on posix systems; the Windows one is in sys/win/archive_file_win.cpp.
#ifndef _WIN32
#include "store/zip/file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::zip {
namespace {

constexpr std::size_t kMaxIo = 1u << 30;
std::int64_t os_seek(int fd, std::int64_t off, int whence) { return lseek(fd, off, whence); }
long long os_write(int fd, const void* p, std::size_t n) { return ::write(fd, p, n); }
long long os_read(int fd, void* p, std::size_t n) { return ::read(fd, p, n); }
int os_truncate(int fd, std::int64_t size) { return ::ftruncate(fd, size); }
int os_sync(int fd) { return ::fsync(fd); }
int os_close(int fd) { return ::close(fd); }

// "<op> <path>: <reason>", the form file-system errors take in messages.
Error os_error(const char* op, const std::string& path, int err) {
    Error e(std::string(op) + " " + path + ": " + std::strerror(err));
    if (err == ENOENT) return std::move(e).with_not_exist();
    return e;
}

}  // namespace

class OsFile final : public File {
public:
    OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    // A failure to close is lost here; a caller that has to know calls close() first, which leaves
    // fd_ at -1 so that nothing is closed twice.
    ~OsFile() override {
        if (fd_ >= 0) os_close(fd_);
    }

    IoResult write(std::span<const std::uint8_t> data) override {
        // On an error r.n still tells how many bytes were written before it.
        IoResult r;
        if (fd_ < 0) {
            r.err = Error("write " + path_ + ": file already closed");
            return r;
        }
        while (r.n < data.size()) {
            const std::size_t chunk = std::min(data.size() - r.n, kMaxIo);
            const long long got = os_write(fd_, data.data() + r.n, chunk);
            if (got < 0) {
                // A signal arrived before any byte was moved, so the same request is repeated.
                if (errno == EINTR) continue;
                r.err = os_error("write", path_, errno);
                return r;
            }
            // No progress on a non-empty request would loop forever. errno is not set in this
            // case, so it is reported as a full disk.
            if (got == 0) {
                r.err = os_error("write", path_, ENOSPC);
                return r;
            }
            r.n += static_cast<std::size_t>(got);
        }
        return r;
    }

    // Moves the file's one position, which writes use too: a write after this continues where the
    // read stopped unless seek comes first.
    IoResult read_at(std::span<std::uint8_t> out, std::int64_t offset) override {
        IoResult r;
        if (fd_ < 0) {
            r.err = Error("read " + path_ + ": file already closed");
            return r;
        }
        if (os_seek(fd_, offset, SEEK_SET) < 0) {
            r.err = os_error("seek", path_, errno);
            return r;
        }
        while (r.n < out.size()) {
            const std::size_t chunk = std::min(out.size() - r.n, kMaxIo);
            const long long got = os_read(fd_, out.data() + r.n, chunk);
            if (got < 0) {
                if (errno == EINTR) continue;
                r.err = os_error("read", path_, errno);
                return r;
            }
            // The end of the file is not an error; the caller sees it as r.n smaller than
            // out.size().
            if (got == 0) break;
            r.n += static_cast<std::size_t>(got);
        }
        return r;
    }

    Status seek(std::int64_t offset) override {
        if (fd_ < 0) return fail("seek " + path_ + ": file already closed");
        if (os_seek(fd_, offset, SEEK_SET) < 0) return fail(os_error("seek", path_, errno));
        return ok();
    }

    Result<std::int64_t> tell() override {
        if (fd_ < 0) return fail("seek " + path_ + ": file already closed");
        const std::int64_t pos = os_seek(fd_, 0, SEEK_CUR);
        if (pos < 0) return fail(os_error("seek", path_, errno));
        return pos;
    }

    // Leaves the position alone. After cutting to 100 bytes with the position at 150, the next
    // write starts at 150 and bytes 100 to 149 read as zeros, so seek first.
    Status truncate(std::int64_t size) override {
        if (fd_ < 0) return fail("truncate " + path_ + ": file already closed");
        if (os_truncate(fd_, size) != 0) return fail(os_error("truncate", path_, errno));
        return ok();
    }

    Result<std::int64_t> size_on_disk() override {
        if (fd_ < 0) return fail("stat " + path_ + ": file already closed");
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(os_error("stat", path_, errno));
        // The file's length, including bytes written but not yet synced.
        return static_cast<std::int64_t>(st.st_size);
    }

    Status sync() override {
        if (fd_ < 0) return fail("sync " + path_ + ": file already closed");
        if (os_sync(fd_) != 0) return fail(os_error("sync", path_, errno));
        return ok();
    }

    Status close() override {
        if (fd_ < 0) return fail("close " + path_ + ": file already closed");
        const int fd = fd_;
        // Cleared before closing, even if that fails: the system may give the number to another
        // file, which a second close would then hit.
        fd_ = -1;
        if (os_close(fd) != 0) return fail(os_error("close", path_, errno));
        return ok();
    }

private:
    int fd_;
    std::string path_;
};

namespace {

Result<std::unique_ptr<File>> open_with(const std::string& path, int flags) {
    // Not inherited: the commands the collection runs must not hold the archive open.
    const int fd = ::open(path.c_str(), flags | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return fail(os_error("open", path, errno));
    return std::unique_ptr<File>(std::make_unique<OsFile>(fd, path));
}

}  // namespace

// An existing file is emptied at once.
Result<std::unique_ptr<File>> create_file(const std::string& path) { return open_with(path, O_CREAT | O_TRUNC); }

// Without O_CREAT a missing file is an error, marked as not existing by os_error.
Result<std::unique_ptr<File>> open_file(const std::string& path) { return open_with(path, 0); }

}  // namespace qn::zip
#endif  // !_WIN32
