/*
 * Reads ZIP archives by two routes. With a directory, ReadDirectory finds it from the end of the
 * file, ReadLocalHeader ties each entry to its local header and stores where its data starts, and
 * ReadEntry then decrypts, inflates and checks the content, so the three run in that order.
 * Without one, WalkLocalHeaders steps from header to header from offset 0, keeps the entries
 * ReadEntry accepts, and WriteSalvaged copies those into a new archive with a fresh directory.
 * Both routes read through ReadFile::read_at, which refuses ranges outside the file and moves one
 * shared file position, so threads must not share a ReadFile.
 */
#include "verify/zip_read.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "base/utf.h"
#include "store/zip/writer.h"

namespace qn::verify {
namespace {

// Signatures as get32 returns them: the bytes P, K, 3, 4 read low byte first give 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// Lengths of the fixed parts only; names, extra fields and comments follow them and are sized by
// fields inside.
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kZip64EndLen = 56;
constexpr std::size_t kZip64LocatorLen = 20;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
// Marks an entry as AES encrypted; the method its content was compressed with then stands in the
// AES extra field.
constexpr std::uint16_t kMethodAes = 99;
// Set when the CRC and sizes follow the data in a descriptor instead of standing in the local
// header.
constexpr std::uint16_t kFlagDescriptor = 0x8;
constexpr std::uint16_t kAesExtraId = 0x9901;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kScanChunk = 1 << 20;

// Put together byte by byte, so neither alignment nor the byte order of the machine matters: 34 12
// gives 0x1234.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t get64(const std::uint8_t* p) { return std::uint64_t(get32(p)) | (std::uint64_t(get32(p + 4)) << 32); }

// The fields of the extra area this reader needs: the AES field, and the ZIP64 values
// whose 32-bit fields are all ones (in the directory's order: sizes, then the offset).
Status parse_extra(std::string_view extra, ZipEntry& e, bool zip64_usize, bool zip64_csize, bool zip64_offset) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data());
    std::size_t n = extra.size();
    std::size_t i = 0;
    // Each field is a 2-byte id, a 2-byte length and that many bytes. Fewer than four bytes left
    // over cannot hold a field and are ignored.
    while (i + 4 <= n) {
        std::uint16_t id = get16(p + i);
        std::size_t len = get16(p + i + 2);
        if (i + 4 + len > n) return fail("an extra field runs past the extra area");
        const std::uint8_t* d = p + i + 4;
        if (id == kAesExtraId) {
            // The last value read is the method in bytes 5 and 6, so seven bytes are the least
            // that will do.
            if (len < 7) return fail("the AES extra field is too short");
            e.aes = true;
            e.aes_version = get16(d);
            e.aes_strength = d[4];
            e.aes_method = get16(d + 5);
        } else if (id == kZip64ExtraId) {
            std::size_t at = 0;
            auto take = [&](std::uint64_t& v) -> Status {
                // Values are packed without gaps, and at moves only for those asked for: when the
                // offset alone is all ones, it is the first 8 bytes of the field.
                if (at + 8 > len) return fail("the ZIP64 extra field is too short");
                v = get64(d + at);
                at += 8;
                return ok();
            };
            if (zip64_usize) QN_TRY_STATUS(take(e.uncompressed));
            if (zip64_csize) QN_TRY_STATUS(take(e.compressed));
            if (zip64_offset) QN_TRY_STATUS(take(e.header_offset));
        }
        i += 4 + len;
    }
    return ok();
}

// An entry's stored bytes, read piece by piece.
class Section final : public zip::Source {
public:
    // Keeps a reference to the file, which must outlive the section. The range is not checked
    // here; read_at refuses one outside the file when it is read.
    Section(ReadFile& f, std::uint64_t off, std::uint64_t len) : f_(f), off_(off), left_(len) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
        // Zero means the end of the section, so a caller that wants data must pass a buffer that
        // is not empty.
        if (n == 0) return std::size_t{0};
        QN_TRY_STATUS(f_.read_at(out.first(n), static_cast<std::int64_t>(off_)));
        // Moved only after the read succeeded, so a failed read leaves the position where it was.
        off_ += n;
        left_ -= n;
        return n;
    }

private:
    ReadFile& f_;
    std::uint64_t off_, left_;
};

}  // namespace

// ---- the file ----------------------------------------------------------------------

Result<std::unique_ptr<ReadFile>> ReadFile::open(const std::string& path) {
#ifdef _WIN32
    std::FILE* f = _wfopen(to_wide(path).c_str(), L"rb");
#else
    std::FILE* f = std::fopen(path.c_str(), "rb");
#endif
    if (f == nullptr) return fail(format("open %s: %s", path, std::strerror(errno)));
    return adopt(f, path);
}

// Takes over f in every case: it is closed here on failure and by the destructor of the ReadFile
// otherwise. The size is taken once, so bytes added to the file later stay out of reach.
Result<std::unique_ptr<ReadFile>> ReadFile::adopt(std::FILE* f, const std::string& path) {
#ifdef _WIN32
    bool sought = _fseeki64(f, 0, SEEK_END) == 0;
    std::int64_t size = sought ? _ftelli64(f) : -1;
#else
    bool sought = fseeko(f, 0, SEEK_END) == 0;
    std::int64_t size = sought ? static_cast<std::int64_t>(ftello(f)) : -1;
#endif
    if (size < 0) {
        std::fclose(f);
        return fail(format("%s: its size cannot be read", path));
    }
    return std::unique_ptr<ReadFile>(new ReadFile(f, size, path));
}

ReadFile::~ReadFile() { std::fclose(f_); }

Status ReadFile::read_at(std::span<std::uint8_t> out, std::int64_t offset) {
    // The order matters: once offset is known to lie in 0 to size_, the difference cannot be
    // negative. In a file of 100 bytes, 10 bytes at offset 90 pass and 11 do not. An unsigned
    // offset too large for int64 arrives negative and is refused as well.
    if (offset < 0 || offset > size_ || static_cast<std::uint64_t>(size_ - offset) < out.size()) {
        return fail(format("read of %d bytes at offset %d runs past the end of the file (%d bytes)", out.size(), offset,
                           size_));
    }
#ifdef _WIN32
    bool sought = _fseeki64(f_, offset, SEEK_SET) == 0;
#else
    bool sought = fseeko(f_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
    if (!sought) return fail(format("seek %s: %s", path_, std::strerror(errno)));
    // The range was checked against the size taken at opening, so a short read without a stream
    // error means that the file has shrunk since.
    if (std::fread(out.data(), 1, out.size(), f_) != out.size()) {
        return fail(format("read %s at offset %d: %s", path_, offset, std::ferror(f_) ? std::strerror(errno) : "short read"));
    }
    return ok();
}

// ---- the directory -----------------------------------------------------------------

Result<Directory> ReadDirectory(ReadFile& f) {
    const std::int64_t size = f.size();
    if (size < static_cast<std::int64_t>(kEndLen)) return fail("no end record: the file is shorter than one");
    // The end record is within the last 22 + 65535 bytes (the comment follows it).
    std::size_t tail_len = static_cast<std::size_t>(std::min<std::int64_t>(size, kEndLen + 0xFFFF));
    std::vector<std::uint8_t> tail(tail_len);
    QN_TRY_STATUS(f.read_at(tail, size - static_cast<std::int64_t>(tail_len)));
    std::int64_t end_at = -1;
    // Starts at the last place where a whole record fits and goes back. The test comes before the
    // decrement, so index 0 is tried too, which a file of exactly 22 bytes needs.
    for (std::size_t i = tail_len - kEndLen + 1; i-- > 0;) {
        if (get32(&tail[i]) != kEndSig) continue;
        // The comment must reach exactly to the end of the file.
        if (i + kEndLen + get16(&tail[i + 20]) != tail_len) continue;
        // Turns the index in the tail into a file offset. For 100000 bytes the tail is 65557 long
        // and starts at 34443; a record without a comment is at index 65535, so at 99978.
        end_at = size - static_cast<std::int64_t>(tail_len) + static_cast<std::int64_t>(i);
        break;
    }
    if (end_at < 0) return fail("no end record: the archive has no central directory (was its writer stopped?)");
    const std::uint8_t* er = &tail[static_cast<std::size_t>(end_at - (size - static_cast<std::int64_t>(tail_len)))];
    std::uint64_t records = get16(er + 10);
    std::uint64_t dir_size = get32(er + 12);
    std::uint64_t dir_offset = get32(er + 16);
    std::uint64_t dir_end = static_cast<std::uint64_t>(end_at);
    // One field of all ones is enough to send the reader to the ZIP64 records, whose values then
    // replace all three.
    if (records == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        // The locator stands directly before the end record; without 20 bytes there, its offset
        // would be negative.
        if (end_at < static_cast<std::int64_t>(kZip64LocatorLen)) return fail("ZIP64 locator missing");
        std::uint8_t loc[kZip64LocatorLen];
        QN_TRY_STATUS(f.read_at(loc, end_at - static_cast<std::int64_t>(kZip64LocatorLen)));
        if (get32(loc) != kZip64LocatorSig) return fail("ZIP64 locator missing");
        std::uint64_t z_at = get64(loc + 8);
        // The record must fit whole before the locator. The first test keeps the subtraction in
        // the second from wrapping.
        if (z_at > static_cast<std::uint64_t>(end_at) - kZip64LocatorLen ||
            static_cast<std::uint64_t>(end_at) - kZip64LocatorLen - z_at < kZip64EndLen) {
            return fail("the ZIP64 end record lies outside the file");
        }
        std::uint8_t z[kZip64EndLen];
        QN_TRY_STATUS(f.read_at(z, static_cast<std::int64_t>(z_at)));
        if (get32(z) != kZip64EndSig) return fail("the ZIP64 end record is missing");
        records = get64(z + 32);
        dir_size = get64(z + 40);
        dir_offset = get64(z + 48);
        // The directory now has to end before the ZIP64 end record, which comes earlier than the
        // plain one.
        dir_end = z_at;
    }
    // Written with a subtraction because dir_offset + dir_size could wrap with 64-bit values from
    // the file. After this check the sum taken below is sound.
    if (dir_offset > dir_end || dir_end - dir_offset < dir_size) {
        return fail(format("the directory (offset %d, %d bytes) does not fit before the end records at %d", dir_offset,
                           dir_size, dir_end));
    }
    // A header takes at least 46 bytes, so 460 bytes of directory hold 10 entries at most. This
    // bounds the loop by the real size of the file.
    if (records > dir_size / kCentralLen) {
        return fail(format("the end record counts %d entries, more than %d directory bytes can hold", records, dir_size));
    }
    Directory d;
    d.start = dir_offset;
    // Header by header: a directory size that lies must not decide how much memory is taken.
    std::uint64_t at = dir_offset;
    const std::uint64_t dir_stop = dir_offset + dir_size;
    // Room for at most 65536 entries is taken in advance; beyond that the vector grows only as
    // headers are really read.
    d.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(records, 1 << 16)));
    std::vector<std::uint8_t> var;
    for (std::uint64_t i = 0; i < records; ++i) {
        std::uint8_t h[kCentralLen];
        // at does not pass dir_stop, because each header is checked against it with its variable
        // parts before at moves on.
        if (dir_stop - at < kCentralLen) {
            return fail(format("directory header %d of %d is missing at offset %d", i + 1, records, at));
        }
        QN_TRY_STATUS(f.read_at(h, static_cast<std::int64_t>(at)));
        if (get32(h) != kCentralSig) {
            return fail(format("directory header %d of %d is missing at offset %d", i + 1, records, at));
        }
        ZipEntry e;
        e.reader_version = get16(h + 6);
        e.flags = get16(h + 8);
        e.method = get16(h + 10);
        e.time = get16(h + 12);
        e.date = get16(h + 14);
        e.crc = get32(h + 16);
        e.compressed = get32(h + 20);
        e.uncompressed = get32(h + 24);
        std::size_t nlen = get16(h + 28), xlen = get16(h + 30), clen = get16(h + 32);
        e.header_offset = get32(h + 42);
        // Three 16-bit lengths add up to 196605 at most, so the sum cannot overflow.
        if (dir_stop - at - kCentralLen < nlen + xlen + clen) {
            return fail(format("directory header %d of %d runs past the directory", i + 1, records));
        }
        var.resize(nlen + xlen);
        QN_TRY_STATUS(f.read_at(var, static_cast<std::int64_t>(at + kCentralLen)));
        e.name.assign(reinterpret_cast<const char*>(var.data()), nlen);
        // A view into var, valid until the next header resizes it; whatever is needed from it is
        // copied out before that.
        std::string_view extra(reinterpret_cast<const char*>(var.data()) + nlen, xlen);
        // The three flags are worked out before the call, so they still tell which fields were all
        // ones while parse_extra overwrites those fields.
        if (auto s = parse_extra(extra, e, e.uncompressed == 0xFFFFFFFF, e.compressed == 0xFFFFFFFF,
                                 e.header_offset == 0xFFFFFFFF);
            !s) {
            return fail(format("%s: %s", e.name, s.error().text()));
        }
        // The comment's length is stepped over without reading the comment.
        at += kCentralLen + nlen + xlen + clen;
        d.entries.push_back(std::move(e));
    }
    return d;
}

Status ReadLocalHeader(ReadFile& f, ZipEntry& e, std::uint64_t limit) {
    // limit is where the entries end, the start of the directory when called from VerifyArchive.
    // The offset is compared first so that the subtraction cannot wrap.
    if (e.header_offset > limit || limit - e.header_offset < kLocalLen) {
        return fail(format("its local header offset %d lies outside the entries (which end at %d)", e.header_offset, limit));
    }
    std::uint8_t h[kLocalLen];
    QN_TRY_STATUS(f.read_at(h, static_cast<std::int64_t>(e.header_offset)));
    if (get32(h) != kLocalSig) return fail(format("no local header at offset %d", e.header_offset));
    std::size_t nlen = get16(h + 26), xlen = get16(h + 28);
    // The local header has its own lengths for name and extra area, which may differ from the
    // directory's, so the start of the data can only be worked out here.
    std::uint64_t data = e.header_offset + kLocalLen + nlen + xlen;
    if (data > limit) return fail("its local header runs past the entries");
    std::vector<std::uint8_t> rest(nlen + xlen);
    QN_TRY_STATUS(f.read_at(rest, static_cast<std::int64_t>(e.header_offset + kLocalLen)));
    std::string_view name(reinterpret_cast<const char*>(rest.data()), nlen);
    // The directory and the local header must agree on the name; otherwise the content would be
    // checked under a name that a reader going by local headers does not see.
    if (name != e.name) return fail(format("its local header names %q", std::string(name)));
    if (get16(h + 8) != e.method) return fail("its local header gives another method");
    e.local_extra.assign(reinterpret_cast<const char*>(rest.data()) + nlen, xlen);
    // compressed may be any 64-bit value from the directory, so it is compared with the room left
    // instead of being added to data.
    if (limit - data < e.compressed) {
        return fail(format("its %d stored bytes at offset %d run past the entries (which end at %d)", e.compressed, data,
                           limit));
    }
    // Set last, after every check has passed; ReadEntry takes the range from here on as given.
    e.data_offset = data;
    return ok();
}

// ---- an entry's content ------------------------------------------------------------

Result<EntryContent> ReadEntry(ReadFile& f, const ZipEntry& e, const zip::PasswordSource& password, std::string* keep,
                               std::size_t keep_max) {
    // Both marks are needed, the method and the extra field: without the field the strength and
    // the real compression method are unknown.
    if (e.method != kMethodAes || !e.aes) {
        return fail(format("stored without encryption (method %d): its content cannot be authenticated", e.method));
    }
    if (e.aes_strength != 3) return fail(format("AES strength %d is not AES-256", e.aes_strength));
    if (e.aes_method != kMethodDeflate && e.aes_method != kMethodStored) {
        return fail(format("unknown compression method %d", e.aes_method));
    }
    Section section(f, e.data_offset, e.compressed);
    zip::AesReader aes(section, password);

    EntryContent out;
    crypto::MultiHash hash;
    uLong crc = crc32(0L, Z_NULL, 0);
    // Receives each piece of plain content, whichever way it was stored, and feeds the size, the
    // digests, the CRC and the kept copy, so these cover the same bytes.
    auto take = [&](const std::uint8_t* p, std::size_t n) -> Status {
        // out.size stays at or below e.uncompressed, so the subtraction cannot wrap. Data that
        // expands past the declared size stops here instead of being hashed without limit.
        if (e.uncompressed - out.size < n) {
            return fail(format("its content is longer than the %d bytes its directory gives", e.uncompressed));
        }
        out.size += n;
        hash.update({p, n});
        for (std::size_t done = 0; done < n;) {
            // zlib counts in uInt, which can be narrower than size_t; pieces of at most 1 GiB fit
            // it.
            auto piece = static_cast<uInt>(std::min<std::size_t>(n - done, 1u << 30));
            crc = crc32(crc, p + done, piece);
            done += piece;
        }
        if (keep != nullptr) {
            // A content that is too long fails the entry and is not cut short. As keep fills
            // before the final checks, the caller may use it only when ReadEntry succeeds.
            if (keep->size() + n > keep_max) return fail(format("longer than %d bytes", keep_max));
            keep->append(reinterpret_cast<const char*>(p), n);
        }
        return ok();
    };
    // Buffers no larger than the entry: archives hold many small ones.
    std::vector<std::uint8_t> in(static_cast<std::size_t>(std::clamp<std::uint64_t>(e.compressed, 1, kChunk)));
    // At least one byte even for an empty entry, since inflate needs somewhere to write, and at
    // most 256 KiB.
    std::vector<std::uint8_t> outbuf(static_cast<std::size_t>(std::clamp<std::uint64_t>(e.uncompressed, 1, 4 * kChunk)));
    // Reads the rest of the entry and throws it away, to bring the AES reader to its end after the
    // content has already failed.
    auto drain = [&]() -> Status {
        for (;;) {
            QN_TRY(std::size_t n, aes.read(in));
            if (n == 0) return ok();
        }
    };

    // Damaged data usually shows first as a broken deflate stream or a wrong length; the
    // authentication code then names the cause, so it is read to its end before any verdict.
    auto content = [&]() -> Status {
        if (e.aes_method == kMethodStored) {
            for (;;) {
                QN_TRY(std::size_t n, aes.read(in));
                if (n == 0) return ok();
                QN_TRY_STATUS(take(in.data(), n));
            }
        }
        z_stream z{};
        // A negative window size tells zlib to expect raw deflate data, as ZIP stores it, with no
        // zlib header or checksum around it.
        if (inflateInit2(&z, -15) != Z_OK) return fail("flate: out of memory");
        // Frees the inflate state on each way out, including the returns inside the QN_TRY macros.
        // It is declared after the init, so it runs only for a state that was set up.
        struct End {
            z_stream& z;
            ~End() { inflateEnd(&z); }
        } end{z};
        bool stream_end = false;
        while (!stream_end) {
            QN_TRY(std::size_t got, aes.read(in));
            if (got == 0) return fail("its deflate stream ends early");
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(got);
            while (z.avail_in > 0 && !stream_end) {
                z.next_out = outbuf.data();
                z.avail_out = static_cast<uInt>(outbuf.size());
                int r = inflate(&z, Z_NO_FLUSH);
                // Z_BUF_ERROR says only that this call could make no progress, which zlib does not
                // count as damage.
                if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                    return fail(std::string("its deflate stream is damaged: ") + (z.msg != nullptr ? z.msg : "error"));
                }
                // inflate lowers avail_out by what it wrote, so the difference is the number of
                // new bytes at the start of outbuf.
                QN_TRY_STATUS(take(outbuf.data(), outbuf.size() - z.avail_out));
                if (r == Z_STREAM_END) stream_end = true;
            }
        }
        // Nothing may follow the deflate stream but the authentication code.
        if (z.avail_in > 0) return fail("data follows its deflate stream");
        std::uint8_t probe[1];
        // The stream may have ended exactly with the last input piece, so one more read is needed
        // to see whether anything follows it.
        QN_TRY(std::size_t more, aes.read(probe));
        if (more != 0) return fail("data follows its deflate stream");
        return ok();
    };
    if (auto c = content(); !c) {
        // An error from reading to the end replaces the content's own error, because it names the
        // cause and the other only a symptom.
        if (auto d = drain(); !d) return fail(d.error());
        return fail(c.error());
    }
    out.crc = static_cast<std::uint32_t>(crc);
    out.digests = hash.finish();
    // Only a content that is too short gets here; a longer one has already failed in take.
    if (out.size != e.uncompressed) {
        return fail(format("its content is %d bytes, its directory gives %d", out.size, e.uncompressed));
    }
    // Version 2 of the AES format leaves the CRC field zero and relies on the authentication code,
    // so comparing it would fail sound entries.
    if (e.aes_version != 2 && out.crc != e.crc) {
        return fail(format("CRC-32 %08x of its content does not match %08x", out.crc, e.crc));
    }
    return out;
}

// ---- salvage -----------------------------------------------------------------------

namespace {

// at is the file offset of the signature and len the descriptor's own length, so at + len is where
// the next entry header is expected.
struct Descriptor {
    std::uint64_t at = 0, len = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, uncompressed = 0;
};

// The first data descriptor behind `data` whose compressed size is exactly the distance
// from `data` to it: a signature inside the encrypted bytes would also have to name its
// own offset, in 32 or 64 bits.
Result<std::optional<Descriptor>> find_descriptor(ReadFile& f, std::uint64_t data) {
    const std::uint64_t size = static_cast<std::uint64_t>(f.size());
    if (data > size) return std::optional<Descriptor>();
    // 24 bytes more than the step between pieces, so a descriptor that straddles two pieces lies
    // whole in one of them.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunk + 24, size - data)));
    for (std::uint64_t at = data; at + 16 <= size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        QN_TRY_STATUS(f.read_at(std::span<std::uint8_t>(buf).first(n), static_cast<std::int64_t>(at)));
        for (std::size_t i = 0; i + 16 <= n; ++i) {
            if (buf[i] != 'P' || buf[i + 1] != 'K' || buf[i + 2] != 7 || buf[i + 3] != 8) continue;
            // For data at 100 and a signature at 350 the distance is 250, and only a descriptor
            // that gives 250 as its compressed size is accepted.
            const std::uint64_t dist = at + i - data;
            Descriptor d;
            d.at = at + i;
            d.crc = get32(&buf[i + 4]);
            // The short form: signature, CRC and two 32-bit sizes, 16 bytes in all. A size of all
            // ones is left out, being the ZIP64 mark.
            if (get32(&buf[i + 8]) == dist && dist < 0xFFFFFFFFu) {
                d.len = 16;
                d.compressed = dist;
                d.uncompressed = get32(&buf[i + 12]);
                return std::optional<Descriptor>(d);
            }
            // The long form has two 64-bit sizes, 24 bytes in all. If it does not fit in this
            // piece, the overlap brings it up again in the next.
            if (i + 24 <= n && get64(&buf[i + 8]) == dist) {
                d.len = 24;
                d.compressed = dist;
                d.uncompressed = get64(&buf[i + 16]);
                return std::optional<Descriptor>(d);
            }
        }
        // A piece shorter than the buffer reached the end of the file, so there is nothing more to
        // scan.
        if (n < buf.size()) break;
        at += kScanChunk;  // the last 24 bytes are read again with the next piece
    }
    return std::optional<Descriptor>();
}

bool all_zero(ReadFile& f, std::uint64_t from) {
    const std::uint64_t size = static_cast<std::uint64_t>(f.size());
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - std::min(from, size))));
    for (std::uint64_t at = from; at < size;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        // A failed read counts as not zero, so the caller then notes the bytes as unread and does
        // not call them empty room.
        if (!f.read_at(std::span<std::uint8_t>(buf).first(n), static_cast<std::int64_t>(at))) return false;
        if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b != 0; }))
            return false;
        at += n;
    }
    return true;
}

}  // namespace

// Returns an error only when the file itself cannot be read; whatever else stops the walk becomes
// a note, and the entries found up to then are still returned.
Result<Salvaged> WalkLocalHeaders(ReadFile& f, const zip::PasswordSource& password) {
    Salvaged s;
    const std::uint64_t size = static_cast<std::uint64_t>(f.size());
    std::uint64_t pos = 0;
    // pos is where the next header should start. It grows by at least the 30 bytes of a header on
    // each round, so the walk comes to an end.
    while (pos < size) {
        if (size - pos < kLocalLen) {
            s.notes.push_back(format("the last %d bytes at offset %d are too short for an entry header", size - pos, pos));
            break;
        }
        std::uint8_t h[kLocalLen];
        QN_TRY_STATUS(f.read_at(h, static_cast<std::int64_t>(pos)));
        std::uint32_t sig = get32(h);
        if (sig == kCentralSig || sig == kZip64EndSig || sig == kEndSig) {
            s.notes.push_back(format("the central directory begins at offset %d", pos));
            break;
        }
        if (sig != kLocalSig) {
            if (all_zero(f, pos)) {
                s.notes.push_back(format("zeros from offset %d to the end (room held for the directory)", pos));
            } else {
                s.notes.push_back(format("no entry header at offset %d; %d bytes not read", pos, size - pos));
            }
            break;
        }
        ZipEntry e;
        e.header_offset = pos;
        e.reader_version = get16(h + 4);
        e.flags = get16(h + 6);
        e.method = get16(h + 8);
        e.time = get16(h + 10);
        e.date = get16(h + 12);
        std::size_t nlen = get16(h + 26), xlen = get16(h + 28);
        // At least 30 bytes are known to remain, so the subtraction cannot wrap.
        if (size - pos - kLocalLen < nlen + xlen) {
            s.notes.push_back(format("the entry header at offset %d is cut off", pos));
            break;
        }
        std::vector<std::uint8_t> rest(nlen + xlen);
        QN_TRY_STATUS(f.read_at(rest, static_cast<std::int64_t>(pos + kLocalLen)));
        e.name.assign(reinterpret_cast<const char*>(rest.data()), nlen);
        e.local_extra.assign(reinterpret_cast<const char*>(rest.data()) + nlen, xlen);
        e.data_offset = pos + kLocalLen + nlen + xlen;
        // No ZIP64 values are asked for, because the sizes come from the header or the descriptor;
        // the call is there for the AES field, without which ReadEntry refuses the entry.
        if (auto x = parse_extra(e.local_extra, e, false, false, false); !x) {
            s.notes.push_back(format("%s (offset %d): %s; the walk stops", e.name, pos, x.error().text()));
            break;
        }
        if ((e.flags & kFlagDescriptor) == 0) {
            // Sizes in the header: no descriptor to look for.
            e.crc = get32(h + 14);
            e.compressed = get32(h + 18);
            e.uncompressed = get32(h + 22);
            // The compressed size is a 32-bit value here, so the sum cannot wrap, and it is
            // checked against the file before anything is read.
            e.end_offset = e.data_offset + e.compressed;
            if (e.end_offset > size) {
                s.notes.push_back(format("%s (offset %d): its data is cut off; left out", e.name, pos));
                break;
            }
        } else {
            QN_TRY(auto d, find_descriptor(f, e.data_offset));
            // Without a descriptor the end of this entry is unknown, and so is the start of the
            // next one; the walk cannot go on.
            if (!d) {
                s.notes.push_back(format("%s (offset %d): no data descriptor, its writing never finished; left out",
                                         e.name, pos));
                break;
            }
            e.crc = d->crc;
            e.compressed = d->compressed;
            e.uncompressed = d->uncompressed;
            e.end_offset = d->at + d->len;
        }
        // An entry that fails its check is left out, but its end is known, so the walk continues
        // behind it.
        if (auto r = ReadEntry(f, e, password); r) {
            // Counts the whole span that will be copied: header, data and any descriptor.
            s.bytes += e.end_offset - e.header_offset;
            s.entries.push_back(e);
        } else {
            s.notes.push_back(format("%s (offset %d): %s; left out", e.name, pos, r.error().text()));
        }
        pos = e.end_offset;
    }
    return s;
}

Status WriteSalvaged(ReadFile& f, const Salvaged& s, const std::string& out_path) {
#ifdef _WIN32
    std::FILE* out = _wfopen(to_wide(out_path).c_str(), L"wb");
#else
    std::FILE* out = std::fopen(out_path.c_str(), "wb");
#endif
    if (out == nullptr) return fail(format("create %s: %s", out_path, std::strerror(errno)));
    // Refers to the variable out itself, so setting that to null below disarms it. On each earlier
    // return it closes the file, and what was written so far stays on disk.
    struct Close {
        std::FILE*& f;
        ~Close() {
            if (f != nullptr) std::fclose(f);
        }
    } close{out};
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(s.bytes, 1, kScanChunk)));
    std::vector<std::uint8_t> dir;
    std::uint64_t written = 0;
    for (const auto& e : s.entries) {
        zip::FileHeader fh;
        fh.name = e.name;
        // The local header carries just the version needed to read the entry, so the same value
        // serves for both fields.
        fh.creator_version = e.reader_version;
        fh.reader_version = e.reader_version;
        fh.flags = e.flags;
        fh.method = e.method;
        fh.modified_time = e.time;
        fh.modified_date = e.date;
        fh.crc32 = e.crc;
        fh.compressed_size64 = e.compressed;
        fh.uncompressed_size64 = e.uncompressed;
        const bool zip64 = e.compressed >= zip::kUint32Max || e.uncompressed >= zip::kUint32Max;
        // From the 32-bit limit up, both short fields are set to all ones together and the 64-bit
        // fields carry the real sizes.
        fh.compressed_size = zip64 ? zip::kUint32Max : static_cast<std::uint32_t>(e.compressed);
        fh.uncompressed_size = zip64 ? zip::kUint32Max : static_cast<std::uint32_t>(e.uncompressed);
        // The local extra area goes into the directory too, since ReadEntry needs the AES field
        // that a directory header gives.
        fh.extra = e.local_extra;
        // Has to come before the copy, while written is still the offset at which this entry's
        // header will stand in the new file.
        zip::append_central_header(dir, fh, written);
        // Bytes are copied as they are, from the local header to the end of the descriptor, so
        // nothing is decrypted again and no password is needed.
        for (std::uint64_t at = e.header_offset; at < e.end_offset;) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), e.end_offset - at));
            QN_TRY_STATUS(f.read_at(std::span<std::uint8_t>(buf).first(n), static_cast<std::int64_t>(at)));
            if (std::fwrite(buf.data(), 1, n, out) != n) return fail(format("write %s: %s", out_path, std::strerror(errno)));
            at += n;
            written += n;
        }
    }
    const std::uint64_t dir_start = written;
    // Taken before the end records are added to dir, because it is the offset where the directory
    // headers stop and those records begin.
    const std::uint64_t dir_end = written + dir.size();
    zip::append_end_records(dir, s.entries.size(), dir_start, dir_end);
    // The flush brings out errors that buffered writes had not yet reported, such as a full disk.
    if (std::fwrite(dir.data(), 1, dir.size(), out) != dir.size() || std::fflush(out) != 0) {
        return fail(format("write %s: %s", out_path, std::strerror(errno)));
    }
    std::FILE* done = out;
    // Cleared before fclose, which releases the stream even when it fails; otherwise the guard
    // would close it a second time.
    out = nullptr;
    if (std::fclose(done) != 0) return fail(format("close %s: %s", out_path, std::strerror(errno)));
    return ok();
}

}  // namespace qn::verify
