/*
 * Implements path-based editing of a mounted NTFS image. An operation typically splits its path,
 * opens the parent directory and the file as Inode objects, converts the name to UTF-16, makes a
 * library call and sends a bad result to fail. When a file and its parent are open together, a
 * successful operation closes the file into the open parent or hands both to the library.
 * Volume::close must come after the streams and inodes are gone. leaveSingleClusterHoles and
 * release are a pair that edits the cluster bitmap directly.
 */
#include "image.h"

extern "C" {
#include <ntfs-3g/bitmap.h>
}

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ntfsgen {

void fail(const std::string& what) {
    // Read first, because building the message can change errno. A value of 0 gives the plain word
    // "failed".
    const int e = errno;
    throw std::runtime_error(what + ": " + (e ? std::strerror(e) : "failed"));
}

// Decodes UTF-8 and stores little-endian UTF-16, as NTFS keeps names. The result's size counts
// 16-bit units, not characters, which is the length the library calls take.
std::vector<ntfschar> ntfsName(const std::string& utf8) {
    std::vector<ntfschar> out;
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n;) {
        char32_t c = s[i];
        int more = 0;
        if (c >= 0xF0) {
            c &= 0x07;
            more = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            more = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            more = 1;
        }
        // i + more is the index of the character's last byte, so a name cut off in the middle is
        // refused before the loop reads past its end.
        if (more && i + more >= n) throw std::runtime_error("bad UTF-8 in name: " + utf8);
        for (int k = 1; k <= more; ++k) c = (c << 6) | (s[i + k] & 0x3F);
        i += 1 + more;
        if (c >= 0x10000) {
            // Beyond 16 bits a character takes a surrogate pair: U+1F600 leaves 0xF600, whose
            // upper ten bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
            c -= 0x10000;
            out.push_back(cpu_to_le16(static_cast<u16>(0xD800 + (c >> 10))));
            out.push_back(cpu_to_le16(static_cast<u16>(0xDC00 + (c & 0x3FF))));
        } else {
            out.push_back(cpu_to_le16(static_cast<u16>(c)));
        }
    }
    return out;
}

Split splitPath(const std::string& path) {
    if (path.empty() || path[0] != '/') throw std::runtime_error("not an absolute path: " + path);
    Split s;
    const auto slash = path.rfind('/');
    // For "/a" the text before the slash is empty, so the root has to be named explicitly.
    s.parent = slash == 0 ? "/" : path.substr(0, slash);
    s.name = path.substr(slash + 1);
    if (const auto colon = s.name.find(':'); colon != std::string::npos) {
        s.stream = s.name.substr(colon + 1);
        s.name.resize(colon);
    }
    return s;
}

Inode& Inode::operator=(Inode&& o) noexcept {
    // Without this test a self-assignment would close the inode and leave the object empty.
    if (this != &o) {
        close();
        ni_ = o.release();
    }
    return *this;
}

void Inode::close() {
    // release() empties the object before the result is known, so a failed close is not tried
    // again by the destructor.
    if (ni_ && ntfs_inode_close(release()) != 0) fail("cannot close an inode");
}

// Runs before the members are destroyed, so the attribute is closed while its inode is still open.
// A compressed stream needs ntfs_attr_pclose first, to complete its last data.
Stream::~Stream() {
    if ((na_->data_flags & ATTR_COMPRESSION_MASK) != 0) ntfs_attr_pclose(na_);
    ntfs_attr_close(na_);
}

void Stream::write(std::uint64_t offset, std::string_view data) {
    // Whole compression units at a time, so that a compressed stream is compressed
    // as it is written.
    constexpr std::size_t kChunk = 64 * 1024;
    std::size_t done = 0;
    while (done < data.size()) {
        const std::size_t want = std::min(kChunk, data.size() - done);
        const s64 n = ntfs_attr_pwrite(na_, static_cast<s64>(offset + done), static_cast<s64>(want), data.data() + done);
        // A short write continues where it stopped; 150000 bytes go out as 65536, 65536 and 18928
        // when each call takes all it is offered. A result of 0 is an error too, or the loop would
        // not end.
        if (n <= 0) fail("cannot write at offset " + std::to_string(offset + done));
        done += static_cast<std::size_t>(n);
    }
}

void Stream::truncate(std::uint64_t size) {
    if (ntfs_attr_truncate(na_, static_cast<s64>(size)) != 0) fail("cannot set the stream size");
}

Volume::Volume(const std::string& image, bool writable) {
    vol_ = ntfs_mount(image.c_str(), writable ? NTFS_MNT_EXCLUSIVE : NTFS_MNT_RDONLY);
    if (!vol_) fail("cannot mount " + image);
    // Files created in a compressed directory are compressed only while this is set
    // (current libntfs-3g sets it when mounting; older releases did not).
    if (writable) NVolSetCompression(vol_);
}

Volume::~Volume() {
    if (vol_) ntfs_umount(vol_, FALSE);
}

void Volume::close() {
    // Cleared before unmounting, so that the destructor does not unmount again even when fail
    // throws.
    ntfs_volume* v = vol_;
    vol_ = nullptr;
    if (v && ntfs_umount(v, FALSE) != 0) fail("cannot unmount the volume");
}

Inode Volume::tryOpen(const std::string& path) {
    return Inode(ntfs_pathname_to_inode(vol_, nullptr, path.c_str()));
}

Inode Volume::open(const std::string& path) {
    Inode ni = tryOpen(path);
    if (!ni) fail("cannot open " + path);
    return ni;
}

namespace {

// Shared by mkdir and create, which differ only in the type. Returns the MFT record number, read
// before the close frees the inode.
std::uint64_t createIn(Volume& v, const std::string& path, mode_t type) {
    const Split s = splitPath(path);
    Inode dir = v.open(s.parent);
    const auto name = ntfsName(s.name);
    ntfs_inode* ni = ntfs_create(dir.get(), const_cpu_to_le32(0), name.data(), static_cast<u8>(name.size()), type);
    if (!ni) fail("cannot create " + path);
    const std::uint64_t record = ni->mft_no;
    // Closing updates the entry in the parent's index; passing the open directory keeps the
    // library from opening it a second time.
    if (ntfs_inode_close_in_dir(ni, dir.get()) != 0) fail("cannot close " + path);
    return record;
}

bool sameName(const FILE_NAME_ATTR* fn, const std::vector<ntfschar>& name) {
    return fn->file_name_length == name.size() &&
           std::memcmp(fn->file_name, name.data(), name.size() * sizeof(ntfschar)) == 0;
}

// The $FILE_NAME of `ni` that names it `name` in `dir`; the search context is the caller's.
FILE_NAME_ATTR* findName(ntfs_attr_search_ctx* ctx, std::uint64_t dir, const std::vector<ntfschar>& name,
                         u32* length = nullptr) {
    // Each call continues after the previous match, because a file has a $FILE_NAME for each hard
    // link and one more for a separate DOS name. The result points into the record held by ctx and
    // is valid only until that context is released.
    while (ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx) == 0) {
        auto* fn = reinterpret_cast<FILE_NAME_ATTR*>(reinterpret_cast<u8*>(ctx->attr) +
                                                     le16_to_cpu(ctx->attr->value_offset));
        // MREF_LE drops the sequence number, leaving the record number to compare with dir.
        if (MREF_LE(fn->parent_directory) == dir && sameName(fn, name)) {
            if (length) *length = le32_to_cpu(ctx->attr->value_length);
            return fn;
        }
    }
    return nullptr;
}

}  // namespace

std::uint64_t Volume::mkdir(const std::string& path) { return createIn(*this, path, S_IFDIR); }

std::uint64_t Volume::create(const std::string& path) { return createIn(*this, path, S_IFREG); }

std::unique_ptr<Stream> Volume::stream(const std::string& path, const std::string& name) {
    Inode ni = open(path);
    ntfs_attr* na = nullptr;
    if (name.empty()) {
        na = ntfs_attr_open(ni.get(), AT_DATA, AT_UNNAMED, 0);
    } else {
        auto n = ntfsName(name);
        const auto len = static_cast<u32>(n.size());
        if (!ntfs_attr_exist(ni.get(), AT_DATA, n.data(), len) &&
            ntfs_attr_add(ni.get(), AT_DATA, n.data(), static_cast<u8>(len), nullptr, 0) != 0)
            fail("cannot add the stream " + path + ":" + name);
        na = ntfs_attr_open(ni.get(), AT_DATA, n.data(), len);
    }
    if (!na) fail("cannot open the data of " + path + (name.empty() ? "" : ":" + name));
    // The Stream takes over the inode, so the file stays open until the Stream is destroyed, which
    // must happen before another operation opens the same path.
    return std::make_unique<Stream>(std::move(ni), na);
}

void Volume::write(const std::string& path, std::string_view data, const std::string& name) {
    // The temporary Stream closes at the end of this statement. Nothing is truncated, so the tail
    // of longer old data remains.
    stream(path, name)->write(0, data);
}

void Volume::link(const std::string& existing, const std::string& path) {
    Inode ni = open(existing);
    const Split s = splitPath(path);
    Inode dir = open(s.parent);
    const auto name = ntfsName(s.name);
    if (ntfs_link(ni.get(), dir.get(), name.data(), static_cast<u8>(name.size())) != 0)
        fail("cannot link " + path + " to " + existing);
    // Left to scope, the directory would be closed before the file, as it was declared later.
    if (ntfs_inode_close_in_dir(ni.release(), dir.get()) != 0) fail("cannot close " + existing);
}

void Volume::remove(const std::string& path) {
    const Split s = splitPath(path);
    // Both inodes are opened for the library call; release() gives up their ownership so that
    // scope does not close them again.
    Inode dir = open(s.parent);
    Inode ni = open(path);
    const auto name = ntfsName(s.name);
    // Closes both inodes, whatever the outcome.
    if (ntfs_delete(vol_, path.c_str(), ni.release(), dir.release(), name.data(), static_cast<u8>(name.size())) != 0)
        fail("cannot delete " + path);
}

void Volume::addAttributes(const std::string& path, std::uint32_t flags) {
    Inode ni = open(path);
    // The call sets the flags as a whole, so the present ones are merged in. Both sides are
    // little-endian, the form the extended attribute has.
    const le32 value = ni->flags | cpu_to_le32(flags);
    if (ntfs_set_ntfs_attrib(ni.get(), reinterpret_cast<const char*>(&value), sizeof value, 0) != 0)
        fail("cannot set the attributes of " + path);
}

void Volume::setReparse(const std::string& path, std::string_view data) {
    // The data is passed on as it is, so it must be a complete reparse buffer, header included.
    Inode ni = open(path);
    if (ntfs_set_ntfs_reparse_data(ni.get(), data.data(), data.size(), 0) != 0)
        fail("cannot set the reparse point of " + path);
}

void Volume::setDosName(const std::string& path, const std::string& shortName) {
    const Split s = splitPath(path);
    Inode dir = open(s.parent);
    Inode ni = open(path);
    // Closes both inodes.
    if (ntfs_set_ntfs_dos_name(ni.release(), dir.release(), shortName.data(), shortName.size(), 0) != 0)
        fail("cannot give " + path + " the short name " + shortName);
}

// The name is stored twice, in the file's record and as a copy in the parent's index, and the two
// have to agree. The index entry is found before either copy is touched.
void Volume::setNamespace(const std::string& path, std::uint8_t nameSpace) {
    const Split s = splitPath(path);
    Inode dir = open(s.parent);
    Inode ni = open(path);
    const auto name = ntfsName(s.name);
    ntfs_attr_search_ctx* ctx = ntfs_attr_get_search_ctx(ni.get(), nullptr);
    if (!ctx) fail("cannot search " + path);
    u32 length = 0;
    FILE_NAME_ATTR* fn = findName(ctx, dir.record(), name, &length);
    // Failures are only noted here, so that both contexts are released before fail throws.
    bool done = false;
    if (fn) {
        ntfs_index_context* icx = ntfs_index_ctx_get(dir.get(), NTFS_INDEX_I30, 4);
        if (icx) {
            if (ntfs_index_lookup(fn, static_cast<int>(length), icx) == 0 && icx->data) {
                const auto type = static_cast<FILE_NAME_TYPE_FLAGS>(nameSpace);
                fn->file_name_type = type;
                reinterpret_cast<FILE_NAME_ATTR*>(icx->data)->file_name_type = type;
                // The edits so far are in memory; these marks get them written. The inode comes
                // from the context because the attribute can lie in an extent record instead of
                // the base one.
                ntfs_inode_mark_dirty(ctx->ntfs_ino);
                ntfs_index_entry_mark_dirty(icx);
                done = true;
            }
            ntfs_index_ctx_put(icx);
        }
    }
    ntfs_attr_put_search_ctx(ctx);
    if (!done) fail("cannot change the namespace of " + path);
    if (ntfs_inode_close_in_dir(ni.release(), dir.get()) != 0) fail("cannot close " + path);
}

std::string Volume::fileNameValue(const std::string& path) {
    // The index entry's copy, which libntfs-3g keeps current (sizes, times), unlike the
    // record's own $FILE_NAME.
    const Split s = splitPath(path);
    Inode dir = open(s.parent);
    const auto name = ntfsName(s.name);
    // The lookup key carries only the name and its length, the rest stays zero. 64-bit words align
    // the structure.
    std::vector<std::uint64_t> key((sizeof(FILE_NAME_ATTR) + name.size() * sizeof(ntfschar) + 7) / 8);
    auto* fn = reinterpret_cast<FILE_NAME_ATTR*>(key.data());
    fn->file_name_length = static_cast<u8>(name.size());
    std::memcpy(fn->file_name, name.data(), name.size() * sizeof(ntfschar));
    ntfs_index_context* icx = ntfs_index_ctx_get(dir.get(), NTFS_INDEX_I30, 4);
    if (!icx) fail("cannot search the index of " + s.parent);
    std::string value;
    if (ntfs_index_lookup(fn, static_cast<int>(key.size() * 8), icx) == 0 && icx->data)
        value.assign(reinterpret_cast<const char*>(icx->data), static_cast<std::size_t>(icx->data_len));
    ntfs_index_ctx_put(icx);
    if (value.empty()) throw std::runtime_error("no index entry for " + path);
    return value;
}

// fileName is a raw $FILE_NAME value, such as fileNameValue returns, not a plain name. It is
// copied into 64-bit words for alignment: 76 bytes take 10 words.
void Volume::addIndexEntry(const std::string& dir, std::string fileName, std::uint64_t ref) {
    Inode d = open(dir);
    std::vector<std::uint64_t> aligned((fileName.size() + 7) / 8);
    std::memcpy(aligned.data(), fileName.data(), fileName.size());
    if (ntfs_index_add_filename(d.get(), reinterpret_cast<FILE_NAME_ATTR*>(aligned.data()), ref) != 0)
        fail("cannot add an index entry to " + dir);
}

Volume::Reservation Volume::leaveSingleClusterHoles(std::size_t holes) {
    const s64 clusters = vol_->nr_clusters;
    // One bit per cluster, rounded up to whole bytes: 1001 clusters take 126. This copy is a
    // snapshot, so used() keeps describing the volume as it was before the reservation.
    std::vector<u8> bitmap(static_cast<std::size_t>((clusters + 7) / 8));
    if (ntfs_attr_pread(vol_->lcnbmp_na, 0, static_cast<s64>(bitmap.size()), bitmap.data()) !=
        static_cast<s64>(bitmap.size()))
        fail("cannot read $Bitmap");
    auto used = [&](s64 c) { return ntfs_bit_get(bitmap.data(), static_cast<u64>(c)) != 0; };

    // Room for the MFT to grow: the clusters right after its last run.
    s64 mftEnd = 0;
    // Takes the highest end, as runs need not be in disk order; a negative lcn marks a run without
    // clusters on disk.
    for (const runlist_element* rl = vol_->mft_na->rl; rl && rl->length; ++rl)
        if (rl->lcn >= 0) mftEnd = std::max(mftEnd, rl->lcn + rl->length);
    constexpr s64 kMftRoom = 64;

    // The holes: every other cluster of the first free stretch long enough in the data zone.
    const s64 span = 2 * static_cast<s64>(holes) + 1;
    s64 start = -1;
    for (s64 c = vol_->mft_zone_end, run = 0; c < clusters; ++c) {
        run = used(c) ? 0 : run + 1;
        if (run == span) {
            start = c - span + 1;
            break;
        }
    }
    if (start < 0) throw std::runtime_error("no free stretch for " + std::to_string(holes) + " holes");
    auto keepFree = [&](s64 c) {
        if (c >= mftEnd && c < mftEnd + kMftRoom) return true;
        return c > start && c < start + span && (c - start) % 2 == 1;
    };

    Reservation r;
    for (s64 c = 0; c < clusters; ++c) {
        if (used(c) || keepFree(c)) continue;
        // Extends the last run when c directly follows it, so 10, 11 and 12 become one entry (10,
        // 3).
        if (!r.runs.empty() && r.runs.back().first + r.runs.back().second == c)
            ++r.runs.back().second;
        else
            r.runs.emplace_back(c, 1);
    }
    for (const auto& [first, count] : r.runs) {
        if (ntfs_bitmap_set_run(vol_->lcnbmp_na, first, count) != 0) fail("cannot write $Bitmap");
        // The bitmap is changed here without the allocator, so the free count has to be kept in
        // step by hand.
        vol_->free_clusters -= count;
    }
    // The allocator starts where it is told: at the holes.
    vol_->data1_zone_pos = start;
    return r;
}

// Clears exactly the recorded runs, so clusters allocated from the holes in the meantime stay in
// use. Call it once per reservation, before the volume is closed; a second call would add the same
// clusters to the free count again.
void Volume::release(const Reservation& r) {
    for (const auto& [first, count] : r.runs) {
        if (ntfs_bitmap_clear_run(vol_->lcnbmp_na, first, count) != 0) fail("cannot write $Bitmap");
        vol_->free_clusters += count;
    }
}

}  // namespace ntfsgen
