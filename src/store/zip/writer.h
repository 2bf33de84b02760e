#pragma once
// The streaming ZIP writer of the archive. Entries are deflated (level 5), encrypted with
// WinZip AES-256 and written in one pass with a data descriptor behind them; the central
// directory is written once, at close. Beyond an ordinary writer it
//   - knows the offset behind the last complete entry (`good`) and cuts the file back to
//     it after a failed write (recover) or to leave out the open entry (end_or_drop_open),
//     so the file is always a sequence of complete entries a directory can follow;
//   - reads entries back from the same open file while writing goes on (exists, read);
//   - keeps the first failed write of the file (sticky) and reports it with the entry
//     and byte counts (WriteError).
// Not thread-safe: the zip store serialises every call, writes into entries included.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "store/zip/aes.h"
#include "store/zip/block_deflate.h"
#include "store/zip/key_ahead.h"
#include "store/zip/file.h"

namespace qn::zip {

inline constexpr std::uint32_t kUint32Max = 0xFFFFFFFFu;
inline constexpr std::uint16_t kUint16Max = 0xFFFFu;

// The fields of one entry as they go into its headers.
struct FileHeader {
    std::string name;
    std::string comment;
    std::uint16_t creator_version = 0;
    std::uint16_t reader_version = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t modified_time = 0;
    std::uint16_t modified_date = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t compressed_size = 0;
    std::uint32_t uncompressed_size = 0;
    std::uint64_t compressed_size64 = 0;
    std::uint64_t uncompressed_size64 = 0;
    std::string extra;
    std::uint32_t external_attrs = 0;

    // The MS-DOS fields (clamped to 1980..2107) and, when the time lies in 1970..2106,
    // the extended timestamp field. nullopt means now.
    void set_modified(std::optional<Time> t);
};

// A failed write of the archive file. As an Error: the message below, this struct as
// payload (find<WriteError>()), and the file system's error as cause.
struct WriteError {
    std::string entry;         // the entry it hit; empty outside any entry
    std::int64_t written = 0;  // plain bytes of that entry written before
    std::int64_t size = 0;     // size of the archive's file at the failure
    bool sync = false;         // the final flush to disk failed
    Error err;                 // the file system's error

    std::string message() const;
    Error to_error() const;
};

// What end_or_drop_open reports about the entry that was open.
struct OpenEntry {
    std::string name;
    std::int64_t written = 0;
    bool kept = false;
    std::optional<Error> end_err;
};

// Writing into an entry that was left out of the archive.
const Error& err_entry_dropped();

class Writer;
struct EntryState;

// The open entry's writer. Writes go through CRC-32, deflate and AES into the file.
// It must not be used after its Writer is gone.
class EntryWriter {
public:
    Status write(std::span<const std::uint8_t> data);
    Status write(std::string_view s) {
        return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    const std::string& name() const;
    std::int64_t written() const;
    bool ended() const;
    bool dropped() const;

private:
    friend class Writer;
    explicit EntryWriter(std::shared_ptr<EntryState> s) : s_(std::move(s)) {}
    std::shared_ptr<EntryState> s_;
};

class Writer {
public:
    // `file` is positioned at `start` (0 for a new archive); it must outlive the writer.
    explicit Writer(File& file, PasswordSource password = archive_password(), std::int64_t start = 0);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Starts an entry stamped `modified` (now when nullopt).
    Result<std::shared_ptr<EntryWriter>> create_modified(std::string_view name, std::optional<Time> modified);
    // Starts an entry from a prepared header.
    Result<std::shared_ptr<EntryWriter>> create_header(FileHeader fh);

    // Ends the open entry, if any.
    Status end_open();
    // Ends the open entry; when that fails, leaves it out and cuts the file back to where
    // it began. `comment` goes into the central directory of an entry that was kept.
    struct EndOrDrop {
        OpenEntry entry;
        Status cut;  // the cut-back's error when the entry was left out
    };
    Result<EndOrDrop> end_or_drop_open(std::string_view comment);

    // Whether an entry of that name is in the archive; ends the open entry first.
    Result<bool> exists(std::string_view name);
    // The plain content of the first entry written under `name`; ends the open entry first.
    Result<std::string> read(std::string_view name);

    int count() const { return static_cast<int>(dir_.size()); }
    // The WriteError of the sticky failure, if there is one.
    std::optional<WriteError> err() const;
    // After a failed write: leaves out what is incomplete and cuts the file back to the end
    // of the last complete entry. Nothing happens without a sticky failure.
    struct Recovered {
        std::optional<WriteError> failure;
        Status cut;
    };
    Recovered recover();
    // Ends the open entry, writes the central directory and end records, flushes the file.
    Status close();
    bool closed() const { return closed_; }

    // The offset behind the last complete entry, and the bytes written so far.
    std::int64_t good() const { return good_; }
    std::int64_t size() const { return count_; }
    // The bytes the file holds on its disk: written, or held ahead for the close.
    std::int64_t held() const { return std::max(held_, count_); }

    // Room for the close, held on the disk ahead of need. Once on, the file is kept
    // extended (zeros) past the written end by the central directory, the end records and
    // `close_room` more, so a full disk can never leave an archive that cannot be closed;
    // a cut-back then moves the write position back instead of shortening the file, and the
    // close cuts the file to its end. After a failure, trailing complete entries are left
    // out when that is what it takes to keep `fit_room` (beyond the directory) for the close.
    void hold_room(bool on) { holding_ = on; }
    void set_close_room(std::int64_t bytes) { close_room_ = bytes; }
    void set_fit_room(std::int64_t bytes) { fit_room_ = bytes; }
    // Complete entries left out by the last recover to keep room for the close.
    const std::vector<std::string>& dropped_for_room() const { return dropped_for_room_; }

    // Deflate in blocks and entry keys derived ahead, on the pool's threads; without a
    // pool everything runs on the caller's thread. The content is the same either way.
    void use_workers(std::shared_ptr<WorkerPool> pool);
    bool parallel() const { return blocks_ != nullptr; }

    // How end_or_drop_open ends the open entry (tests replace it).
    using EndEntryHook = std::function<Status(EntryWriter&)>;
    void set_end_entry_hook(EndEntryHook hook) { end_entry_ = std::move(hook); }

private:
    friend class EntryWriter;
    friend struct EntryState;
    // One entry of the central directory. Its name, extra field, flags, method and time are
    // in its local header in the file and read back from there at close: a collection of a
    // few hundred thousand files keeps these few bytes per entry and no names. Offsets and
    // sizes are 48-bit (256 TiB, past any NTFS volume); the creator version and external
    // attributes, which a run has few kinds of, are an index into kinds_; the rare comment
    // is in comments_. That makes an entry 32 bytes.
    static constexpr std::uint64_t kMaxEntrySize = (std::uint64_t{1} << 48) - 1;
    struct DirEntry {
        std::uint32_t offset_lo = 0;
        std::uint32_t crc32 = 0;
        std::uint32_t name_hash = 0;
        std::uint32_t compressed_lo = 0, uncompressed_lo = 0;
        std::uint16_t offset_hi = 0, compressed_hi = 0, uncompressed_hi = 0;
        std::uint16_t name_len = 0, extra_len = 0;
        std::uint16_t kind = 0;
        std::uint64_t offset() const { return std::uint64_t{offset_hi} << 32 | offset_lo; }
        void set_offset(std::uint64_t o) {
            offset_lo = static_cast<std::uint32_t>(o);
            offset_hi = static_cast<std::uint16_t>(o >> 32);
        }
        std::uint64_t compressed() const { return std::uint64_t{compressed_hi} << 32 | compressed_lo; }
        std::uint64_t uncompressed() const { return std::uint64_t{uncompressed_hi} << 32 | uncompressed_lo; }
        void set_sizes(std::uint64_t c, std::uint64_t u) {
            compressed_lo = static_cast<std::uint32_t>(c);
            compressed_hi = static_cast<std::uint16_t>(c >> 32);
            uncompressed_lo = static_cast<std::uint32_t>(u);
            uncompressed_hi = static_cast<std::uint16_t>(u >> 32);
        }
    };
    static_assert(sizeof(DirEntry) == 32);
    // Creator version and external attributes by kind; a run has a handful.
    struct EntryKind {
        std::uint16_t creator_version = 0;
        std::uint32_t external_attrs = 0;
    };
    std::optional<std::uint16_t> kind_of(std::uint16_t creator_version, std::uint32_t external_attrs);
    std::size_t comment_len(std::size_t index) const;
    // The first entry of each name, by index into dir_: open addressing over the stored name
    // hashes; a hash that matches is confirmed by the name in the file.
    class NameIndex {
    public:
        Result<std::optional<std::size_t>> find(Writer& w, std::string_view name) const;
        // Adds entry i (named `name`) unless the name is there already.
        void add(Writer& w, std::size_t i, std::string_view name);
        // Removes entry i if it is the one indexed for its name.
        void remove(const Writer& w, std::size_t i);

    private:
        std::size_t home(std::uint32_t hash) const;
        std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is empty
        std::size_t count_ = 0;
    };
    static std::uint32_t name_hash(std::string_view name);
    // The entry's local header, read back: its name, extra field and fixed fields. Unless
    // `restore` is false the write position is set back to the end of what is written.
    Result<FileHeader> header_of(std::size_t index, bool restore = true);

    // The sticky counting writer over the file.
    Status write_file(std::span<const std::uint8_t> data);
    Status end_entry(EntryState& e);
    Status drop(EntryState& e);
    Status cut_back(std::int64_t offset);
    Status restore_write_offset();
    Status write_directory();
    std::int64_t room_needed() const;
    Status hold(std::int64_t needed);
    void note_size_on_disk();
    // Takes the last entry out of the directory.
    void forget();
    Result<std::string> read_entry(std::size_t index);

    File& file_;
    PasswordSource password_;
    // fileCountWriter
    std::int64_t count_ = 0;
    std::optional<Error> ferr_;
    std::int64_t failed_at_ = 0;

    std::deque<DirEntry> dir_;  // no copy of the whole at growth, unlike a vector
    NameIndex names_;
    std::unordered_map<std::size_t, std::string> comments_;  // by entry index; rare
    std::vector<EntryKind> kinds_;
    std::vector<std::uint8_t> header_buf_;                   // header_of's reads
    // An entry's last bytes, gathered for one write; at most kGatherMax of its data.
    static constexpr std::size_t kGatherMax = 64 * 1024;
    std::vector<std::uint8_t> tail_;
    std::shared_ptr<EntryState> last_;
    bool closed_ = false;
    struct Deflater;
    std::unique_ptr<Deflater> flate_;
    std::shared_ptr<AesContext> aes_;  // keyed for each entry in turn
    std::shared_ptr<WorkerPool> pool_;
    std::unique_ptr<BlockDeflater> blocks_;
    std::unique_ptr<KeyAhead> keys_;
    std::int64_t good_ = 0;
    std::string pending_;
    EndEntryHook end_entry_;
    // Held room (see hold_room).
    bool holding_ = false;
    std::int64_t held_ = 0;
    std::int64_t close_room_ = 0;
    std::int64_t fit_room_ = 0;
    std::int64_t dir_bytes_ = 0;      // central directory of the entries in dir_
    std::int64_t pending_dir_ = 0;    // ... and of the entry whose header is being written
    std::vector<std::string> dropped_for_room_;
};

// The MS-DOS date and time of `t` (UTC), clamped to 1980-01-01 .. 2107-12-31 23:59:58.
struct DosTime {
    std::uint16_t date = 0, time = 0;
};
DosTime dos_time(std::int64_t unix_seconds);

// The central directory header of an entry whose local header is at `offset`, and the
// end records behind a directory of `records` headers from `start` to `end`; appended.
void append_central_header(std::vector<std::uint8_t>& out, const FileHeader& fh, std::uint64_t offset);
void append_end_records(std::vector<std::uint8_t>& out, std::uint64_t records, std::uint64_t start,
                        std::uint64_t end);

// Bit 11: the name holds a byte of 0x80 or more and is valid UTF-8.
bool utf8_name_flag(std::string_view name);

}  // namespace qn::zip
