/*
 * Writes a zip archive of AES-encrypted, deflated entries one after another to a single file, and
 * can read entries back and undo a failed tail. create_header writes a local header and opens an
 * entry, EntryWriter::write sends data through deflate and AES into write_file, and end_entry adds
 * the authentication code and data descriptor. Memory keeps compact records in dir_; names and
 * extra fields are read back from the local headers when a lookup or the central directory needs
 * them. count_ is the write position, good_ the end of the last complete entry and held_ how far
 * the file reaches on disk. A failed write sticks in ferr_ and blocks further writing until
 * recover or drop cuts the file back. close ends the open entry, writes the directory, trims the
 * held room and syncs.
 */
#include "store/zip/writer.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "base/text.h"
#include "base/utf.h"

namespace qn::zip {
namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kLocalHeaderLen = 30;
constexpr std::size_t kCentralHeaderLen = 46;
constexpr std::uint16_t kVersion = 51;  // 5.1: AES encryption
constexpr std::uint16_t kZip64Version = 45;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodAes = 99;
constexpr std::uint16_t kFlagEncrypted = 0x1;
constexpr std::uint16_t kFlagDescriptor = 0x8;
constexpr std::uint16_t kFlagUtf8 = 0x800;
constexpr std::uint16_t kExtTimeId = 0x5455;
constexpr std::uint16_t kAesExtraId = 0x9901;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// Four bytes of id and length, then three 64-bit values: 4 + 3 * 8 = 28.
constexpr std::size_t kZip64ExtraLen = 28;
constexpr std::size_t kMaxNameLen = 0xFFFF;
constexpr std::size_t kMaxExtraLen = 0xFFFF - kZip64ExtraLen;  // room for the ZIP64 field
constexpr std::size_t kMaxCommentLen = 0xFFFF;
// A DOS date keeps the year as seven bits counted from 1980, so 1980 + 127 = 2107 is the last year
// it can hold.
constexpr std::int64_t kDosMin = 315532800;   // 1980-01-01 00:00:00 UTC
constexpr std::int64_t kDosMax = 4354819198;  // 2107-12-31 23:59:58 UTC
constexpr std::size_t kDeflateOut = 256 * 1024;
constexpr std::size_t kReadChunk = 32768;
// Caps the first allocation for an entry read back, whatever size its record states; bigger
// entries grow from there by doubling.
constexpr std::uint64_t kReadInitialMax = 0x4000000;  // 64 MiB
// The end records at their largest: ZIP64 record and locator, then the end record.
constexpr std::int64_t kEndRecordsMax = 56 + 20 + 22;
// Held room grows by this much beyond what is needed, so the file is extended seldom.
constexpr std::int64_t kHoldStep = 1 << 20;
constexpr std::size_t kZeroChunk = 64 * 1024;

// One central directory header at its largest (with the ZIP64 field).
std::int64_t dir_header_bytes(const FileHeader& fh) {
    // The ZIP64 field is counted whether or not it will be needed, so the held room cannot turn
    // out too small. A 10-byte name with 20 bytes of extra and no comment counts 46 + 10 + 20 + 28
    // = 104. forget() subtracts the same sum and has to stay in step with this one.
    return static_cast<std::int64_t>(kCentralHeaderLen + fh.name.size() + fh.extra.size() + kZip64ExtraLen +
                                     fh.comment.size());
}

// Little-endian field writer.
struct Buf {
    // Open to the callers: some push single bytes onto it, and the append functions swap their
    // output vector in and out.
    std::vector<std::uint8_t> b;
    void u16(std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void bytes(std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
    std::span<const std::uint8_t> span() const { return b; }
};

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
    // Widened to 32 bits before shifting: a byte of 0x80 or more shifted by 24 as an int would run
    // into the sign bit.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

std::uint32_t crc_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // zlib takes the length as a 32-bit uInt, so large data goes in pieces of 1 GiB. Empty data
    // skips the call altogether; zlib answers a null pointer with its starting value, which would
    // lose the CRC so far.
    while (n > 0) {
        const uInt chunk = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, p, chunk));
        p += chunk;
        n -= chunk;
    }
    return crc;
}

Error flate_corrupt() { return Error("flate: corrupt input"); }

}  // namespace

// ---- times and names ---------------------------------------------------------------

DosTime dos_time(std::int64_t unix_seconds) {
    // Clamped first so that year - 1980 below stays within 0 to 127 and the packed date fits 16
    // bits.
    const std::int64_t s = std::clamp(unix_seconds, kDosMin, kDosMax);
    const CivilTime c = civil_from(s, 0, 0);
    DosTime d;
    // Day in bits 0 to 4, month in 5 to 8, year in 9 to 15: 2024-03-15 gives 15 + 96 + 22528 =
    // 22639.
    d.date = static_cast<std::uint16_t>(c.day + 32 * c.month + 512 * (c.year - 1980));
    // Seconds are kept in steps of two: 13:45:31 gives 15 + 1440 + 26624 = 28079, which reads back
    // as 13:45:30.
    d.time = static_cast<std::uint16_t>(c.second / 2 + 32 * c.minute + 2048 * c.hour);
    return d;
}

void FileHeader::set_modified(std::optional<Time> t) {
    // No time given means the present moment. The extended field below is appended to extra, not
    // replaced, so calling this twice on one header leaves two of them.
    const Time when = t ? *t : Time::now();
    const DosTime d = dos_time(when.sec);
    modified_date = d.date;
    modified_time = d.time;
    // The extended field has 32 bits for whole seconds since 1970. A time outside that range is
    // left to the clamped DOS fields alone.
    if (when.sec >= 0 && when.sec <= static_cast<std::int64_t>(kUint32Max)) {
        Buf b;
        b.u16(kExtTimeId);
        // Length of what follows: one flag byte and a four-byte time.
        b.u16(5);
        b.b.push_back(0x01);  // modification time only
        b.u32(static_cast<std::uint32_t>(when.sec));
        extra.append(b.b.begin(), b.b.end());
    }
}

bool utf8_name_flag(std::string_view name) {
    // A plain ASCII name reads the same with or without the flag, so it goes unflagged; so does a
    // name with high bytes that are not valid UTF-8, since the flag would misstate its encoding.
    const bool high = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    return high && valid_utf8(name);
}

// ---- errors ------------------------------------------------------------------------

std::string WriteError::message() const {
    // The order decides the wording: a flush failure comes first, then a failure inside a named
    // entry, and an empty entry name means that the directory was being written.
    if (sync) return format("the archive's file could not be flushed to its disk: %v", err);
    if (!entry.empty())
        return format("writing the archive failed at %d bytes, in the entry %s after %d bytes of it: %v", size, entry,
                      written, err);
    return format("writing the archive's central directory failed at %d bytes: %v", size, err);
}

// The record travels with the text as payload, and the underlying error is passed on as the cause.
Error WriteError::to_error() const { return Error(message(), err).with_payload(*this); }

const Error& err_entry_dropped() {
    // Built on first use and shared from then on; a write to a dropped entry fails with this
    // value.
    static const Error e = Error::named("zip: the entry was left out of the archive (the collection was cut short)");
    return e;
}

// ---- internals ---------------------------------------------------------------------

// The open entry's header, in full until it goes into the directory.
struct OpenHeader {
    FileHeader fh;
    // Where the local header starts in the file.
    std::uint64_t offset = 0;
    std::size_t index = 0;  // in the directory
};

std::uint32_t Writer::name_hash(std::string_view name) {
    // DirEntry stores this hash and find compares against it, so both sides have to use this one
    // function. The multiplication wraps at 32 bits by design of the hash.
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    return h;
}

std::size_t Writer::NameIndex::home(std::uint32_t hash) const {
    // The mask works because the slot count is a power of two: add starts at 64 and doubles. The
    // table must not be empty here, as size - 1 would then be no mask at all.
    return static_cast<std::size_t>(hash * 2654435769u) & (slots_.size() - 1);
}

Result<std::optional<std::size_t>> Writer::NameIndex::find(Writer& w, std::string_view name) const {
    if (slots_.empty()) return std::optional<std::size_t>();
    const std::uint32_t hash = name_hash(name);
    // Linear probing. A slot holds the entry's index plus one, so that 0 can mean empty. The walk
    // ends at the first empty slot, and add keeps at least half the slots empty, so there is one
    // to reach.
    for (std::size_t i = home(hash);; i = (i + 1) & (slots_.size() - 1)) {
        const std::uint32_t s = slots_[i];
        if (s == 0) return std::optional<std::size_t>();
        const DirEntry& d = w.dir_[s - 1];
        // Hash and length are compared from memory first; only a likely match costs a read of the
        // file for the name itself.
        if (d.name_hash != hash || d.name_len != name.size()) continue;
        QN_TRY(FileHeader fh, w.header_of(s - 1));
        if (fh.name == name) return std::optional<std::size_t>(s - 1);
    }
}

void Writer::NameIndex::add(Writer& w, std::size_t entry, std::string_view name) {
    // An entry whose name could not be compared (a header did not read back) is indexed all
    // the same: a name indexed twice is still found at its earlier entry, which probes first.
    auto there = find(w, name);
    // A name already present keeps pointing at its earlier entry, and the new entry stays out of
    // the index.
    if (there && *there) return;
    // Keeps the table at most half full: 64 slots take 32 names, and the 33rd makes it 128.
    if ((count_ + 1) * 2 > slots_.size()) {
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(64, old.size() * 2), 0);
        for (std::uint32_t s : old) {
            if (s == 0) continue;
            // Rehashing uses the hash stored in the directory record, so growing reads no names
            // from the file.
            std::size_t i = home(w.dir_[s - 1].name_hash);
            while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }
    // The entry's record must be in dir_ by now, since its hash is taken from there.
    std::size_t i = home(w.dir_[entry].name_hash);
    while (slots_[i] != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = static_cast<std::uint32_t>(entry + 1);
    ++count_;
}

void Writer::NameIndex::remove(const Writer& w, std::size_t entry) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    // The hash comes from dir_, so this has to run before the record is popped.
    std::size_t i = home(w.dir_[entry].name_hash);
    for (;; i = (i + 1) & mask) {
        // Reached for an entry that add left out because its name was already indexed: there is
        // nothing to remove.
        if (slots_[i] == 0) return;
        if (slots_[i] == entry + 1) break;
    }
    // Backward-shift deletion keeps every probe run unbroken.
    for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
        if (slots_[j] == 0) break;
        const std::size_t h = home(w.dir_[slots_[j] - 1].name_hash);
        // Tells whether the slot's home lies after the hole and up to j, going round the end. Such
        // an entry stays, as its probe does not cross the hole. With 64 slots, a hole at 62 and an
        // entry in slot 1, a home of 63 stays put, while a home of 61 moves into 62.
        const bool between = i <= j ? (h > i && h <= j) : (h > i || h <= j);
        if (!between) {
            slots_[i] = slots_[j];
            i = j;
        }
    }
    slots_[i] = 0;
    --count_;
}

Result<FileHeader> Writer::header_of(std::size_t index, bool restore) {
    // Puts a full header together from what is kept in different places: name, extra, flags and
    // times from the local header in the file, CRC and sizes from the directory record, and
    // attributes and comment from their own tables. With restore false the caller has to set the
    // write position back before it writes.
    const DirEntry& d = dir_[index];
    const std::size_t len = kLocalHeaderLen + d.name_len + d.extra_len;
    // One buffer for every read-back: the close reads every entry's header.
    if (header_buf_.size() < len) header_buf_.resize(len);
    std::span<std::uint8_t> buf(header_buf_.data(), len);
    IoResult r = file_.read_at(buf, static_cast<std::int64_t>(d.offset()));
    // Reading may move the file's position (Windows does): writing goes on where it was.
    auto restored = restore ? restore_write_offset() : ok();
    // Checked after the position was restored, so a failed read does not leave later writes in the
    // wrong place.
    if (r.err) return fail(*r.err);
    if (!restored) return fail(restored.error());
    if (r.n < len) return fail("zip: an entry's local header is cut short");
    const std::uint8_t* p = buf.data();
    // The lengths from memory decided how much was read and where the name ends, so the file has
    // to agree with them before the bytes are used. Offsets 26 and 28 are the local header's two
    // length fields.
    if (get32(p) != kLocalHeaderSig || get16(p + 26) != d.name_len || get16(p + 28) != d.extra_len)
        return fail("zip: an entry's local header is not what was written");
    FileHeader fh;
    fh.reader_version = get16(p + 4);
    fh.flags = get16(p + 6);
    fh.method = get16(p + 8);
    fh.modified_time = get16(p + 10);
    fh.modified_date = get16(p + 12);
    fh.name.assign(reinterpret_cast<const char*>(p + kLocalHeaderLen), d.name_len);
    fh.extra.assign(reinterpret_cast<const char*>(p + kLocalHeaderLen + d.name_len), d.extra_len);
    if (auto it = comments_.find(index); it != comments_.end()) fh.comment = it->second;
    fh.creator_version = kinds_[d.kind].creator_version;
    // The local header has zeros for the CRC and sizes, so they come from the record, where
    // end_entry put them. For an entry not yet ended they are not set.
    fh.crc32 = d.crc32;
    fh.compressed_size64 = d.compressed();
    fh.uncompressed_size64 = d.uncompressed();
    // One size too large for 32 bits turns both fields to all ones, the same rule end_entry
    // applies.
    const bool zip64 = fh.compressed_size64 >= kUint32Max || fh.uncompressed_size64 >= kUint32Max;
    fh.compressed_size = zip64 ? kUint32Max : static_cast<std::uint32_t>(fh.compressed_size64);
    fh.uncompressed_size = zip64 ? kUint32Max : static_cast<std::uint32_t>(fh.uncompressed_size64);
    fh.external_attrs = kinds_[d.kind].external_attrs;
    return fh;
}

std::optional<std::uint16_t> Writer::kind_of(std::uint16_t creator_version, std::uint32_t external_attrs) {
    // Entries share their pairs of creator version and attributes through a small table, and each
    // record keeps just a 16-bit index into it. An equal pair is reused.
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
        if (kinds_[i].creator_version == creator_version && kinds_[i].external_attrs == external_attrs) {
            return static_cast<std::uint16_t>(i);
        }
    }
    // With 65536 kinds the index 0xFFFF is taken and a further one would not fit 16 bits. Nothing
    // is returned then, and create_header refuses the entry.
    if (kinds_.size() > 0xFFFF) return std::nullopt;
    kinds_.push_back(EntryKind{creator_version, external_attrs});
    return static_cast<std::uint16_t>(kinds_.size() - 1);
}

std::size_t Writer::comment_len(std::size_t index) const {
    auto it = comments_.find(index);
    // Empty comments are not stored, so an absent one counts as zero bytes.
    return it == comments_.end() ? 0 : it->second.size();
}

struct Writer::Deflater {
    // One stream and output buffer serve the entries in turn, in the path without workers;
    // create_header resets the stream between them.
    z_stream z{};
    std::vector<std::uint8_t> out;
    Deflater() : out(kDeflateOut) {
        // Negative window bits select raw deflate with no zlib header or trailer, as zip entries
        // need; inflate_all has to use the same setting.
        if (deflateInit2(&z, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    }
    ~Deflater() { deflateEnd(&z); }
    // zlib's internal state points back at its z_stream, so the stream must stay at one address.
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// The open (or ended) entry: the fileWriter.
struct EntryState {
    // Counts the entry's bytes in the file (salt to authentication code).
    struct CompCount final : Sink {
        EntryState* e = nullptr;
        Status write(std::span<const std::uint8_t> data) override {
            // Counted after the write has succeeded, so comp_count leaves out the bytes of a
            // failed write.
            QN_TRY_STATUS(e->owner->write_file(data));
            e->comp_count += static_cast<std::int64_t>(data.size());
            return ok();
        }
    };

    EntryState(OpenHeader h, Writer* w) : header(std::move(h)), owner(w) {
        // comp and emit both point back at this object, so it must not be copied or moved;
        // create_header builds it in place behind a shared_ptr. emit looks up enc when it is
        // called, which lets enc be set later.
        comp.e = this;
        emit = [this](std::span<const std::uint8_t> d) { return enc->write(d); };
    }

    // Runs the deflate stream with `flush` and hands its output to the AES writer.
    Status pump(int flush) {
        z_stream& z = owner->flate_->z;
        auto& out = owner->flate_->out;
        for (;;) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, flush);
            // Only a stream error counts as failure. A call that finds nothing left to do, because
            // the one before filled the buffer exactly, returns Z_BUF_ERROR with the buffer
            // untouched, and the loop then ends normally.
            if (rc == Z_STREAM_ERROR) return fail("zip: deflate failed");
            const std::size_t produced = out.size() - z.avail_out;
            if (produced > 0) QN_TRY_STATUS(enc->write(std::span<const std::uint8_t>(out.data(), produced)));
            if (flush == Z_FINISH) {
                // Finishing may take several rounds, and only Z_STREAM_END says that the last of
                // the output is out.
                if (rc == Z_STREAM_END) return ok();
            } else if (z.avail_out != 0) {
                // Space left in the output means that deflate has consumed its input; a full
                // buffer may hide more output, so the loop goes on.
                return ok();
            }
        }
    }

    OpenHeader header;
    Writer* owner;
    CompCount comp;
    // Set once the keys are ready, and let go when the entry ends or is dropped.
    std::unique_ptr<AesWriter> enc;
    Emit emit;  // the block deflater's output into enc
    // Bytes before compression, as handed in by successful writes.
    std::int64_t raw_count = 0;
    std::int64_t comp_count = 0;
    std::uint32_t crc = 0;
    bool closed = false;
    // Set together with closed. write tests it first, so that a caller learns the entry was left
    // out rather than merely closed.
    bool dropped = false;
};

const std::string& EntryWriter::name() const { return s_->header.fh.name; }
std::int64_t EntryWriter::written() const { return s_->raw_count; }
bool EntryWriter::ended() const { return s_->closed; }
bool EntryWriter::dropped() const { return s_->dropped; }

Status EntryWriter::write(std::span<const std::uint8_t> data) {
    EntryState& e = *s_;
    // An entry may be ended or dropped while its EntryWriter is still in use, by the next
    // create_header, a lookup or a recovery, so the state is tested on each write.
    if (e.dropped) return fail(err_entry_dropped());
    if (e.closed) return fail("zip: write to closed file");
    if (BlockDeflater* blocks = e.owner->blocks_.get()) {
        // Every full block of this write is written before it returns, so a failure is
        // this write's and the bytes counted as written are in the file.
        auto st = blocks->write(data, e.emit);
        if (st) st = blocks->drain(e.emit);
        if (!st) return st;
        e.raw_count += static_cast<std::int64_t>(data.size());
        return ok();
    }
    // Without workers the CRC is kept here over the plain data; with them end_entry asks the block
    // deflater for it.
    e.crc = crc_update(e.crc, data);
    z_stream& z = e.owner->flate_->z;
    for (std::size_t done = 0; done < data.size();) {
        const std::size_t chunk = std::min<std::size_t>(data.size() - done, 1u << 30);
        // zlib's input pointer is not const by default, though deflate does not write through it.
        z.next_in = const_cast<Bytef*>(data.data() + done);
        z.avail_in = static_cast<uInt>(chunk);
        auto st = e.pump(Z_NO_FLUSH);
        // The caller's buffer need not outlive this call, so the stream is not left pointing at
        // it, after a failure either.
        z.next_in = nullptr;
        z.avail_in = 0;
        // A failed write counts none of its bytes as written.
        if (!st) return st;
        done += chunk;
    }
    e.raw_count += static_cast<std::int64_t>(data.size());
    return ok();
}

// ---- writer ------------------------------------------------------------------------

Writer::Writer(File& file, PasswordSource password, std::int64_t start)
    : file_(file), password_(std::move(password)), count_(start), good_(start), held_(start) {}

// Defined here, where Deflater is a complete type, as destroying the pointer to it requires.
Writer::~Writer() = default;

Status Writer::write_file(std::span<const std::uint8_t> data) {
    // The first failure sticks: what is on the disk past it is uncertain, so nothing more is
    // written until cut_back clears it.
    if (ferr_) return fail(*ferr_);
    if (holding_) {
        // Room is secured before the data goes out, so that the directory still fits when the disk
        // fills up. At count_ 1000 with 200 bytes of data, 300 of directory and no other room
        // asked for, the file has to reach 1000 + 200 + 300 + 98 = 1598.
        const std::int64_t needed = count_ + static_cast<std::int64_t>(data.size()) + room_needed();
        if (needed > held_) QN_TRY_STATUS(hold(needed));
    }
    IoResult r = file_.write(data);
    // Bytes that arrived before a failure still moved the file position, so they are counted.
    count_ += static_cast<std::int64_t>(r.n);
    held_ = std::max(held_, count_);
    if (r.err || r.n < data.size()) {
        ferr_ = r.err ? *r.err : Error("short write");
        // Has to come before failed_at_ is taken, as it may raise held_.
        note_size_on_disk();
        failed_at_ = held();
        return fail(*ferr_);
    }
    return ok();
}

// A failed write may have put more on the disk than it owned up to.
void Writer::note_size_on_disk() {
    // Raises held_ but does not lower it; if the size cannot be read, held_ stays as it was.
    if (auto on_disk = file_.size_on_disk()) held_ = std::max(held_, *on_disk);
}

// What must still fit after the data: the headers of the entries so far, that of the entry being
// created, the end records and the extra room asked for.
std::int64_t Writer::room_needed() const { return dir_bytes_ + pending_dir_ + kEndRecordsMax + close_room_; }

// Extends the file with zeros to at least `needed` bytes (a step more when the disk has
// it), then returns to the write position. Falling short of `needed` is a failed write.
Status Writer::hold(std::int64_t needed) {
    static const std::vector<std::uint8_t> zeros(kZeroChunk, 0);
    // With 5,000,000 needed, 6,048,576 is tried. A disk that fills at 5,500,000 is still enough,
    // and the file is cut back to 5,000,000; one that fills at 4,900,000 is a failed write.
    const std::int64_t want = needed + kHoldStep;
    std::optional<Error> why;
    // The zeros go after the room already held, not at count_, so they overwrite nothing.
    if (auto s = file_.seek(held_); !s) {
        why = s.error();
    } else {
        while (held_ < want) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(want - held_, kZeroChunk));
            IoResult r = file_.write(std::span<const std::uint8_t>(zeros.data(), n));
            held_ += static_cast<std::int64_t>(r.n);
            if (r.err || r.n < n) {
                why = r.err ? *r.err : Error("short write");
                note_size_on_disk();
                break;
            }
        }
    }
    // The step beyond need is given back when the disk is short, for the log beside us.
    if (why && held_ > needed && file_.truncate(needed)) held_ = needed;
    // Done on each path, since the next write must land at count_. If the seek fails the position
    // is unknown, and that counts as a failed write even when the room was found.
    if (auto back = file_.seek(count_); !back) {
        ferr_ = back.error();
    } else if (held_ >= needed) {
        return ok();  // short, if at all, only of the extra step
    } else {
        ferr_ = why ? *why : Error("short write");
    }
    failed_at_ = held();
    return fail(*ferr_);
}

std::optional<WriteError> Writer::err() const {
    if (!ferr_) return std::nullopt;
    WriteError we;
    // The size noted when the write failed, as held_ and count_ may differ from it.
    we.size = failed_at_;
    we.err = *ferr_;
    // Names an entry whose header was still being written; empty otherwise.
    we.entry = pending_;
    // An entry that starts at or after good_ was not completed, so the failure belongs to it. A
    // completed last entry starts before good_ and is not blamed.
    if (last_ && !last_->dropped && last_->header.offset >= static_cast<std::uint64_t>(good_)) {
        we.entry = last_->header.fh.name;
        we.written = last_->raw_count;
    }
    return we;
}

Result<std::shared_ptr<EntryWriter>> Writer::create_modified(std::string_view name, std::optional<Time> modified) {
    FileHeader fh;
    fh.name = std::string(name);
    fh.method = kMethodDeflate;
    fh.set_modified(modified);
    return create_header(std::move(fh));
}

Result<std::shared_ptr<EntryWriter>> Writer::create_header(FileHeader fh) {
    // After a failed write, recover has to run before a new entry can begin.
    if (ferr_) return fail(err()->to_error());
    // Entries lie one behind the other in the file, so the open one is ended first, even if the
    // new header is then refused.
    if (last_ && !last_->closed) QN_TRY_STATUS(end_entry(*last_));

    Buf aes;
    // With AES the header's method field says 99, and the real method moves into this field.
    aes.u16(kAesExtraId);
    // Two bytes of version, two of vendor, one of key strength and two of method.
    aes.u16(7);
    aes.u16(0x0001);  // AE-1: the CRC-32 is kept
    aes.bytes("AE");
    aes.b.push_back(0x03);  // AES-256
    aes.u16(kMethodDeflate);
    fh.extra.append(aes.b.begin(), aes.b.end());

    // The header stores these lengths in 16 bits. They are checked before a byte of the entry is
    // written, so a refusal leaves no partial header behind.
    if (fh.name.size() > kMaxNameLen)
        return fail(format("zip: entry name is %d bytes, longer than the zip limit of %d bytes", fh.name.size(), kMaxNameLen));
    // The directory may add the ZIP64 field to the same extra data later, so its 28 bytes are
    // reserved now; otherwise the overflow would first show at close.
    if (fh.extra.size() + kZip64ExtraLen > 0xFFFF)
        return fail(format("zip: extra fields of %d bytes do not fit the zip limit of %d bytes", fh.extra.size(), kMaxExtraLen));
    if (fh.comment.size() > kMaxCommentLen)
        return fail(format("zip: entry comment is %d bytes, longer than the zip limit of %d bytes", fh.comment.size(),
                           kMaxCommentLen));

    fh.flags |= kFlagEncrypted | kFlagDescriptor;
    if (utf8_name_flag(fh.name)) fh.flags |= kFlagUtf8;
    fh.method = kMethodAes;
    // Keeps the high byte, the host system, and sets the low byte to the zip version: 0x0314
    // becomes 0x0333.
    fh.creator_version = static_cast<std::uint16_t>((fh.creator_version & 0xff00) | 0x33);
    fh.reader_version = 0x33;

    const auto kind = kind_of(fh.creator_version, fh.external_attrs);
    if (!kind) return fail("zip: more kinds of entries (creator version and attributes) than a directory keeps");
    if (static_cast<std::uint64_t>(count_) > kMaxEntrySize) return fail("zip: an archive of 256 TiB or more cannot be written");

    OpenHeader oh;
    oh.fh = std::move(fh);
    oh.offset = static_cast<std::uint64_t>(count_);
    OpenHeader* h = &oh;
    // Lets err() name this entry if the write of its header fails, when last_ does not refer to it
    // yet.
    pending_ = h->fh.name;
    pending_dir_ = dir_header_bytes(h->fh);  // held for from its first byte on

    Buf b;
    b.u32(kLocalHeaderSig);
    b.u16(h->fh.reader_version);
    b.u16(h->fh.flags);
    b.u16(h->fh.method);
    b.u16(h->fh.modified_time);
    b.u16(h->fh.modified_date);
    b.u32(0);  // CRC-32, sizes: in the data descriptor
    b.u32(0);
    b.u32(0);
    b.u16(static_cast<std::uint16_t>(h->fh.name.size()));
    b.u16(static_cast<std::uint16_t>(h->fh.extra.size()));
    b.bytes(h->fh.name);
    b.bytes(h->fh.extra);

    // Prepared here but pushed to dir_ after the header is in the file, so a failed header write
    // leaves no record behind.
    DirEntry d;
    d.set_offset(oh.offset);
    d.name_hash = name_hash(oh.fh.name);
    d.name_len = static_cast<std::uint16_t>(oh.fh.name.size());
    d.extra_len = static_cast<std::uint16_t>(oh.fh.extra.size());
    d.kind = *kind;
    oh.index = dir_.size();
    // Copied out now, because the header moves into the EntryState below.
    std::string comment = oh.fh.comment;

    auto e = std::make_shared<EntryState>(std::move(oh), this);
    if (!aes_) aes_ = std::make_shared<AesContext>();
    Result<std::unique_ptr<AesWriter>> started = fail("zip: no keys");
    std::array<std::uint8_t, kSaltSize> salt{};
    std::array<std::uint8_t, kAesHeaderSize> aes_header{};
    AesKeys keys;
    // Keys derived ahead are used when there are any; otherwise start works from the password.
    if (keys_ && keys_->take(salt, keys)) {
        started = AesWriter::start_keyed(e->comp, salt, keys, aes_, &aes_header);
    } else {
        started = AesWriter::start(e->comp, password_, aes_, &aes_header);
    }
    if (!started) {
        return fail(started.error());
    } else {
        e->enc = std::move(*started);
    }
    // The local header with the salt and verifier behind it, in one write.
    b.b.insert(b.b.end(), aes_header.begin(), aes_header.end());
    QN_TRY_STATUS(write_file(b.span()));
    // The salt and verifier went out through write_file, past the sink that counts, so they are
    // added by hand.
    e->comp_count += static_cast<std::int64_t>(kAesHeaderSize);
    if (blocks_) {
        // Each entry is its own deflate stream, so no state may carry over from the one before.
        blocks_->reset();
    } else if (flate_) {
        deflateReset(&flate_->z);
    } else {
        flate_ = std::make_unique<Deflater>();
    }

    // The record goes in first: the comment is filed under its index, and names_.add reads the
    // hash from it.
    dir_.push_back(d);
    if (!comment.empty()) comments_[dir_.size() - 1] = std::move(comment);
    // The room moves from pending to settled, so the sum in room_needed stays the same.
    dir_bytes_ += pending_dir_;
    pending_dir_ = 0;
    pending_.clear();
    names_.add(*this, dir_.size() - 1, e->header.fh.name);
    last_ = e;
    return std::shared_ptr<EntryWriter>(new EntryWriter(e));
}

Status Writer::end_entry(EntryState& e) {
    if (e.closed) return fail("zip: file closed twice");
    // Set before the work starts, so an entry whose ending fails takes no more data and is not
    // ended twice.
    e.closed = true;
    // The AES context is shared by the entries in turn: this one lets go of it however it ends.
    struct Release {
        EntryState& e;
        ~Release() { e.enc.reset(); }
    } release{e};
    // The entry's last bytes (what its deflate stream still owes, when that is little, the
    // authentication code and the data descriptor) go to the file in one write: a small
    // entry then costs two writes, its header and this.
    tail_.clear();
    if (blocks_) {
        const Emit gather = [&](std::span<const std::uint8_t> data) -> Status {
            // Small output is encrypted into tail_ in memory. Once it would pass kGatherMax, tail_
            // is written first to keep the order, and the new piece goes straight to the file.
            if (tail_.size() + data.size() <= kGatherMax) {
                e.enc->append(data, tail_);
                return ok();
            }
            if (!tail_.empty()) {
                QN_TRY_STATUS(write_file(tail_));
                // tail_ bypasses the counting sink, so its bytes are added here; those sent
                // through emit are counted there.
                e.comp_count += static_cast<std::int64_t>(tail_.size());
                tail_.clear();
            }
            return e.emit(data);
        };
        QN_TRY_STATUS(blocks_->finish(gather));
        e.crc = blocks_->crc();
    } else {
        // Without workers the remaining output goes to the file directly, and tail_ receives just
        // the code and the descriptor.
        QN_TRY_STATUS(e.pump(Z_FINISH));
    }
    e.enc->append_mac(tail_);
    // Taken before the descriptor is appended: the compressed size covers salt to authentication
    // code, not the descriptor.
    e.comp_count += static_cast<std::int64_t>(tail_.size());
    FileHeader& fh = e.header.fh;
    fh.crc32 = e.crc;
    fh.compressed_size64 = static_cast<std::uint64_t>(e.comp_count);
    fh.uncompressed_size64 = static_cast<std::uint64_t>(e.raw_count);
    if (fh.compressed_size64 > kMaxEntrySize || fh.uncompressed_size64 > kMaxEntrySize) {
        return fail("zip: an entry of 256 TiB or more cannot be written");
    }
    // The sizes in the descriptor are both 32 or both 64 bits wide, making it 16 or 24 bytes with
    // its signature.
    const bool zip64 = fh.compressed_size64 >= kUint32Max || fh.uncompressed_size64 >= kUint32Max;
    if (zip64) {
        fh.compressed_size = kUint32Max;
        fh.uncompressed_size = kUint32Max;
    } else {
        fh.compressed_size = static_cast<std::uint32_t>(fh.compressed_size64);
        fh.uncompressed_size = static_cast<std::uint32_t>(fh.uncompressed_size64);
    }
    Buf b;
    b.u32(kDescriptorSig);
    b.u32(fh.crc32);
    if (zip64) {
        b.u64(fh.compressed_size64);
        b.u64(fh.uncompressed_size64);
    } else {
        b.u32(fh.compressed_size);
        b.u32(fh.uncompressed_size);
    }
    tail_.insert(tail_.end(), b.b.begin(), b.b.end());
    QN_TRY_STATUS(write_file(tail_));
    // The record gets its sizes after the descriptor is written, so a failed ending leaves them
    // unset.
    DirEntry& d = dir_[e.header.index];
    d.crc32 = fh.crc32;
    d.set_sizes(fh.compressed_size64, fh.uncompressed_size64);
    // From here on the entry survives recover, which cuts the file at good_.
    good_ = count_;
    return ok();
}

Status Writer::end_open() {
    if (closed_) return ok();
    if (last_ && !last_->closed) return end_entry(*last_);
    return ok();
}

Result<Writer::EndOrDrop> Writer::end_or_drop_open(std::string_view comment) {
    if (closed_) return fail("zip: cut of closed archive");
    EndOrDrop r;
    r.cut = ok();
    if (!last_ || last_->closed) return r;
    // A reference of its own: drop lets go of last_ and still works on the entry.
    std::shared_ptr<EntryState> e = last_;
    r.entry.name = e->header.fh.name;
    r.entry.written = e->raw_count;
    EntryWriter ew(e);
    // An end_entry_ that has been set runs in place of the plain ending.
    Status st = end_entry_ ? end_entry_(ew) : end_entry(*e);
    if (st) {
        r.entry.kept = true;
        // A comment lives in the central directory alone, so it can still be added after the
        // entry's bytes are written. One too long for its 16-bit length is left out and the entry
        // is kept.
        if (!comment.empty() && comment.size() <= kMaxCommentLen && e->header.index + 1 == dir_.size()) {
            // The entry is the directory's last: its text is the store's last, rewritten whole.
            dir_bytes_ -= dir_header_bytes(e->header.fh);
            e->header.fh.comment = std::string(comment);
            comments_[dir_.size() - 1] = e->header.fh.comment;
            dir_bytes_ += dir_header_bytes(e->header.fh);
        }
        return r;
    }
    r.entry.end_err = st.error();
    r.cut = drop(*e);
    return r;
}

Status Writer::drop(EntryState& e) {
    // Cutting the file at this entry's offset takes everything behind it too, so the entry has to
    // be the last one.
    if (dir_.empty() || e.header.index + 1 != dir_.size() || dir_.back().offset() != e.header.offset)
        return fail("zip: the open entry is not the last one");
    e.closed = true;
    e.dropped = true;
    if (blocks_) blocks_->abandon();
    e.enc.reset();
    if (last_.get() == &e) last_.reset();
    const std::uint64_t offset = e.header.offset;
    // The record goes before the file is cut, so the directory no longer lists the entry even if
    // the cut fails.
    forget();
    return cut_back(static_cast<std::int64_t>(offset));
}

void Writer::forget() {
    const DirEntry& d = dir_.back();
    // Worked out from the stored lengths without reading the file. The comment must still be in
    // its table here, and names_.remove needs the record, so both come before the erase and the
    // pop.
    dir_bytes_ -= static_cast<std::int64_t>(kCentralHeaderLen + d.name_len + d.extra_len + kZip64ExtraLen +
                                            comment_len(dir_.size() - 1));
    names_.remove(*this, dir_.size() - 1);
    comments_.erase(dir_.size() - 1);
    dir_.pop_back();
}

Writer::Recovered Writer::recover() {
    Recovered r;
    r.cut = ok();
    if (!ferr_) return r;
    // Taken first, while last_ and the counters still describe the failure.
    r.failure = err();
    // The same test as in err(): an entry not completed by good_ is lost, and its EntryWriter gets
    // to know through dropped.
    if (last_ && !last_->dropped && last_->header.offset >= static_cast<std::uint64_t>(good_)) {
        last_->closed = true;
        last_->dropped = true;
        if (blocks_) blocks_->abandon();
        last_->enc.reset();
        last_.reset();
    }
    while (!dir_.empty() && dir_.back().offset() >= static_cast<std::uint64_t>(good_)) forget();
    // Cuts to the end of the last complete entry, which also clears the failure.
    r.cut = cut_back(good_);
    dropped_for_room_.clear();
    // Complete entries give way, last first, only as far as the close needs the room.
    while (holding_ && r.cut && !dir_.empty() && good_ + dir_bytes_ + kEndRecordsMax + fit_room_ > held_) {
        const std::uint64_t offset = dir_.back().offset();
        if (last_ && last_->header.index + 1 == dir_.size()) last_.reset();
        // The name has to be read before the cut, since it is kept only in the file. If the header
        // does not read back, the entry is listed by its offset.
        auto fh = header_of(dir_.size() - 1);
        dropped_for_room_.push_back(fh ? fh->name : format("the entry at offset %d", offset));
        forget();
        r.cut = cut_back(static_cast<std::int64_t>(offset));
    }
    return r;
}

Status Writer::cut_back(std::int64_t offset) {
    // Held room stays the file's: only the write position moves back.
    if (!holding_) QN_TRY_STATUS(file_.truncate(offset));
    // Needed even after truncating, which does not move the file position.
    QN_TRY_STATUS(file_.seek(offset));
    pending_dir_ = 0;
    count_ = offset;
    good_ = offset;
    // Cleared once the file is cut and positioned; if either step fails, the earlier failure stays
    // in force.
    ferr_.reset();
    failed_at_ = 0;
    pending_.clear();
    // The stream may hold input from the abandoned entry; create_header makes a new one.
    flate_.reset();
    if (blocks_) blocks_->abandon();
    return ok();
}

void Writer::use_workers(std::shared_ptr<WorkerPool> pool) {
    // Without a pool the writer goes back to a single deflate stream and to deriving keys as
    // entries start. The pool is released last, as the other two work on it.
    if (!pool) {
        keys_.reset();
        blocks_.reset();
        pool_.reset();
        return;
    }
    pool_ = std::move(pool);
    blocks_ = std::make_unique<BlockDeflater>(*pool_);
    keys_ = std::make_unique<KeyAhead>(*pool_, password_);
}

Status Writer::restore_write_offset() {
    QN_TRY(std::int64_t pos, file_.tell());
    // Seeks just when the position has moved, which depends on how the platform reads at an
    // offset.
    if (pos != count_) QN_TRY_STATUS(file_.seek(count_));
    return ok();
}

Result<bool> Writer::exists(std::string_view name) {
    if (closed_) return fail("zip: exists from closed archive");
    // A lookup ends the open entry, so its EntryWriter takes no more data afterwards.
    QN_TRY_STATUS(end_open());
    QN_TRY(auto found, names_.find(*this, name));
    return found.has_value();
}

namespace {

// An entry's data in the file, read in order.
class Section final : public Source {
public:
    Section(File& f, std::int64_t off, std::int64_t len) : f_(f), off_(off), left_(len) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (left_ <= 0 || out.empty()) return 0;
        // Limited to what is left, so a read cannot run on into the descriptor or the next entry.
        // It may return less than asked.
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(out.size())));
        IoResult r = f_.read_at(out.first(want), off_);
        if (r.err) return fail(*r.err);
        // The file ended while the entry should still have bytes; returning 0 would look like a
        // normal end.
        if (r.n == 0) return fail("unexpected EOF");
        off_ += static_cast<std::int64_t>(r.n);
        left_ -= static_cast<std::int64_t>(r.n);
        return r.n;
    }

private:
    File& f_;
    std::int64_t off_;
    std::int64_t left_;
};

// Inflates everything `src` gives into a buffer.
Result<std::string> inflate_all(Source& src, std::uint64_t size_hint) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return fail("flate: out of memory");
    // Frees zlib's state on each way out below, errors included.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};
    std::string out;
    // The hint is only a starting size, kept between 1 KiB and 64 MiB.
    out.resize(static_cast<std::size_t>(std::clamp<std::uint64_t>(size_hint, 1024, kReadInitialMax)));
    std::size_t used = 0;
    // An entry too big for memory (more than a 32-bit process can hold) is an error, not a crash.
    auto grow = [&]() -> Status {
        if (out.size() > out.max_size() / 2) return fail("zip: entry too large to read back into memory");
        try {
            out.resize(out.size() * 2);
        } catch (const std::bad_alloc&) {
            return fail("zip: entry too large to read back into memory");
        }
        return ok();
    };
    std::vector<std::uint8_t> in(kReadChunk);
    for (;;) {
        if (z.avail_in == 0) {
            QN_TRY(std::size_t n, src.read(in));
            // The data ran out before deflate's end mark, so the entry is cut short.
            if (n == 0) return fail("unexpected EOF");
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        if (used == out.size()) QN_TRY_STATUS(grow());
        z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - used, 1u << 30));
        const uInt before = z.avail_out;
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Adds what this round produced: space before less space left.
        used += before - z.avail_out;
        // Stops at the end of the deflate stream without reading src to its end, which is why
        // read_entry drains the AES reader afterwards.
        if (rc == Z_STREAM_END) break;
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) return fail(flate_corrupt());
        if (rc == Z_MEM_ERROR) return fail("flate: out of memory");
    }
    out.resize(used);
    return out;
}

// Reads the AES reader to its end, which checks the authentication code.
Status drain(AesReader& r) {
    std::vector<std::uint8_t> sink(kReadChunk);
    for (;;) {
        QN_TRY(std::size_t n, r.read(sink));
        if (n == 0) return ok();
    }
}

}  // namespace

Result<std::string> Writer::read_entry(std::size_t index) {
    // header_of checks the signature and the lengths the data's place follows from.
    QN_TRY(FileHeader local, header_of(index));
    const DirEntry& h = dir_[index];
    // The data starts behind the fixed header, name and extra: for an entry at 1000 with an 8-byte
    // name and 20 bytes of extra, at 1000 + 30 + 8 + 20 = 1058.
    const auto body = static_cast<std::int64_t>(h.offset() + kLocalHeaderLen + h.name_len + h.extra_len);
    Section section(file_, body, static_cast<std::int64_t>(h.compressed()));
    if (local.method == kMethodAes) {
        AesReader aes(section, password_);
        // Held back, not returned at once on failure, so that the authentication check can speak
        // first.
        auto data = inflate_all(aes, h.uncompressed());
        // A damaged entry usually breaks the deflate stream before the end is reached;
        // the authentication code then names the cause.
        auto verified = drain(aes);
        if (!verified) return fail(verified.error());
        return data;
    }
    QN_TRY(std::string data, inflate_all(section, h.uncompressed()));
    // Without AES there is no authentication code, and the CRC is what tells damaged data.
    if (crc_update(0, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())) !=
        h.crc32)
        return fail("zip: checksum error");
    return data;
}

Result<std::string> Writer::read(std::string_view name) {
    if (closed_) return fail("zip: read from closed archive");
    QN_TRY_STATUS(end_open());
    QN_TRY(auto found, names_.find(*this, name));
    if (!found) return fail("zip: file not found");
    // Kept as a result for now, so that the write position is restored after a failed read as
    // well; the read's own error then takes precedence.
    auto data = read_entry(*found);
    auto restored = restore_write_offset();
    if (!restored && data) return fail(restored.error());
    return data;
}

void append_central_header(std::vector<std::uint8_t>& out, const FileHeader& fh, std::uint64_t offset) {
    Buf b;
    // Swapping lends the caller's vector to Buf without copying it; the swap at the end hands it
    // back, longer.
    b.b.swap(out);
    // The offset counts here too, so a small entry that starts past 4 GiB needs the ZIP64 field
    // although its descriptor has 32-bit sizes.
    const bool zip64 = fh.compressed_size64 >= kUint32Max || fh.uncompressed_size64 >= kUint32Max ||
                       offset >= kUint32Max;
    b.u32(kCentralHeaderSig);
    b.u16(fh.creator_version);
    b.u16(fh.reader_version);
    b.u16(fh.flags);
    b.u16(fh.method);
    b.u16(fh.modified_time);
    b.u16(fh.modified_date);
    b.u32(fh.crc32);
    // A copy, as the ZIP64 field belongs to the directory header alone and must not end up in fh.
    std::string extra = fh.extra;
    if (zip64) {
        b.u32(kUint32Max);
        b.u32(kUint32Max);
        Buf z;
        z.u16(kZip64ExtraId);
        z.u16(24);
        // The format fixes this order: uncompressed size, compressed size, offset.
        z.u64(fh.uncompressed_size64);
        z.u64(fh.compressed_size64);
        z.u64(offset);
        extra.append(z.b.begin(), z.b.end());
    } else {
        b.u32(fh.compressed_size);
        b.u32(fh.uncompressed_size);
    }
    b.u16(static_cast<std::uint16_t>(fh.name.size()));
    b.u16(static_cast<std::uint16_t>(extra.size()));
    b.u16(static_cast<std::uint16_t>(fh.comment.size()));
    b.u16(0);  // disk number start
    b.u16(0);  // internal attributes
    b.u32(fh.external_attrs);
    // A reader takes from the ZIP64 field only the values whose 32-bit field is all ones;
    // the field carries the offset whenever it is present, so the offset field says so too.
    b.u32(zip64 ? kUint32Max : static_cast<std::uint32_t>(offset));
    b.bytes(fh.name);
    b.bytes(extra);
    b.bytes(fh.comment);
    b.b.swap(out);
}

void append_end_records(std::vector<std::uint8_t>& out, std::uint64_t records, std::uint64_t start,
                        std::uint64_t end) {
    Buf b;
    b.b.swap(out);
    std::uint64_t size = end - start;
    std::uint64_t offset = start;
    // One value too large for its field is enough to call for the ZIP64 records. All ones counts
    // as too large, since it is the mark that sends a reader there.
    if (records >= kUint16Max || size >= kUint32Max || offset >= kUint32Max) {
        b.u32(kZip64EndSig);
        b.u64(44);  // size of the rest of this record
        b.u16(kZip64Version);
        b.u16(kZip64Version);
        b.u32(0);  // this disk
        b.u32(0);  // disk of the directory
        // The count of entries on this disk, then the total; with one disk they are the same.
        b.u64(records);
        b.u64(records);
        b.u64(size);
        b.u64(offset);
        b.u32(kZip64LocatorSig);
        b.u32(0);
        // Where the ZIP64 end record starts. It follows the directory directly, so end must be the
        // offset at which these records will land in the file.
        b.u64(end);
        b.u32(1);
        // All three are set to the mark together, even where a value would have fitted.
        records = kUint16Max;
        size = kUint32Max;
        offset = kUint32Max;
    }
    b.u32(kEndSig);
    b.u16(0);
    b.u16(0);
    b.u16(static_cast<std::uint16_t>(records));
    b.u16(static_cast<std::uint16_t>(records));
    b.u32(static_cast<std::uint32_t>(size));
    b.u32(static_cast<std::uint32_t>(offset));
    b.u16(0);  // no archive comment
    b.b.swap(out);
}

// ---- close -------------------------------------------------------------------------

Status Writer::write_directory() {
    // With no name here, a failure is reported as one of the directory.
    pending_.clear();
    // The directory goes into the room held for it; it asks for none beyond.
    struct Unhold {
        bool& holding;
        bool was;
        ~Unhold() { holding = was; }
    } unhold{holding_, holding_};
    // With holding on, write_file would keep asking for room for a directory that is already being
    // written. Unhold sets it back on each return, so that a recovery after a failure finds it as
    // it was.
    holding_ = false;
    const std::int64_t start = count_;
    Buf b;
    b.b.reserve(64 * 1024);
    // Each header is read back from its entry; the write position is set again only before
    // the directory's writes, not after every read (two calls fewer an entry).
    const auto write_out = [&](std::span<const std::uint8_t> bytes) -> Status {
        QN_TRY_STATUS(restore_write_offset());
        return write_file(bytes);
    };
    for (std::size_t i = 0; i < dir_.size(); ++i) {
        const DirEntry& d = dir_[i];
        auto fh = header_of(i, false);
        if (!fh) {
            return fail(Error(format("zip: the central directory could not be written: the local header of the entry "
                                     "at offset %d did not read back (%v)",
                                     d.offset(), fh.error()),
                              fh.error()));
        }
        append_central_header(b.b, *fh, d.offset());
        // Written out in pieces of about 60 KiB, so a large directory is not built up whole in
        // memory.
        if (b.b.size() >= 60 * 1024) {
            QN_TRY_STATUS(write_out(b.span()));
            b.b.clear();
        }
    }
    // count_ has moved on with the pieces already written, so what is still in the buffer
    // completes the sum: start 1000, 61,500 written and 2,000 waiting give end 64,500 and a size
    // of 63,500.
    const std::int64_t end = count_ + static_cast<std::int64_t>(b.b.size());
    append_end_records(b.b, dir_.size(), static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
    return write_out(b.span());
}

Status Writer::close() {
    if (closed_) return fail("zip: writer closed twice");
    if (ferr_) return fail(err()->to_error());
    QN_TRY_STATUS(end_open());
    QN_TRY_STATUS(write_directory());
    // Set after the directory is written, so a failure there leaves the writer open for recover
    // and another close. A later failure to trim or sync does not reopen it.
    closed_ = true;
    // The room held for the close is given back: readers look for the end record at the end.
    note_size_on_disk();
    if (held_ > count_) {
        if (auto t = file_.truncate(count_); !t) {
            return fail(Error(format("the archive's file could not be cut to its end at %d bytes: %v", count_, t.error()),
                              t.error()));
        }
        held_ = count_;
    }
    // Last, so that the flush covers the directory and the final length.
    if (auto s = file_.sync(); !s) {
        WriteError we;
        // Marks the failure as one of flushing, with the archive itself written in full; ferr_ is
        // not set for it.
        we.sync = true;
        we.size = count_;
        we.err = s.error();
        return fail(we.to_error());
    }
    return ok();
}

}  // namespace qn::zip
