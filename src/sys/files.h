#pragma once
// Plain file access by Windows path: the drive strings, one directory's entries, the
// attributes of one item, and reading a file. The collector's plain view stands on it
// until the checked source view exists. Paths are Windows paths ("C:\Windows\x").
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace qn::sys {

inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagNameSurrogate = 0x20000000;

struct FileAttr {
    std::string name;  // last component as listed (or as asked, for a stat)
    std::int64_t size = 0;
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;  // known only from a listing
    Time modified{};                // zero when unknown

    bool is_dir() const { return (attributes & kFileAttributeDirectory) != 0; }
    bool is_reparse() const { return (attributes & kFileAttributeReparsePoint) != 0; }
};

class FileReader {
public:
    virtual ~FileReader() = default;
    // Up to buf.size() bytes; 0 at the end of the file.
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

class Files {
public:
    virtual ~Files() = default;
    // The strings GetLogicalDriveStringsW gives ("C:\\"), in its order.
    virtual Result<std::vector<std::string>> drive_strings() = 0;
    // GetDriveTypeW of a drive root: 0 unknown, 1 no root, 2 removable, 3 fixed, 4 remote,
    // 5 CD-ROM, 6 RAM disk.
    virtual std::uint32_t drive_type(const std::string& root) { (void)root; return 3; }
    // The entries of a directory, "." and ".." left out, in the system's order.
    virtual Result<std::vector<FileAttr>> list_dir(const std::string& dir) = 0;
    // The attributes of one item (not-exist errors carry is_not_exist()).
    virtual Result<FileAttr> stat(const std::string& path) = 0;
    // Opens a file for reading, sharing read, write and delete with other openers.
    virtual Result<std::unique_ptr<FileReader>> open_read(const std::string& path) = 0;
};

// The process-wide implementation; tests install a fake with set_files.
Files& files();
void set_files(Files* f);  // nullptr restores the real one

}  // namespace qn::sys
