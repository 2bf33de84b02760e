#pragma once
// Files for the zip writer's File seam in tests: an in-memory file, and a wrapper that
// injects the failures of a real disk (full, refusing to truncate or to flush).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/zip/file.h"

namespace qn::testing {

// Bytes that do not compress: a xorshift stream from `start`.
inline std::vector<std::uint8_t> xorshift_bytes(std::size_t n, std::uint32_t start) {
    std::vector<std::uint8_t> b(n);
    std::uint32_t x = start;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<std::uint8_t>(x);
    }
    return b;
}

// A file in memory. read_at moves the position, as ReadFile does on Windows, so the
// writer must put it back.
class MemFile : public zip::File {
public:
    zip::IoResult write(std::span<const std::uint8_t> data) override;
    zip::IoResult read_at(std::span<std::uint8_t> out, std::int64_t offset) override;
    Status seek(std::int64_t offset) override;
    Result<std::int64_t> tell() override;
    Status truncate(std::int64_t size) override;
    Status sync() override;
    Status close() override;

    std::vector<std::uint8_t> data;
    std::int64_t pos = 0;
    int syncs = 0;
};

// Wraps another file and fails like a disk would.
class FaultyFile : public zip::File {
public:
    explicit FaultyFile(zip::File& inner) : inner_(inner) {}

    // The disk holds `bytes`: a write beyond it stores what fits and fails with "no space
    // left on device". Space comes back when the file is cut back.
    std::optional<std::int64_t> capacity;
    // The next write fails at once (after `partial` bytes of it).
    bool fail_next_write = false;
    std::size_t partial = 0;
    // The write that takes the file past this size fails there (once).
    std::optional<std::int64_t> fail_at_size;
    // Accepts fewer bytes than given, without an error (once).
    std::optional<std::int64_t> short_at_size;
    bool fail_truncate = false;
    bool fail_sync = false;
    // Every read fails, as on a medium that stopped answering reads.
    bool fail_reads = false;
    int writes_failed = 0;

    zip::IoResult write(std::span<const std::uint8_t> data) override;
    zip::IoResult read_at(std::span<std::uint8_t> out, std::int64_t offset) override;
    Status seek(std::int64_t offset) override;
    Result<std::int64_t> tell() override;
    Status truncate(std::int64_t size) override;
    Status sync() override;
    Status close() override;

private:
    zip::File& inner_;
};

// The parts of an archive a test looks at, parsed independently of the writer.
struct ZipEntryInfo {
    std::string name;
    std::uint16_t version_made = 0, version_needed = 0, flags = 0, method = 0, time = 0, date = 0;
    std::uint32_t crc = 0, csize32 = 0, usize32 = 0, offset32 = 0;
    std::uint64_t csize = 0, usize = 0, offset = 0;  // after the ZIP64 field
    std::string extra, comment;
    bool zip64_field = false;
    // From the local header and the data descriptor behind the data.
    std::uint16_t local_flags = 0, local_method = 0, local_version = 0;
    std::string local_extra;
    std::uint32_t desc_crc = 0;
    std::uint64_t desc_csize = 0, desc_usize = 0;
    std::size_t desc_len = 0;
};

struct ZipInfo {
    std::vector<ZipEntryInfo> entries;
    bool zip64_end = false;
    std::uint16_t end_count = 0, end_total = 0;
    std::uint32_t end_dir_size = 0, end_dir_offset = 0;
    std::uint64_t dir_size = 0, dir_offset = 0, count = 0;
};

// Reads the end records, the central directory, each local header and data descriptor.
// `read` gives the bytes at an offset; `size` is the file's size.
Result<ZipInfo> parse_zip(const std::function<std::string(std::uint64_t, std::size_t)>& read, std::uint64_t size);
Result<ZipInfo> parse_zip(const std::vector<std::uint8_t>& bytes);

// The plain content of the first entry of that name in a complete archive: decrypted,
// inflated, its CRC-32 checked against the directory's.
Result<std::string> read_zip_entry(const std::vector<std::uint8_t>& bytes, const std::string& name);

// Flips one bit of the file at `offset`.
void flip_byte(const std::string& path, std::uint64_t offset);

// The 40-byte test password from tests/data.
std::string test_password();

// A source of one fixed password, for reading with the wrong one.
std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)> password_source(std::string pw);

}  // namespace qn::testing
