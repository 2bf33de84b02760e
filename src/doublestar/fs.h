#pragma once
// What the glob matcher needs of a file-system view, and of the resolver that tells it
// about links. The source view and the registry view implement FS; a view that can
// say where links lead implements Resolver as well.
//
// View paths are "/"-separated with no leading "/": the first component is a drive
// letter without its colon ("C/Windows/Prefetch") or a registry hive
// ("HKEY_LOCAL_MACHINE/SOFTWARE"); "." is the root of the view.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::doublestar {

// Mode bits in the usual layout: the type bits above, permissions in the low nine bits.
using FileMode = std::uint32_t;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeIrregular = 1u << 19;
inline constexpr FileMode ModeType =
    ModeDir | ModeSymlink | ModeDevice | ModeNamedPipe | ModeSocket | ModeCharDevice | ModeIrregular;
inline constexpr FileMode ModePerm = 0777;

struct FileInfo {
    std::string name;  // base name
    std::int64_t size = 0;
    FileMode mode = 0;
    std::chrono::system_clock::time_point mod_time{};
    std::any sys;  // the view's own record (on Windows the Win32 attribute data)

    bool IsDir() const { return (mode & ModeDir) != 0; }
};

// One entry of a listing. `type` holds only type bits: ModeDir for a directory,
// ModeSymlink for a link, ModeIrregular for anything the listing cannot classify;
// a plain file has none. The matcher trusts an entry without any of these three bits
// to be a plain file and may skip its stat when only directories matter.
struct DirEntry {
    std::string name;
    FileMode type = 0;

    bool IsDir() const { return (type & ModeDir) != 0; }
};

class FS {
public:
    virtual ~FS() = default;
    // The entries of a directory, sorted by name.
    virtual Result<std::vector<DirEntry>> ReadDir(std::string_view path) = 0;
    // The same listing, handed out shared: a view that keeps listings (a cache) gives its
    // own, so a folder of 100,000 entries is not held twice while it is matched.
    virtual Result<std::shared_ptr<const std::vector<DirEntry>>> ReadDirShared(std::string_view path) {
        Result<std::vector<DirEntry>> l = ReadDir(path);
        if (!l) return fail(std::move(l).error());
        return std::make_shared<const std::vector<DirEntry>>(std::move(*l));
    }
    // The entries of a directory handed to `each` one at a time, in the order the view reads
    // them, with nothing kept: the matcher's last component needs only their names, and a
    // folder of 100,000 entries need not be held while its matches are made. On failure some
    // entries may already have been handed out.
    virtual Status ReadDirEach(std::string_view path, const std::function<void(const DirEntry&)>& each) {
        Result<std::shared_ptr<const std::vector<DirEntry>>> l = ReadDirShared(path);
        if (!l) return fail(std::move(l).error());
        for (const DirEntry& e : **l) each(e);
        return ok();
    }
    // Information about the item at the path (links on the way are the view's business).
    virtual Result<FileInfo> Stat(std::string_view path) = 0;
};

class Resolver {
public:
    virtual ~Resolver() = default;
    // Whether the entry at `path` (a listed directory joined with entry.name) is a link to
    // be treated as one: a symbolic link or a junction.
    virtual bool IsLink(std::string_view path, const DirEntry& entry) = 0;
    // The final path with every link resolved, in the resolver's normal form ("/"
    // separators; the system resolver also lower-cases it), or why it cannot be followed.
    virtual Result<std::string> RealPath(std::string_view path) = 0;
};

// "dir/name", or "name" when dir is the root ".".
inline std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir == "." || dir.empty()) return std::string(name);
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace qn::doublestar
