// Block devices on Windows: a raw volume (\\.\E:) or an image file, read with ReadFile at
// explicit offsets. A volume handle accepts only whole, aligned sectors: requests that are
// not 4096-aligned in offset, size and buffer go through an aligned bounce buffer.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/utf.h"
#include "ntfs/ntfs.h"
#include "sys/win/win_error.h"

namespace qn::ntfs {
namespace {

constexpr std::size_t kAlign = 4096;
// A multiple of kAlign, so cutting a long aligned read into pieces of this size in direct keeps
// each piece aligned.
constexpr std::size_t kMaxRead = 1 << 20;

class WinDevice final : public BlockDevice {
public:
    WinDevice(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
    ~WinDevice() override { CloseHandle(h_); }

    Status read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        // Held for the whole read because bounce_ is shared by all callers.
        std::lock_guard lock(mutex_);
        const bool aligned = offset % kAlign == 0 && buf.size() % kAlign == 0 &&
                             reinterpret_cast<std::uintptr_t>(buf.data()) % kAlign == 0;
        if (aligned) return direct(offset, buf);
        // The aligned piece around the request, in bounded steps.
        std::size_t done = 0;
        while (done < buf.size()) {
            const std::uint64_t at = offset + done;
            // A request for 100 bytes at 5000 gives start 4096, skip 904 and len 4096. A 2 MiB
            // request there takes 1047672 bytes first, so the next piece starts at 1052672, which
            // is 257 * 4096, and skip is 0 from then on.
            const std::uint64_t start = at - at % kAlign;
            const std::size_t skip = static_cast<std::size_t>(at - start);
            const std::size_t want = std::min(buf.size() - done, kMaxRead - skip);
            const std::size_t len = (skip + want + kAlign - 1) / kAlign * kAlign;
            std::span<std::uint8_t> b = bounce(len);
            auto st = direct(start, b);
            if (!st) {
                // At the very end of a device the rounded piece may not exist: ask exactly.
                if (skip == 0 && want == buf.size() - done) return direct(at, buf.subspan(done));
                return st;
            }
            std::memcpy(buf.data() + done, b.data() + skip, want);
            done += want;
        }
        return ok();
    }

private:
    Status direct(std::uint64_t offset, std::span<std::uint8_t> buf) {
        std::size_t done = 0;
        // ReadFile may return less than asked, so the loop goes on until buf is full, or a read
        // fails or gives nothing.
        while (done < buf.size()) {
            const std::uint64_t at = offset + done;
            const DWORD want = static_cast<DWORD>(std::min(buf.size() - done, kMaxRead));
            OVERLAPPED ov{};
            // The handle is opened without overlapped mode, so ReadFile still blocks and takes
            // just the position from here: 0x123456000 splits into 0x23456000 and 1.
            ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
            ov.OffsetHigh = static_cast<DWORD>(at >> 32);
            DWORD got = 0;
            if (!ReadFile(h_, buf.data() + done, want, &got, &ov))
                return fail(sys::win::last_error("read " + path_ + " at " + std::to_string(at)));
            if (got == 0) return fail("read " + path_ + " at " + std::to_string(at) + ": end of the device");
            done += got;
        }
        return ok();
    }
    std::span<std::uint8_t> bounce(std::size_t len) {
        // One extra kAlign leaves room to move the start up to a boundary: an address 16 past one
        // gets pad 4080. The span is valid until the next call, which may reallocate.
        if (bounce_.size() < len + kAlign) bounce_.resize(len + kAlign);
        auto p = reinterpret_cast<std::uintptr_t>(bounce_.data());
        const std::size_t pad = (kAlign - p % kAlign) % kAlign;
        return std::span<std::uint8_t>(bounce_.data() + pad, len);
    }

    HANDLE h_;
    std::string path_;
    std::mutex mutex_;
    std::vector<std::uint8_t> bounce_;
};

Result<std::shared_ptr<BlockDevice>> openDevice(const std::string& path) {
    HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(sys::win::last_error("open " + path));
    return std::shared_ptr<BlockDevice>(std::make_shared<WinDevice>(h, path));
}

}  // namespace

Result<std::shared_ptr<BlockDevice>> openImageFile(const std::string& path) { return openDevice(path); }

Result<std::shared_ptr<BlockDevice>> openRawVolume(const std::string& device_path) { return openDevice(device_path); }

}  // namespace qn::ntfs
