#pragma once
// Our own raw NTFS reader. It reads a volume through a block device (a raw volume on
// Windows, an image file in tests and fuzzers) and never trusts what it reads: every
// offset, length, count and run is checked against the record, the attribute or the
// volume it lies in; a structure that does not check is an error, never wrong bytes.
// Memory is bounded by the page cache (page size × pages).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qn::ntfs {

// ---- the device ----------------------------------------------------------------------------

class BlockDevice {
public:
    virtual ~BlockDevice() = default;
    // Reads exactly buf.size() bytes at `offset` (the reader asks page-aligned pieces of
    // whole sectors only), or fails.
    virtual Status read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
};

// An image file (tests, fuzzers, tools).
Result<std::shared_ptr<BlockDevice>> openImageFile(const std::string& path);
// A raw volume (\\.\E:) on Windows, opened sharing read, write and delete so that a
// volume in use can be read; elsewhere the path is opened as an image file.
Result<std::shared_ptr<BlockDevice>> openRawVolume(const std::string& device_path);
// Bytes in memory (fuzzers).
std::shared_ptr<BlockDevice> memoryDevice(std::vector<std::uint8_t> bytes);

// ---- references and records -------------------------------------------------------------------

// 48-bit record number, 16-bit sequence number.
struct FileRef {
    std::uint64_t value = 0;
    std::uint64_t record() const { return value & 0xFFFFFFFFFFFFULL; }
    std::uint16_t sequence() const { return static_cast<std::uint16_t>(value >> 48); }
    static FileRef of(std::uint64_t record, std::uint16_t sequence) {
        return FileRef{(record & 0xFFFFFFFFFFFFULL) | (static_cast<std::uint64_t>(sequence) << 48)};
    }
};
// The same record: equal numbers, and equal sequences unless either is 0.
bool sameRecord(FileRef a, FileRef b);

inline constexpr std::uint32_t kAttrStandardInformation = 0x10;
inline constexpr std::uint32_t kAttrAttributeList = 0x20;
inline constexpr std::uint32_t kAttrFileName = 0x30;
inline constexpr std::uint32_t kAttrData = 0x80;
inline constexpr std::uint32_t kAttrIndexRoot = 0x90;
inline constexpr std::uint32_t kAttrIndexAllocation = 0xA0;
inline constexpr std::uint32_t kAttrReparsePoint = 0xC0;

// One attribute as its record holds it.
struct Attribute {
    std::uint32_t type = 0;
    std::u16string name;
    bool resident = true;
    std::uint16_t flags = 0;  // 0x1 compressed, 0x4000 encrypted, 0x8000 sparse
    std::uint16_t id = 0;
    std::vector<std::uint8_t> value;  // resident: the value
    // Non-resident: the extent this record holds.
    std::uint64_t lowest_vcn = 0, highest_vcn = 0;
    std::uint64_t data_size = 0, initialized_size = 0, allocated_size = 0;
    std::uint8_t compression_unit = 0;  // log2 of clusters per compression unit
    struct Run {
        std::uint64_t vcn = 0, clusters = 0;
        std::optional<std::uint64_t> lcn;  // none: sparse
    };
    std::vector<Run> runs;
    std::uint64_t record = 0;  // the MFT record it was found in
};

// An MFT record with its fixups applied and its attributes parsed.
struct Record {
    std::uint64_t number = 0;  // the number it was read as
    bool magic_ok = false;     // "FILE"
    std::uint16_t flags = 0;   // 0x1 in use, 0x2 directory
    FileRef base;              // 0 for a base record
    std::uint16_t sequence = 0;
    std::uint16_t usa_offset = 0;
    std::optional<std::uint32_t> header_number;  // NTFS 3.1 records (update sequence at 48 or later)
    std::vector<Attribute> attributes;           // of this record only
    bool in_use() const { return (flags & 1) != 0; }
};

struct FileName {
    FileRef parent;
    std::uint8_t name_space = 0;  // 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS
    std::u16string name;
};

// One directory index entry ($I30) with its raw bytes, so callers can read it field by field.
struct IndexEntry {
    std::vector<std::uint8_t> bytes;  // the whole entry as stored
    FileRef ref;
    FileName file_name;  // parsed from the entry's key
    bool last = false;   // the end marker of a node (no key)
};

class Stream;

struct VolumeInfo {
    std::uint32_t bytes_per_sector = 0;
    std::uint32_t cluster_size = 0;
    std::uint32_t record_size = 0;
    std::uint32_t index_block_size = 0;
    std::uint64_t total_sectors = 0;
    std::uint64_t mft_lcn = 0;
    std::uint64_t serial = 0;
};

// The collection's page cache: 64 pages of 1 MiB a volume, which keep metadata (records,
// index nodes): a file's data is read past them.
inline constexpr std::size_t kPageSize = 1 << 20;
inline constexpr std::size_t kCachePages = 64;

// What the page caches of every open volume hold now, and the most they held at once.
struct PageCacheUse {
    std::uint64_t bytes = 0;
    std::uint64_t peak = 0;
};
PageCacheUse pageCacheUse();

class Volume : public std::enable_shared_from_this<Volume> {
public:
    // Opens a volume: its boot sector, and $MFT's own record (for the MFT's runs).
    static Result<std::shared_ptr<Volume>> open(std::shared_ptr<BlockDevice> device,
                                                std::size_t page_size = kPageSize, std::size_t cache_pages = kCachePages);
    virtual ~Volume() = default;

    virtual const VolumeInfo& info() const = 0;
    // The record as stored (fixups applied, attributes of this record only).
    virtual Result<Record> record(std::uint64_t number) = 0;
    // The attributes of a base record with those its attribute list places in other
    // records, in list order.
    virtual Result<std::vector<Attribute>> attributes(std::uint64_t number) = 0;
    virtual Result<std::vector<FileName>> fileNames(std::uint64_t number) = 0;
    // $STANDARD_INFORMATION's file attribute flags.
    virtual Result<std::uint32_t> standardFlags(std::uint64_t number) = 0;
    // A stream of the file: type and name ($DATA with name u"" is the unnamed one). Sparse
    // runs read as zeros; compressed (LZNT1) streams are decoded; encrypted ones refused.
    // Its bytes are read from the device, past the page cache.
    virtual Result<std::unique_ptr<Stream>> openStream(std::uint64_t number, std::uint32_t type = kAttrData,
                                                       const std::u16string& name = {}) = 0;
    // The same for a stream that is metadata ($UpCase, reparse data), which every lookup may
    // ask again: its bytes go through the page cache, as records do.
    virtual Result<std::unique_ptr<Stream>> openMetadataStream(std::uint64_t number, std::uint32_t type = kAttrData,
                                                               const std::u16string& name = {});
    // Every entry of a directory's $I30 index (root and allocation), in index order; the
    // end markers of the nodes are left out.
    virtual Result<std::vector<IndexEntry>> indexEntries(std::uint64_t number) = 0;
    // The same entries handed one at a time, so a huge directory is never held whole; a
    // failing `visit` ends the walk with its error.
    virtual Status forEachIndexEntry(std::uint64_t number, const std::function<Status(const IndexEntry&)>& visit) {
        QN_TRY(std::vector<IndexEntry> all, indexEntries(number));
        for (const auto& e : all) QN_TRY_STATUS(visit(e));
        return ok();
    }
    // Finds a path ("/Windows/System32/config/SAM", optionally with ":stream") by its
    // names as stored, Win32 or POSIX, matched through $UpCase; the record number. An
    // exact name wins over names equal apart from case; several of those and no exact one
    // is an error. A ":stream" (or ":stream:$DATA") must exist; its name is not returned.
    virtual Result<std::uint64_t> lookup(const std::string& path) = 0;
};

class Stream {
public:
    virtual ~Stream() = default;
    virtual std::uint64_t size() const = 0;
    // Up to buf.size() bytes at `offset`; 0 at the end.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
};

// LZNT1: decodes one compression unit (`in`, its stored bytes) into `out` (the unit's
// size); the bytes produced, or an error for data that does not decode.
Result<std::size_t> lznt1Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
// Parsers exposed for tests and fuzzers: a record's bytes (fixups applied here), a runlist,
// an index node's entries.
Result<Record> parseRecord(std::span<std::uint8_t> bytes, std::uint32_t bytes_per_sector, std::uint64_t number);
Result<std::vector<Attribute::Run>> parseRunlist(std::span<const std::uint8_t> bytes, std::uint64_t first_vcn);
Result<std::vector<IndexEntry>> parseIndexEntries(std::span<const std::uint8_t> node, std::size_t first,
                                                  std::size_t end);

}  // namespace qn::ntfs
