#pragma once
// NTFS test images holding the cases a mounted volume cannot make (tools/ntfsgen:
// attribute lists, LZNT1 compression, case-only name differences, junctions and symbolic
// links, reused records with stale index entries, hard links, sparse and named streams),
// with what each made path must read as. Linux only: it runs mkntfs, the generator and
// ntfs-3g's tools.
//
//   auto img = gen::makeOddImage(dir);
//   ASSERT_TRUE(img.ok()) << img.error;
//   for (const auto& [path, want] : img.files) { ... want.kind, want.sha256, want.size ... }
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qn::ntfs::gen {

// One path of the manifest. Paths are absolute in the volume; "/d/f:name" is a named
// data stream, "/d/f@<offset>" a byte range of /d/f (kind "range", facts offset, length).
struct Expected {
    // file, stream, dir, junction, symlink, alias (another spelling of fact "target"),
    // stale (an index entry whose reference names an older use of its record), range.
    std::string kind;
    std::uint64_t record = 0;  // for stale: the record the index entry names
    std::uint16_t sequence = 0;
    std::optional<std::uint64_t> size;
    std::string sha256;  // lower-case hex; empty when the path has no content
    // Every other key=value of the manifest: links, names, ns (posix, win32, dos,
    // win32+dos), std_flags, attrlist, resident, data_flags, alloc, runs, holes, clusters,
    // extents, index_alloc, reparse_tag, reparse_size, reparse_sha256, substitute, print,
    // symlink_flags, current_seq, in_use, target, offset, length.
    std::map<std::string, std::string> facts;

    std::string fact(const std::string& key) const;           // "" when absent
    std::uint64_t number(const std::string& key) const;      // decimal or 0x-hex; 0 when absent
};

struct GeneratedImage {
    std::string path;                       // the image file
    std::map<std::string, Expected> files;  // by path in the volume
    std::string manifest;                   // as the generator printed it
    std::string error;                      // why it was not made; empty when it was
    bool ok() const { return error.empty(); }
};

// Whether this test program was built with the generator (it needs libntfs-3g).
bool generatorAvailable();

// Makes `dir`/odd.img: a 96 MiB sparse file, mkntfs with 512-byte sectors and 4 KiB
// clusters, then the named scenarios (attrlist, compressed, case, junction, hardlinks,
// sparse, streams, stale; all of them when none is named).
GeneratedImage makeOddImage(const std::string& dir, const std::vector<std::string>& scenarios = {});

std::map<std::string, Expected> parseManifest(const std::string& text, std::string* error = nullptr);

// ---- ntfs-3g's tools as oracles ----------------------------------------------------------------

struct ToolResult {
    int status = -1;  // exit status; -1 when it did not run or was killed
    std::string out;  // stdout, and stderr unless asked otherwise
};
// Runs a program (no shell; /usr/sbin and /sbin are searched too) in a UTF-8 locale.
ToolResult runTool(const std::vector<std::string>& argv, bool withStderr = true);

// A part of a program's output: from `offset`, `length` bytes (to the end when none).
struct Window {
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> length;
};
struct Digest {
    int status = -1;
    std::uint64_t size = 0;  // the bytes of the window that came
    std::string sha256;
};
// Runs ntfscat with `args` once, streaming its output through one SHA-256 per window
// (a 4 GiB sparse file is never held in memory).
std::vector<Digest> ntfscatDigests(const std::vector<std::string>& args, const std::vector<Window>& windows);
// ntfscat's bytes of a path ("/d/f" or "/d/f:stream"), whole.
Digest ntfscatDigest(const std::string& image, const std::string& path);
// The ntfscat arguments that read a path ("/d/f:stream" becomes -n stream ... /d/f).
std::vector<std::string> ntfscatArgs(const std::string& image, const std::string& path);

}  // namespace qn::ntfs::gen
