/*
 * Serves the view's calls from a real directory tree: HostPath turns a view path into a host path,
 * and the POSIX call on it yields an entry list, a FileInfo or a resolved path. Failures become
 * errors that name the view path as the caller gave it. The object keeps only its root, which no
 * method changes after construction, so calls need no order.
 */
#include "doublestar/testing/posix_fs.h"

#if !defined(_WIN32)
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qn::doublestar::testing {
namespace {

Error errno_error(std::string_view op, std::string_view path, int err) {
    Error e(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
    // ENOTDIR counts as not existing too: when C/file is a regular file, nothing can exist at
    // C/file/x.
    if (err == ENOENT || err == ENOTDIR) return std::move(e).with_not_exist();
    return e;
}

FileMode mode_of(const struct stat& st) {
    // Keeps only the nine permission bits, so 0100644 gives 0644; a regular file gets no type bit
    // below.
    FileMode m = static_cast<FileMode>(st.st_mode & 0777);
    if (S_ISDIR(st.st_mode)) m |= ModeDir;
    else if (S_ISLNK(st.st_mode)) m |= ModeSymlink;
    else if (S_ISFIFO(st.st_mode)) m |= ModeNamedPipe;
    else if (S_ISSOCK(st.st_mode)) m |= ModeSocket;
    else if (S_ISCHR(st.st_mode)) m |= ModeDevice | ModeCharDevice;
    else if (S_ISBLK(st.st_mode)) m |= ModeDevice;
    else if (!S_ISREG(st.st_mode)) m |= ModeIrregular;
    return m;
}

}  // namespace

// Trailing slashes go because HostPath adds its own separator: /tmp/t// becomes /tmp/t, while a
// lone / stays.
PosixFS::PosixFS(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string PosixFS::HostPath(std::string_view path) const {
    if (path == "." || path.empty()) return root_;
    std::string out;
    out.reserve(root_.size() + 1 + path.size());
    out.append(root_);
    out.push_back('/');
    out.append(path);
    return out;
}

Result<std::vector<DirEntry>> PosixFS::ReadDir(std::string_view path) {
    const std::string host = HostPath(path);
    DIR* d = ::opendir(host.c_str());
    if (d == nullptr) return fail(errno_error("open", path, errno));
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        DirEntry entry;
        entry.name.assign(n);
        switch (e->d_type) {
        case DT_REG: entry.type = 0; break;
        case DT_DIR: entry.type = ModeDir; break;
        case DT_LNK: entry.type = ModeSymlink; break;
        case DT_FIFO: entry.type = ModeNamedPipe; break;
        case DT_SOCK: entry.type = ModeSocket; break;
        case DT_CHR: entry.type = ModeDevice | ModeCharDevice; break;
        case DT_BLK: entry.type = ModeDevice; break;
        default: entry.type = ModeIrregular; break;  // the file system does not say
        }
        out.push_back(std::move(entry));
        errno = 0;
    }
    // Saved before closedir, which may change errno.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(errno_error("readdir", path, err));
    // readdir promises no order; sorting by bytes makes listings repeatable.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

Result<FileInfo> PosixFS::Stat(std::string_view path) {
    struct stat st {};
    if (::stat(HostPath(path).c_str(), &st) != 0) return fail(errno_error("stat", path, errno));
    FileInfo info;
    const std::size_t slash = path.rfind('/');
    // The name comes from the path as asked, so a followed link keeps its own name, not its
    // target's.
    info.name.assign(slash == std::string_view::npos ? path : path.substr(slash + 1));
    info.size = st.st_size;
    info.mode = mode_of(st);
    info.mod_time = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime));
    return info;
}

bool PosixFS::IsLink(std::string_view, const DirEntry& entry) { return (entry.type & ModeSymlink) != 0; }

Result<std::string> PosixFS::RealPath(std::string_view path) {
    char buf[PATH_MAX];
    if (::realpath(HostPath(path).c_str(), buf) == nullptr) return fail(errno_error("realpath", path, errno));
    return std::string(buf);
}

}  // namespace qn::doublestar::testing
#endif
