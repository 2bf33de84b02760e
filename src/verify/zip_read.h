#pragma once
// Reading an archive back for the analyst: its directory, each entry checked end to end
// (AES authentication code, CRC-32, size) while its content streams through the digests,
// and the walk over local headers that salvages the complete entries of an archive whose
// writer never wrote a directory. Every length, offset and count read from the file may be
// a lie: each is checked against the file before it is used.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "store/zip/aes.h"

namespace qn::verify {

// A file opened for reading only: the archive may be evidence on a write-protected copy.
class ReadFile {
public:
    static Result<std::unique_ptr<ReadFile>> open(const std::string& path);
    // Takes over an open stream (tests and fuzzers read from memory through fmemopen).
    static Result<std::unique_ptr<ReadFile>> adopt(std::FILE* f, const std::string& name);
    ~ReadFile();
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    std::int64_t size() const { return size_; }
    // Exactly out.size() bytes at `offset`, or an error (also past the end).
    Status read_at(std::span<std::uint8_t> out, std::int64_t offset);

private:
    ReadFile(std::FILE* f, std::int64_t size, std::string path) : f_(f), size_(size), path_(std::move(path)) {}
    std::FILE* f_;
    std::int64_t size_;
    std::string path_;
};

// One entry as the central directory (or, when salvaging, its local header and data
// descriptor) describes it.
struct ZipEntry {
    std::string name;
    std::uint16_t reader_version = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t time = 0, date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, uncompressed = 0;
    std::uint64_t header_offset = 0;  // of the local header
    std::uint64_t data_offset = 0;    // of the entry's data; set once the local header is read
    std::uint64_t end_offset = 0;     // behind its data descriptor (salvage only)
    std::string local_extra;          // the local header's extra fields (salvage copies them)
    // The WinZip AES field: present, its version (1 keeps the CRC-32), strength, real method.
    bool aes = false;
    std::uint16_t aes_version = 0;
    std::uint8_t aes_strength = 0;
    std::uint16_t aes_method = 0;
};

struct Directory {
    std::vector<ZipEntry> entries;
    std::uint64_t start = 0;  // where the central directory begins: no entry data lies beyond
};

// The directory from the end records; an error when there is none or it cannot be trusted.
Result<Directory> ReadDirectory(ReadFile& f);

// Reads the entry's local header, checks it against `e` and sets e.data_offset. Data must
// end by `limit`.
Status ReadLocalHeader(ReadFile& f, ZipEntry& e, std::uint64_t limit);

// What reading an entry's content found.
struct EntryContent {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    crypto::Digests digests;
};

// Decrypts, authenticates, inflates and checks the entry's CRC-32 and size, feeding every
// byte of its content to the digests. `keep` (optional) receives up to `keep_max` bytes of
// the content; more than that is an error.
Result<EntryContent> ReadEntry(ReadFile& f, const ZipEntry& e, const zip::PasswordSource& password,
                               std::string* keep = nullptr, std::size_t keep_max = 0);

// The complete entries found by walking the local headers from the start of the file.
struct Salvaged {
    std::vector<ZipEntry> entries;  // authenticated, in file order
    std::vector<std::string> notes;  // entries left out and where the walk ended, as text
    std::uint64_t bytes = 0;         // of the entries kept, headers and descriptors included
};
// Entries are kept only when their authentication code and CRC-32 check.
Result<Salvaged> WalkLocalHeaders(ReadFile& f, const zip::PasswordSource& password);

// Writes `out_path`: the salvaged entries' bytes as they stand, then a fresh directory.
Status WriteSalvaged(ReadFile& f, const Salvaged& s, const std::string& out_path);

}  // namespace qn::verify
