#include "scenarios.h"

#include <cstdio>
#include <stdexcept>

#include "content.h"
#include "image.h"

namespace ntfsgen {
namespace {

constexpr std::uint32_t kFileAttrCompressed = 0x800;
constexpr std::uint32_t kTagMountPoint = 0xA0000003;
constexpr std::uint32_t kTagSymlink = 0xA000000C;
constexpr std::uint32_t kSymlinkRelative = 1;
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB, kGiB = 1024 * kMiB;

Entry& add(Manifest& m, const std::string& path, const char* kind) {
    m.push_back(Entry{path, kind, {}, {}, {}});
    return m.back();
}

Entry& addContent(Manifest& m, const std::string& path, std::string_view content, const char* kind = "file") {
    Entry& e = add(m, path, kind);
    e.sha256 = sha256(content);
    e.size = content.size();
    return e;
}

// Creates a file holding `content` and lists it.
Entry& file(Volume& v, Manifest& m, const std::string& path, std::string_view content) {
    v.create(path);
    v.write(path, content);
    return addContent(m, path, content);
}

Entry& dir(Volume& v, Manifest& m, const std::string& path) {
    v.mkdir(path);
    return add(m, path, "dir");
}

// `target` is a copy: adding to the manifest may move its entries.
void alias(Manifest& m, const std::string& path, Entry target) {
    Entry& e = add(m, path, "alias");
    e.sha256 = target.sha256;
    e.size = target.size;
    e.fact("target", target.path);
}

void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

std::string utf16le(const std::string& utf8) {
    std::string out;
    for (ntfschar c : ntfsName(utf8)) put16(out, le16_to_cpu(c));
    return out;
}

// A reparse buffer: tag, length, reserved, then the tag's own data.
std::string reparseBuffer(std::uint32_t tag, const std::string& body) {
    std::string out;
    put32(out, tag);
    put16(out, static_cast<std::uint16_t>(body.size()));
    put16(out, 0);
    return out + body;
}

// Mount points store both names NUL-terminated, as Windows writes them.
std::string mountPoint(const std::string& substitute, const std::string& print) {
    const std::string sub = utf16le(substitute), prn = utf16le(print);
    std::string body;
    put16(body, 0);
    put16(body, static_cast<std::uint16_t>(sub.size()));
    put16(body, static_cast<std::uint16_t>(sub.size() + 2));
    put16(body, static_cast<std::uint16_t>(prn.size()));
    body += sub + std::string(2, '\0') + prn + std::string(2, '\0');
    return reparseBuffer(kTagMountPoint, body);
}

// Symbolic links list the print name first, as Windows does, and carry no terminators.
std::string symlink(const std::string& substitute, const std::string& print, std::uint32_t flags) {
    const std::string sub = utf16le(substitute), prn = utf16le(print);
    std::string body;
    put16(body, static_cast<std::uint16_t>(prn.size()));
    put16(body, static_cast<std::uint16_t>(sub.size()));
    put16(body, 0);
    put16(body, static_cast<std::uint16_t>(prn.size()));
    put32(body, flags);
    body += prn + sub;
    return reparseBuffer(kTagSymlink, body);
}

void reparse(Volume& v, Entry& e, const std::string& data, const std::string& substitute,
             const std::string& print) {
    v.setReparse(e.path, data);
    e.fact("substitute", substitute).fact("print", print);
}

// ---- the scenarios ----------------------------------------------------------------------------

void attrlist(Volume& v, Manifest& m) {
    dir(v, m, "/attrlist");

    // A $DATA whose runs fill several records: written a cluster at a time while the only
    // free clusters are single ones, so that every cluster is a run of its own.
    const std::size_t cs = v.raw()->cluster_size;
    constexpr std::size_t kClusters = 600;
    const std::string frag = noise(101, cs * kClusters + 1000);
    v.create("/attrlist/fragmented.bin");
    {
        const auto hold = v.leaveSingleClusterHoles(kClusters + 8);
        {
            auto s = v.stream("/attrlist/fragmented.bin");
            for (std::size_t at = 0; at < frag.size(); at += cs)
                s->write(at, std::string_view(frag).substr(at, cs));
        }
        v.release(hold);
    }
    addContent(m, "/attrlist/fragmented.bin", frag);

    // Named streams that do not fit in one record.
    const std::string main = prose(103, 2000);
    file(v, m, "/attrlist/streams.bin", main);
    for (int i = 0; i < 60; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%02d", i);
        const std::string content = prose(200 + i, 40 + i);
        v.write("/attrlist/streams.bin", content, name);
        addContent(m, std::string("/attrlist/streams.bin:") + name, content, "stream");
    }

    // Names that do not fit in one record: 30 long hard links in one directory (whose
    // index then needs index blocks, too).
    dir(v, m, "/attrlist/links");
    const std::string linked = prose(104, 5000);
    auto linkName = [](int i) {
        char head[16];
        std::snprintf(head, sizeof head, "link-%02d-", i);
        return "/attrlist/links/" + std::string(head) + std::string(100, 'n') + ".txt";
    };
    file(v, m, linkName(0), linked);
    for (int i = 1; i < 30; ++i) {
        v.link(linkName(0), linkName(i));
        addContent(m, linkName(i), linked);
    }
}

void compressed(Volume& v, Manifest& m) {
    // Files made in a compressed directory are compressed (LZNT1, 16-cluster units).
    dir(v, m, "/compressed");
    v.addAttributes("/compressed", kFileAttrCompressed);
    file(v, m, "/compressed/text.txt", prose(301, 300001));
    file(v, m, "/compressed/random.bin", noise(302, 256 * kKiB + 1234));
    // Unit by unit: text, noise, zeros, zeros, then a short text tail.
    std::string mixed = prose(303, 64 * kKiB) + noise(304, 64 * kKiB) + std::string(128 * kKiB, '\0') +
                        prose(305, 10000);
    file(v, m, "/compressed/mixed.bin", mixed);
}

void caseNames(Volume& v, Manifest& m) {
    dir(v, m, "/case");
    // POSIX names that differ only in case live side by side.
    file(v, m, "/case/Foo.txt", "upper-case F\r\n");
    file(v, m, "/case/foo.txt", "lower-case f, and longer\r\n");

    // A name that is its own 8.3 form: one Win32+DOS name; found for any case.
    dir(v, m, "/case/upper");
    const Entry upper = file(v, m, "/case/upper/FOO.TXT", "only the upper-case name exists\r\n");
    v.setDosName("/case/upper/FOO.TXT", "FOO.TXT");
    alias(m, "/case/upper/foo.txt", upper);

    // A Win32 name whose case folds only through the volume's $UpCase (Greek, accents).
    dir(v, m, "/case/accents");
    const Entry greek = file(v, m, "/case/accents/Ωmega-Été.txt", "non-ASCII name\r\n");
    v.setNamespace("/case/accents/Ωmega-Été.txt", FILE_NAME_WIN32);
    alias(m, "/case/accents/ωMEGA-éTÉ.TXT", greek);

    // A long name with a separate short name.
    const Entry longName = file(v, m, "/case/LongFileName.txt", prose(306, 3000));
    v.setDosName("/case/LongFileName.txt", "LONGFI~1.TXT");
    alias(m, "/case/LONGFI~1.TXT", longName);
    alias(m, "/case/longfilename.TXT", longName);
}

void junction(Volume& v, Manifest& m) {
    dir(v, m, "/junction");
    dir(v, m, "/junction/target");
    file(v, m, "/junction/target/inside.txt", "behind the junction\r\n");

    Entry& link = add(m, "/junction/link", "junction");
    v.mkdir(link.path);
    reparse(v, link, mountPoint("\\??\\C:\\target", "C:\\target"), "\\??\\C:\\target", "C:\\target");

    const std::string absolute = "\\??\\C:\\junction\\target\\inside.txt";
    Entry& abs = addContent(m, "/junction/symlink.txt", "", "symlink");
    v.create(abs.path);
    reparse(v, abs, symlink(absolute, absolute.substr(4), 0), absolute, absolute.substr(4));
    abs.fact("symlink_flags", "0");

    Entry& rel = addContent(m, "/junction/relative.txt", "", "symlink");
    v.create(rel.path);
    reparse(v, rel, symlink("target\\inside.txt", "target\\inside.txt", kSymlinkRelative), "target\\inside.txt",
            "target\\inside.txt");
    rel.fact("symlink_flags", "1");

    Entry& dirLink = add(m, "/junction/dirlink", "symlink");
    v.mkdir(dirLink.path);
    reparse(v, dirLink, symlink("target", "target", kSymlinkRelative), "target", "target");
    dirLink.fact("symlink_flags", "1");
}

void stale(Volume& v, Manifest& m) {
    dir(v, m, "/stale");
    const std::uint64_t first = v.create("/stale/a.txt");
    v.write("/stale/a.txt", "the first owner of the record\r\n");
    const std::uint16_t firstSeq = v.open("/stale/a.txt").sequence();
    const std::string firstName = v.fileNameValue("/stale/a.txt");
    const std::uint64_t gone = v.create("/stale/gone.txt");
    v.write("/stale/gone.txt", "deleted, its record left free\r\n");
    const std::uint16_t goneSeq = v.open("/stale/gone.txt").sequence();
    const std::string goneName = v.fileNameValue("/stale/gone.txt");
    v.remove("/stale/a.txt");
    v.remove("/stale/gone.txt");

    // The allocator takes the first free record from this position: a.txt's.
    v.raw()->mft_data_pos = static_cast<s64>(first);
    const std::string second = "the record's second owner\r\n";
    const std::uint64_t reused = v.create("/stale/b.txt");
    if (reused != first)
        throw std::runtime_error("b.txt took record " + std::to_string(reused) + ", not " + std::to_string(first));
    v.write("/stale/b.txt", second);
    addContent(m, "/stale/b.txt", second).fact("reused_from", "/stale/a.txt");
    v.raw()->mft_data_pos = static_cast<s64>(gone + 1);

    // Index entries that still name the old owners.
    v.addIndexEntry("/stale", firstName, MK_MREF(first, firstSeq));
    v.addIndexEntry("/stale", goneName, MK_MREF(gone, goneSeq));
    add(m, "/stale/a.txt", "stale");
    add(m, "/stale/gone.txt", "stale");
}

void hardlinks(Volume& v, Manifest& m) {
    dir(v, m, "/hardlinks");
    for (const char* d : {"/hardlinks/one", "/hardlinks/two", "/hardlinks/three"}) dir(v, m, d);
    const std::string content = prose(601, 20000);
    file(v, m, "/hardlinks/one/data.txt", content);
    v.link("/hardlinks/one/data.txt", "/hardlinks/two/same.txt");
    v.link("/hardlinks/one/data.txt", "/hardlinks/three/again.txt");
    addContent(m, "/hardlinks/two/same.txt", content);
    addContent(m, "/hardlinks/three/again.txt", content);
}

struct Piece {
    std::uint64_t offset;
    std::string data;
};

// Writes the pieces in order into a new file of `size` bytes and lists the file, each
// piece and the given extra ranges.
void sparseFile(Volume& v, Manifest& m, const std::string& path, std::uint64_t size, const std::vector<Piece>& pieces,
                const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
    v.create(path);
    {
        auto s = v.stream(path);
        for (const auto& p : pieces) s->write(p.offset, p.data);
        s->truncate(size);
    }
    auto contentOf = [&](std::uint64_t from, std::uint64_t length) {
        Sha256 h;
        std::uint64_t at = from;
        const std::uint64_t end = from + length;
        for (const auto& p : pieces) {
            const std::uint64_t pEnd = p.offset + p.data.size();
            if (pEnd <= at || p.offset >= end) continue;
            if (p.offset > at) {
                h.zeros(p.offset - at);
                at = p.offset;
            }
            const std::uint64_t stop = std::min(pEnd, end);
            h.update(std::string_view(p.data).substr(at - p.offset, stop - at));
            at = stop;
        }
        h.zeros(end - at);
        return h.hex();
    };
    Entry& e = add(m, path, "file");
    e.size = size;
    e.sha256 = contentOf(0, size);
    auto range = [&](std::uint64_t offset, std::uint64_t length) {
        Entry& r = add(m, path + "@" + std::to_string(offset), "range");
        r.size = length;
        r.sha256 = contentOf(offset, length);
        r.fact("offset", std::to_string(offset)).fact("length", std::to_string(length));
    };
    for (const auto& p : pieces) range(p.offset, p.data.size());
    for (const auto& [offset, length] : ranges) range(offset, length);
}

void sparse(Volume& v, Manifest& m) {
    dir(v, m, "/sparse");
    // 4 GiB with data at the start, at an odd offset near 1 GiB and in the last cluster.
    sparseFile(v, m, "/sparse/big.bin", 4 * kGiB,
               {{0, noise(701, 4096)}, {kGiB + 12345, noise(702, 5000)}, {4 * kGiB - 4096, noise(703, 4096)}},
               {{65536, kMiB}, {kGiB, 65536}, {4 * kGiB - 65536, 65536}});
    // Holes at both ends.
    sparseFile(v, m, "/sparse/holes.bin", kMiB, {{700000, noise(704, 3000)}}, {{0, 700000}, {703000, kMiB - 703000}});
}

void streams(Volume& v, Manifest& m) {
    dir(v, m, "/streams");
    file(v, m, "/streams/file.txt", "the unnamed stream\r\n");
    const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
    v.write("/streams/file.txt", zone, "Zone.Identifier");
    addContent(m, "/streams/file.txt:Zone.Identifier", zone, "stream");
    const std::string big = noise(801, 300 * kKiB);
    v.write("/streams/file.txt", big, "big");
    addContent(m, "/streams/file.txt:big", big, "stream");
    v.write("/streams/file.txt", "", "empty");
    addContent(m, "/streams/file.txt:empty", "", "stream");
    // Directories carry named streams too.
    dir(v, m, "/streams/folder");
    const std::string meta = "a stream on a directory\r\n";
    v.write("/streams/folder", meta, "meta");
    addContent(m, "/streams/folder:meta", meta, "stream");
}

}  // namespace

const std::vector<Scenario>& scenarios() {
    // stale comes last: it leaves a free record that a later scenario could take.
    static const std::vector<Scenario> kAll = {
        {"attrlist", attrlist, "a fragmented $DATA, named streams and hard links beyond one record"},
        {"compressed", compressed, "LZNT1-compressed files: text, noise, and mixed units"},
        {"case", caseNames, "names differing only in case; Win32, DOS and non-ASCII names"},
        {"junction", junction, "a junction and symbolic links (absolute, relative, directory)"},
        {"hardlinks", hardlinks, "one file, three names in three directories"},
        {"sparse", sparse, "a 4 GiB sparse file and one with holes at both ends"},
        {"streams", streams, "named streams, resident and not, empty, on a directory"},
        {"stale", stale, "a reused record and index entries naming its old owners"},
    };
    return kAll;
}

}  // namespace ntfsgen
