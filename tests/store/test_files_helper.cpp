/*
 * Gives the zip writer tests their files and an independent look at what was written. MemFile
 * keeps the bytes in a vector, and FaultyFile forwards to another file but cuts writes short or
 * reports errors as its fields ask. parse_zip goes from the end record to the central directory
 * and from there to each local header and data descriptor, refusing an archive whose parts do not
 * line up. read_zip_entry builds on it: it finds an entry, decrypts it, inflates it and checks its
 * CRC-32.
 */
#include "store/test_files.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <zlib.h>

#include "store/zip/aes.h"

namespace qn::testing {

// ---- MemFile --------------------------------------------------------------------------

zip::IoResult MemFile::write(std::span<const std::uint8_t> d) {
    // Overwrites from the current position and grows the file as needed. With pos beyond the end,
    // resize fills the gap with zeros, as a sparse file would read.
    const auto end = static_cast<std::size_t>(pos) + d.size();
    if (data.size() < end) data.resize(end);
    std::copy(d.begin(), d.end(), data.begin() + pos);
    pos = static_cast<std::int64_t>(end);
    return {d.size(), std::nullopt};
}

zip::IoResult MemFile::read_at(std::span<std::uint8_t> out, std::int64_t offset) {
    zip::IoResult r;
    // Reading at or past the end gives zero bytes and no error, and still moves the position.
    if (offset >= static_cast<std::int64_t>(data.size())) {
        pos = offset;
        return r;
    }
    r.n = std::min(out.size(), data.size() - static_cast<std::size_t>(offset));
    std::copy_n(data.begin() + offset, r.n, out.begin());
    pos = offset + static_cast<std::int64_t>(r.n);
    return r;
}

Status MemFile::seek(std::int64_t offset) {
    pos = offset;
    return ok();
}

Result<std::int64_t> MemFile::tell() { return pos; }

Status MemFile::truncate(std::int64_t size) {
    // The position stays where it was. A writer that cuts the file back has to seek before its
    // next write, or that write lands behind a gap of zeros.
    data.resize(static_cast<std::size_t>(size));
    return ok();
}

Status MemFile::sync() {
    ++syncs;
    return ok();
}

Status MemFile::close() { return ok(); }

// ---- FaultyFile -----------------------------------------------------------------------

zip::IoResult FaultyFile::write(std::span<const std::uint8_t> d) {
    // The limits below are file sizes, so the position decides whether this write crosses one. A
    // tell that fails counts as position 0.
    auto at = inner_.tell();
    const std::int64_t pos = at ? *at : 0;
    std::size_t allowed = d.size();
    std::optional<Error> err;
    // The faults can combine: each one can lower `allowed` but not raise it, and the error set
    // last is the one reported, so a full disk hides the other two messages.
    if (fail_next_write) {
        fail_next_write = false;
        allowed = std::min(partial, d.size());
        err = Error("write archive.zip: input/output error");
    }
    // With the position at 100, 50 bytes to write and a limit of 120, 150 > 120 lets 20 bytes
    // through. A write ending exactly on the limit passes. The max with 0 covers a position
    // already past the limit, where the negative difference would turn into a huge size_t.
    if (fail_at_size && pos + static_cast<std::int64_t>(d.size()) > *fail_at_size) {
        allowed = std::min<std::size_t>(allowed, static_cast<std::size_t>(std::max<std::int64_t>(0, *fail_at_size - pos)));
        fail_at_size.reset();
        err = Error("write archive.zip: input/output error");
    }
    // Unlike the one-shot faults this limit is not reset, so writes beyond it keep failing until
    // the file is cut back.
    if (capacity && pos + static_cast<std::int64_t>(d.size()) > *capacity) {
        allowed = std::min<std::size_t>(allowed, static_cast<std::size_t>(std::max<std::int64_t>(0, *capacity - pos)));
        err = Error("write archive.zip: no space left on device");
    }
    bool short_write = false;
    if (short_at_size && pos + static_cast<std::int64_t>(d.size()) > *short_at_size) {
        allowed = std::min<std::size_t>(allowed, static_cast<std::size_t>(std::max<std::int64_t>(0, *short_at_size - pos)));
        short_at_size.reset();
        short_write = true;
    }
    // The permitted bytes reach the inner file before the error is reported, so a failed write
    // leaves a partial tail behind, as on a real disk. An error of the inner file itself is passed
    // on and not counted in writes_failed.
    zip::IoResult r = inner_.write(d.first(allowed));
    if (r.err) return r;
    if (err) {
        ++writes_failed;
        r.err = err;
    } else if (short_write) {
        ++writes_failed;
    }
    return r;
}

zip::IoResult FaultyFile::read_at(std::span<std::uint8_t> out, std::int64_t offset) {
    if (fail_reads) {
        zip::IoResult r;
        r.err = Error("I/O error reading the archive");
        return r;
    }
    return inner_.read_at(out, offset);
}
Status FaultyFile::seek(std::int64_t offset) { return inner_.seek(offset); }
Result<std::int64_t> FaultyFile::tell() { return inner_.tell(); }

Status FaultyFile::truncate(std::int64_t size) {
    if (fail_truncate) return fail("truncate archive.zip: operation not permitted");
    return inner_.truncate(size);
}

Status FaultyFile::sync() {
    if (fail_sync) return fail("sync archive.zip: input/output error");
    return inner_.sync();
}

Status FaultyFile::close() { return inner_.close(); }

// ---- parsing ---------------------------------------------------------------------------

namespace {

// Little-endian, as zip stores its numbers. The casts to unsigned char matter where char is
// signed: a byte of 0xFF would otherwise be widened to -1 and overwrite the high byte.
std::uint16_t u16(const std::string& s, std::size_t o) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[o]) | (static_cast<unsigned char>(s[o + 1]) << 8));
}
std::uint32_t u32(const std::string& s, std::size_t o) { return u16(s, o) | (std::uint32_t(u16(s, o + 2)) << 16); }
std::uint64_t u64(const std::string& s, std::size_t o) { return u32(s, o) | (std::uint64_t(u32(s, o + 4)) << 32); }

}  // namespace

Result<ZipInfo> parse_zip(const std::function<std::string(std::uint64_t, std::size_t)>& read, std::uint64_t size) {
    if (size < 22) return fail("too small");
    ZipInfo z;
    // The end record is 22 bytes when it has no comment. Looking for it at that one place, without
    // a search backwards, means an archive with a comment is refused.
    const std::string end = read(size - 22, 22);
    if (u32(end, 0) != 0x06054b50) return fail("no end record (or an archive comment)");
    z.end_count = u16(end, 8);
    z.end_total = u16(end, 10);
    z.end_dir_size = u32(end, 12);
    z.end_dir_offset = u32(end, 16);
    z.count = z.end_total;
    z.dir_size = z.end_dir_size;
    z.dir_offset = z.end_dir_offset;
    // A ZIP64 archive has a 20-byte locator directly before the end record. Its signature, not a
    // saturated field in the end record, decides whether the ZIP64 values are used.
    if (size >= 22 + 20) {
        const std::string loc = read(size - 22 - 20, 20);
        if (u32(loc, 0) == 0x07064b50) {
            const std::uint64_t rec = u64(loc, 8);
            const std::string e64 = read(rec, 56);
            if (u32(e64, 0) != 0x06064b50) return fail("bad zip64 end record");
            // The size field leaves out the signature and itself: 56 - 4 - 8 = 44. Version 45
            // stands for zip 4.5, which brought in ZIP64.
            if (u64(e64, 4) != 44 || u16(e64, 12) != 45 || u16(e64, 14) != 45) return fail("zip64 end record fields");
            if (u64(e64, 24) != u64(e64, 32)) return fail("zip64 counts differ");
            z.zip64_end = true;
            z.count = u64(e64, 32);
            z.dir_size = u64(e64, 40);
            z.dir_offset = u64(e64, 48);
            if (rec != z.dir_offset + z.dir_size) return fail("zip64 record not behind the directory");
        }
    }
    // Nothing may lie between the directory and the end records. The 76 is the ZIP64 end record
    // and its locator, 56 + 20; an empty archive gives 0 + 0 + 0 + 22 = 22.
    if (z.dir_offset + z.dir_size + (z.zip64_end ? 76 : 0) + 22 != size) return fail("directory does not end at the end records");
    const std::string dir = read(z.dir_offset, static_cast<std::size_t>(z.dir_size));
    std::size_t p = 0;
    for (std::uint64_t i = 0; i < z.count; ++i) {
        if (p + 46 > dir.size() || u32(dir, p) != 0x02014b50) return fail("bad central header");
        ZipEntryInfo e;
        e.version_made = u16(dir, p + 4);
        e.version_needed = u16(dir, p + 6);
        e.flags = u16(dir, p + 8);
        e.method = u16(dir, p + 10);
        e.time = u16(dir, p + 12);
        e.date = u16(dir, p + 14);
        e.crc = u32(dir, p + 16);
        e.csize32 = u32(dir, p + 20);
        e.usize32 = u32(dir, p + 24);
        const std::size_t nl = u16(dir, p + 28), xl = u16(dir, p + 30), cl = u16(dir, p + 32);
        e.offset32 = u32(dir, p + 42);
        e.name = dir.substr(p + 46, nl);
        e.extra = dir.substr(p + 46 + nl, xl);
        e.comment = dir.substr(p + 46 + nl + xl, cl);
        e.csize = e.csize32;
        e.usize = e.usize32;
        e.offset = e.offset32;
        // Each extra field is a 2-byte id, a 2-byte length and that many bytes of data, so the
        // step is 4 + len.
        for (std::size_t x = 0; x + 4 <= e.extra.size();) {
            const std::uint16_t id = u16(e.extra, x), len = u16(e.extra, x + 2);
            if (id == 0x0001) {
                // Three 8-byte values are expected together. The uncompressed size comes first
                // here, whereas the central header puts the compressed size first.
                if (len != 24) return fail("zip64 field size");
                e.zip64_field = true;
                e.usize = u64(e.extra, x + 4);
                e.csize = u64(e.extra, x + 12);
                e.offset = u64(e.extra, x + 20);
            }
            x += 4 + len;
        }
        p += 46 + nl + xl + cl;

        const std::string lh = read(e.offset, 30);
        if (u32(lh, 0) != 0x04034b50) return fail("bad local header for " + e.name);
        e.local_version = u16(lh, 4);
        e.local_flags = u16(lh, 6);
        e.local_method = u16(lh, 8);
        const std::size_t lnl = u16(lh, 26), lxl = u16(lh, 28);
        if (read(e.offset + 30, lnl) != e.name) return fail("local name differs for " + e.name);
        e.local_extra = read(e.offset + 30 + lnl, lxl);
        // The compressed size covers everything between the local header and the descriptor,
        // encryption overhead included, so adding it to the start of the data lands on the
        // descriptor.
        const std::uint64_t desc = e.offset + 30 + lnl + lxl + e.csize;
        // Reads enough for the longer form; when the descriptor is 16 bytes, the last 8 belong to
        // whatever follows it and are ignored.
        const std::string d = read(desc, 24);
        if (u32(d, 0) != 0x08074b50) return fail("no data descriptor for " + e.name);
        e.desc_crc = u32(d, 4);
        // The width depends on the sizes alone. A small entry that lies beyond 4 GiB has a ZIP64
        // field in the directory but a 16-byte descriptor.
        const bool big = e.csize >= 0xFFFFFFFFu || e.usize >= 0xFFFFFFFFu;
        if (big) {
            e.desc_csize = u64(d, 8);
            e.desc_usize = u64(d, 16);
            e.desc_len = 24;
        } else {
            e.desc_csize = u32(d, 8);
            e.desc_usize = u32(d, 12);
            e.desc_len = 16;
        }
        z.entries.push_back(std::move(e));
    }
    // The entry count and the directory size must agree: reading `count` headers has to use up the
    // directory exactly.
    if (p != dir.size()) return fail("directory has trailing bytes");
    return z;
}

Result<ZipInfo> parse_zip(const std::vector<std::uint8_t>& bytes) {
    return parse_zip(
        [&](std::uint64_t off, std::size_t n) {
            if (off >= bytes.size()) return std::string();
            n = std::min<std::size_t>(n, bytes.size() - static_cast<std::size_t>(off));
            return std::string(reinterpret_cast<const char*>(bytes.data()) + off, n);
        },
        bytes.size());
}

Result<std::string> read_zip_entry(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    QN_TRY(ZipInfo z, parse_zip(bytes));
    for (const auto& e : z.entries) {
        if (e.name != name) continue;
        // Feeds the reader just this entry's bytes. Returning 0 once pos reaches end is what marks
        // the end of the data.
        struct Src final : zip::Source {
            const std::vector<std::uint8_t>* d = nullptr;
            std::size_t pos = 0, end = 0;
            Result<std::size_t> read(std::span<std::uint8_t> out) override {
                const std::size_t n = std::min(out.size(), end - pos);
                std::copy_n(d->begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
                pos += n;
                return n;
            }
        } src;
        src.d = &bytes;
        // The data starts behind the 30-byte local header, the name and the local extra fields.
        // parse_zip has already checked that the local name equals e.name, so its length can be
        // used here.
        src.pos = static_cast<std::size_t>(e.offset + 30 + e.name.size() + e.local_extra.size());
        src.end = src.pos + static_cast<std::size_t>(e.csize);
        zip::AesReader r(src, zip::archive_password());
        std::vector<std::uint8_t> compressed, buf(65536);
        for (;;) {
            QN_TRY(std::size_t n, r.read(buf));
            if (n == 0) break;
            compressed.insert(compressed.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        std::string out(static_cast<std::size_t>(e.usize), '\0');
        z_stream zs{};
        // Negative window bits select raw deflate, without the zlib header and checksum, which is
        // how zip stores it.
        inflateInit2(&zs, -15);
        zs.next_in = compressed.data();
        zs.avail_in = static_cast<uInt>(compressed.size());
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        // All the input is present and the output has the size the directory states, so one call
        // must finish. Content longer than stated runs out of room and does not give Z_STREAM_END.
        const int rc = inflate(&zs, Z_FINISH);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END) return fail("inflate of " + name + " failed");
        if (crc32(0, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != e.crc)
            return fail("CRC-32 of " + name + " differs");
        return out;
    }
    return fail("no entry " + name);
}

void flip_byte(const std::string& path, std::uint64_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x01);
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing. Flipping the same offset twice restores the file.
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
}

std::string test_password() {
    std::ifstream f(std::string(QN_TEST_DATA) + "/test-archive-password", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)> password_source(std::string pw) {
    // The lambda holds its own copy of the password, so the span it lends stays valid for the
    // whole call to `use`.
    return [pw](const std::function<void(std::span<const std::uint8_t>)>& use) {
        use(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()));
    };
}

}  // namespace qn::testing
