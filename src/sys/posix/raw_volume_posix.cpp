// Block devices over files: an image file read with pread. A "raw volume" here is an
// image file too.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ntfs/ntfs.h"

namespace qn::ntfs {
namespace {

// Owns the descriptor it is given and closes it on destruction. Reads use pread with an explicit
// offset, so they neither use nor move a shared file position.
class ImageFile final : public BlockDevice {
public:
    explicit ImageFile(int fd) : fd_(fd) {}
    ~ImageFile() override { ::close(fd_); }
    // Succeeds only when the whole buffer is filled; after a failure its start may already be
    // overwritten. If 512 bytes are asked for at 1000 and 300 arrive, the next pass asks for 212
    // at 1300.
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        std::size_t done = 0;
        while (done < buf.size()) {
            const ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fail("read at " + std::to_string(offset + done) + ": " + std::strerror(errno));
            }
            // Without this, a read past the end would loop forever, since done would stop growing.
            if (n == 0) return fail("read at " + std::to_string(offset + done) + ": end of the image");
            done += static_cast<std::size_t>(n);
        }
        return ok();
    }

private:
    int fd_;
};

}  // namespace

Result<std::shared_ptr<BlockDevice>> openImageFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error e("open " + path + ": " + std::strerror(errno));
        if (errno == ENOENT) e = std::move(e).with_not_exist();
        return fail(std::move(e));
    }
    return std::shared_ptr<BlockDevice>(std::make_shared<ImageFile>(fd));
}

Result<std::shared_ptr<BlockDevice>> openRawVolume(const std::string& device_path) {
    return openImageFile(device_path);
}

}  // namespace qn::ntfs
