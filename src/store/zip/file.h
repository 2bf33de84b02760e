#pragma once
// The archive's file as the zip writer sees it: an open file it writes, reads back,
// cuts and flushes, but never opens or closes. Tests put failing files behind it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace qn::zip {

// The bytes a write or read took and, when it failed, why. A write that takes fewer
// bytes than given without an error is a short write; the caller treats it as a failure.
struct IoResult {
    std::size_t n = 0;
    std::optional<Error> err;
    bool ok() const { return !err; }
};

class File {
public:
    virtual ~File() = default;
    // Writes at the current position and moves it on.
    virtual IoResult write(std::span<const std::uint8_t> data) = 0;
    // Reads at `offset`; fewer bytes than asked only at the end of the file (n < size,
    // no error). May move the current position (as ReadFile does on Windows).
    virtual IoResult read_at(std::span<std::uint8_t> out, std::int64_t offset) = 0;
    // Moves the current position to `offset` from the start.
    virtual Status seek(std::int64_t offset) = 0;
    // The current position.
    virtual Result<std::int64_t> tell() = 0;
    virtual Status truncate(std::int64_t size) = 0;
    // Flushes the file's data to its disk.
    virtual Status sync() = 0;
    // The file's size as its file system has it: after a failed write the only sure
    // account of what the disk took. Files that cannot tell answer an error.
    virtual Result<std::int64_t> size_on_disk() { return fail("the file's size is not known"); }
    // Releases the file; only its owner calls this, never the zip writer.
    virtual Status close() = 0;
};

// The operating system's file behind File, unbuffered, so that a full disk shows at the
// write that hit it. `path` is UTF-8.
class OsFile;
// Creates (or empties) the file at `path` for reading and writing.
Result<std::unique_ptr<File>> create_file(const std::string& path);
// Opens an existing file for reading and writing, at position 0.
Result<std::unique_ptr<File>> open_file(const std::string& path);

}  // namespace qn::zip
