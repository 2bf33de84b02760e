// Devices that need no operating system: bytes in memory.
#include <cstring>

#include "ntfs/internal.h"

namespace qn::ntfs {

namespace {

class MemoryDevice final : public BlockDevice {
public:
    explicit MemoryDevice(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    Status read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (!detail::fits(bytes_.size(), offset, buf.size()))
            return fail("read of " + std::to_string(buf.size()) + " bytes at " + std::to_string(offset) +
                        " beyond the end of the device (" + std::to_string(bytes_.size()) + " bytes)");
        if (!buf.empty()) std::memcpy(buf.data(), bytes_.data() + offset, buf.size());
        return ok();
    }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::shared_ptr<BlockDevice> memoryDevice(std::vector<std::uint8_t> bytes) {
    return std::make_shared<MemoryDevice>(std::move(bytes));
}

}  // namespace qn::ntfs
