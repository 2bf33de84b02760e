#pragma once
// A small C++ face over libntfs-3g: paths in UTF-8, errors as exceptions, inodes closed
// by scope. libntfs-3g keeps no table of open inodes, so an inode must never be open
// twice: every operation here opens what it needs and closes it before returning.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ntfs3g.h"

namespace ntfsgen {

// Throws std::runtime_error naming `what` and the current errno.
[[noreturn]] void fail(const std::string& what);

std::vector<ntfschar> ntfsName(const std::string& utf8);

// "/a/b" → {"/a", "b"}; "/a/b:s" → file "/a/b", stream "s".
struct Split {
    std::string parent, name, stream;
};
Split splitPath(const std::string& path);

class Inode {
public:
    Inode() = default;
    explicit Inode(ntfs_inode* ni) : ni_(ni) {}
    ~Inode() { close(); }
    Inode(Inode&& o) noexcept : ni_(o.release()) {}
    Inode& operator=(Inode&& o) noexcept;
    Inode(const Inode&) = delete;
    Inode& operator=(const Inode&) = delete;

    ntfs_inode* get() const { return ni_; }
    ntfs_inode* operator->() const { return ni_; }
    explicit operator bool() const { return ni_ != nullptr; }
    ntfs_inode* release() {
        ntfs_inode* n = ni_;
        ni_ = nullptr;
        return n;
    }
    void close();
    std::uint64_t record() const { return ni_->mft_no; }
    std::uint16_t sequence() const { return le16_to_cpu(ni_->mrec->sequence_number); }

private:
    ntfs_inode* ni_ = nullptr;
};

// An open data stream of a file (the unnamed one, or a named one).
class Stream {
public:
    Stream(Inode ni, ntfs_attr* na) : ni_(std::move(ni)), na_(na) {}
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ntfs_attr* attr() const { return na_; }
    void write(std::uint64_t offset, std::string_view data);
    void truncate(std::uint64_t size);

private:
    Inode ni_;
    ntfs_attr* na_;
};

class Volume {
public:
    Volume(const std::string& image, bool writable);
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    ntfs_volume* raw() const { return vol_; }
    // Unmounts, reporting a failure to write the volume back.
    void close();

    Inode open(const std::string& path);
    Inode tryOpen(const std::string& path);
    std::uint64_t mkdir(const std::string& path);
    std::uint64_t create(const std::string& path);
    // Opens a data stream of an existing file; a named one is added when missing.
    std::unique_ptr<Stream> stream(const std::string& path, const std::string& name = {});
    void write(const std::string& path, std::string_view data, const std::string& name = {});
    void link(const std::string& existing, const std::string& path);
    void remove(const std::string& path);
    // Adds FILE_ATTRIBUTE_* flags the way the "system.ntfs_attrib" extended attribute does.
    void addAttributes(const std::string& path, std::uint32_t flags);
    void setReparse(const std::string& path, std::string_view data);
    // Adds an 8.3 name; a name that is its own short form becomes one Win32+DOS name.
    void setDosName(const std::string& path, const std::string& shortName);
    // Changes the namespace of the name `path` ends in, in the record and in the index.
    void setNamespace(const std::string& path, std::uint8_t nameSpace);
    // The $FILE_NAME value by which `path` is named in its parent.
    std::string fileNameValue(const std::string& path);
    // Puts an index entry into a directory without touching the record it names.
    void addIndexEntry(const std::string& dir, std::string fileName, std::uint64_t ref);

    // Marks every free cluster in use, without an owner, except `holes` single clusters
    // one apart in the data zone and a few after the MFT (so that it can still grow):
    // whatever is allocated next gets one cluster per run. release() gives them back.
    struct Reservation {
        std::vector<std::pair<s64, s64>> runs;  // first cluster, count
    };
    Reservation leaveSingleClusterHoles(std::size_t holes);
    void release(const Reservation& r);

private:
    ntfs_volume* vol_ = nullptr;
};

}  // namespace ntfsgen
