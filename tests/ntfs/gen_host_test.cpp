// The odd-image generator (tools/ntfsgen) proved by ntfs-3g's own readers: every path
// reads through ntfscat as its manifest says, and ntfsinfo, ntfsls and the raw index
// show that each scenario is the case it claims to be. The image is made once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "ntfs/gen_images.h"

namespace qn::ntfs::gen {
namespace {

namespace fs = std::filesystem;

// One "Dumping attribute" block of ntfsinfo: its fields by name (the first of each).
struct Dump {
    std::string type;  // "$DATA", "$FILE_NAME", ...
    // The MFT record that holds this attribute. With an attribute list it can differ from the
    // file's base record, which the tests use to count extension records.
    std::uint64_t record = 0;
    std::map<std::string, std::string> fields;
    // A missing field gives an empty string, so a comparison fails with a readable message instead
    // of an exception.
    std::string field(const std::string& k) const {
        const auto it = fields.find(k);
        return it == fields.end() ? std::string() : it->second;
    }
    // A missing field gives the largest value, not 0, so that it cannot pass for a real zero. Base
    // 0 takes both "0x0001" and "4096", and text after the number is ignored.
    std::uint64_t number(const std::string& k) const {
        const std::string v = field(k);
        return v.empty() ? ~0ull : std::stoull(v, nullptr, 0);
    }
};

std::string trim(const std::string& s) {
    // A string of blanks gives npos here, which is why b is tested before the length is worked
    // out.
    const auto b = s.find_first_not_of(" \t");
    const auto e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// The inode header's fields, and the attribute dumps in order.
struct Info {
    // Fields seen before the first attribute block, such as the hard link count.
    std::map<std::string, std::string> header;
    std::vector<Dump> dumps;
    std::vector<Dump> of(const std::string& type) const {
        std::vector<Dump> r;
        for (const auto& d : dumps)
            if (d.type == type) r.push_back(d);
        return r;
    }
};

// Goes through the output line by line with one piece of state: the last block begun. Until there
// is one, fields go to the header. Lines with no colon are dropped.
Info parseInfo(const std::string& out) {
    Info info;
    std::stringstream ss(out);
    for (std::string line; std::getline(ss, line);) {
        if (line.rfind("Dumping attribute ", 0) == 0) {
            Dump d;
            // 18 is the length of the prefix. In "Dumping attribute $DATA (0x80) from mft record
            // 64", the type runs from there to the next space, and 16 characters after "from mft"
            // begins comes the record number.
            d.type = line.substr(18, line.find(' ', 18) - 18);
            const auto at = line.find("from mft record ");
            if (at != std::string::npos) d.record = std::stoull(line.substr(at + 16));
            info.dumps.push_back(d);
            continue;
        }
        // Split at the first colon, so a value may hold colons itself.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        auto& fields = info.dumps.empty() ? info.header : info.dumps.back().fields;
        // emplace keeps what is there: when a key comes again within a block, the first value
        // stays.
        fields.emplace(key, value);
    }
    return info;
}

// Turns little-endian UTF-16 into UTF-8 one unit at a time. 'É' (0x00C9) becomes C3 89. Surrogates
// are not joined: a pair would come out as two three-byte groups.
std::string utf8(const std::uint8_t* p, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        const unsigned c = p[2 * i] | (p[2 * i + 1] << 8);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Starts at the highest byte, so each step shifts the earlier ones up: 03 00 00 A0 gives
// 0xA0000003. Eight bytes is the most the result holds.
std::uint64_t le(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// ctest runs every test in a process of its own, and each suite makes its image once per
// process: the 4 GiB sparse file (whose digest alone takes seconds) has a suite of its own.
template <class Self>
class OddImageTest : public ::testing::Test {
protected:
    // Leaves image_ null when there is no generator or no directory. It reports nothing itself;
    // SetUp() does that for each test.
    static void SetUpTestSuite() {
        if (!generatorAvailable()) return;
        std::string tmpl = (fs::temp_directory_path() / "qn-ntfsgen-XXXXXX").string();
        // mkdtemp writes the name it chose over the X's, so the string must be writable and holds
        // the real path afterwards.
        if (!mkdtemp(tmpl.data())) return;
        // Set before the image is made, so the directory is removed even when the generator fails.
        dir_ = new std::string(tmpl);
        image_ = new GeneratedImage(makeOddImage(tmpl, Self::scenarios()));
    }
    static void TearDownTestSuite() {
        if (dir_) {
            // With an error code, a failed removal does not throw out of the teardown.
            std::error_code ec;
            fs::remove_all(*dir_, ec);
        }
        delete image_;
        delete dir_;
        image_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        // This check comes first, because a missing generator also leaves image_ null and should
        // skip the test, not fail it.
        if (!generatorAvailable()) GTEST_SKIP() << "ntfsgen was not built: libntfs-3g (ntfs-3g-dev) is missing";
        ASSERT_NE(image_, nullptr) << "no temporary directory";
        ASSERT_TRUE(image_->ok()) << image_->error;
    }

    static const GeneratedImage& img() { return *image_; }
    // Null when the manifest lacks the path. The pointer leads into the image's own map and is
    // good until the suite ends.
    static const Expected* find(const std::string& path) {
        const auto it = img().files.find(path);
        return it == img().files.end() ? nullptr : &it->second;
    }
    static Info info(const std::string& path, bool verbose = false) {
        std::vector<std::string> argv{"ntfsinfo", "-F", path, img().path};
        // The option goes in right after the program name, ahead of the path arguments.
        if (verbose) argv.insert(argv.begin() + 1, "-v");
        const ToolResult r = runTool(argv);
        // This does not stop the test: a failed run goes on with whatever could be parsed, often
        // nothing, and the later checks fail too.
        EXPECT_EQ(r.status, 0) << path << ": " << r.out;
        return parseInfo(r.out);
    }
    // Asks by record number, which also reaches a record whose name in a directory is out of date.
    // The status is left to the caller.
    static ToolResult infoRecord(std::uint64_t record) {
        return runTool({"ntfsinfo", "-i", std::to_string(record), img().path});
    }
    // The names as a set: order does not matter, and the directory's entries for itself and its
    // parent are left out.
    static std::set<std::string> listing(const std::string& dir) {
        const ToolResult r = runTool({"ntfsls", "-p", dir, img().path});
        EXPECT_EQ(r.status, 0) << r.out;
        std::set<std::string> names;
        std::stringstream ss(r.out);
        for (std::string line; std::getline(ss, line);)
            if (!line.empty() && line != "." && line != "..") names.insert(line);
        return names;
    }

    // Every content of the manifest read back through ntfscat: files, streams, ranges
    // (in the same pass as their file) and aliases (by record: ntfscat matches case exactly).
    static void expectNtfscatReadsTheManifest() {
        // What to read, grouped by file: each part has its manifest path and its window, so one
        // run of ntfscat over a file serves the whole content and its ranges.
        std::map<std::string, std::vector<std::pair<std::string, Window>>> reads;
        std::size_t checked = 0;
        for (const auto& [path, e] : img().files) {
            // Entries without a digest have no content to compare.
            if (e.sha256.empty()) continue;
            if (e.kind == "range") {
                // "/sparse/big.bin@4294963200" belongs to /sparse/big.bin. The last @ is taken, so
                // one within the file name does no harm.
                const std::string base = path.substr(0, path.rfind('@'));
                reads[base].emplace_back(path, Window{e.number("offset"), e.number("length")});
            } else if (e.kind == "alias") {
                const Expected* target = find(e.fact("target"));
                // A failed ASSERT here leaves this helper alone; the test that called it goes on.
                ASSERT_NE(target, nullptr) << path;
                EXPECT_EQ(e.record, target->record) << path;
                const Digest d = ntfscatDigests({"-i", std::to_string(e.record), img().path}, {Window{}}).front();
                EXPECT_EQ(d.status, 0) << path;
                EXPECT_EQ(d.sha256, e.sha256) << path;
                ++checked;
            } else {
                reads[path].emplace_back(path, Window{});
            }
        }
        for (const auto& [file, parts] : reads) {
            std::vector<Window> windows;
            for (const auto& p : parts) windows.push_back(p.second);
            // Digests come back in the order of the windows, so index i means the same part in
            // both lists.
            const auto digests = ntfscatDigests(ntfscatArgs(img().path, file), windows);
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const Expected& e = img().files.at(parts[i].first);
                EXPECT_EQ(digests[i].status, 0) << parts[i].first;
                // An entry without a size is compared with the largest value and fails, where
                // reading the empty optional would not be allowed.
                EXPECT_EQ(digests[i].size, e.size.value_or(~0ull)) << parts[i].first;
                EXPECT_EQ(digests[i].sha256, e.sha256) << parts[i].first;
                ++checked;
            }
        }
        // Without a floor, an empty manifest would pass with nothing read.
        EXPECT_GE(checked, 8u);
    }

    // Static members of a template exist once for each Self, so the two suites below do not share
    // an image or a directory.
    static inline GeneratedImage* image_ = nullptr;
    static inline std::string* dir_ = nullptr;
};

class GeneratedImageTest : public OddImageTest<GeneratedImageTest> {
public:
    // Public, because the base class calls it through Self.
    static std::vector<std::string> scenarios() {
        return {"attrlist", "compressed", "case", "junction", "hardlinks", "streams", "stale"};
    }
};

class SparseImageTest : public OddImageTest<SparseImageTest> {
public:
    static std::vector<std::string> scenarios() { return {"sparse"}; }
};

TEST_F(GeneratedImageTest, ManifestNamesEveryScenario) {
    const std::vector<std::pair<std::string, std::string>> want = {
        {"/attrlist/fragmented.bin", "file"}, {"/attrlist/streams.bin", "file"},
        {"/attrlist/streams.bin:s59", "stream"}, {"/compressed/text.txt", "file"},
        {"/compressed/random.bin", "file"}, {"/compressed/mixed.bin", "file"},
        {"/case/Foo.txt", "file"}, {"/case/foo.txt", "file"},
        {"/case/upper/FOO.TXT", "file"}, {"/case/upper/foo.txt", "alias"},
        {"/case/LONGFI~1.TXT", "alias"}, {"/junction/link", "junction"},
        {"/junction/target/inside.txt", "file"}, {"/junction/symlink.txt", "symlink"},
        {"/junction/relative.txt", "symlink"}, {"/junction/dirlink", "symlink"},
        {"/hardlinks/one/data.txt", "file"}, {"/hardlinks/two/same.txt", "file"},
        {"/hardlinks/three/again.txt", "file"},
        {"/streams/file.txt:Zone.Identifier", "stream"}, {"/streams/file.txt:big", "stream"},
        {"/streams/folder:meta", "stream"}, {"/stale/a.txt", "stale"},
        {"/stale/gone.txt", "stale"}, {"/stale/b.txt", "file"},
    };
    // Looks for samples and not for the whole manifest. Record 0 is the MFT itself, so it cannot
    // belong to one of these paths.
    for (const auto& [path, kind] : want) {
        const Expected* e = find(path);
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(e->kind, kind) << path;
        EXPECT_NE(e->record, 0u) << path;
    }
}

TEST_F(GeneratedImageTest, NtfscatReadsEveryContentAsTheManifestSays) {
    expectNtfscatReadsTheManifest();
    EXPECT_GT(img().files.size(), 100u);
}

TEST_F(SparseImageTest, NtfscatReadsEveryContentAsTheManifestSays) {
    expectNtfscatReadsTheManifest();
    // 1073754169 is 1 GiB + 12345, which is not on a cluster boundary; 4294963200 is 4096 bytes
    // before the end of the 4 GiB file.
    for (const char* p : {"/sparse/big.bin", "/sparse/big.bin@0", "/sparse/big.bin@1073754169",
                          "/sparse/big.bin@4294963200", "/sparse/holes.bin", "/sparse/holes.bin@700000"})
        EXPECT_NE(find(p), nullptr) << p;
}

TEST_F(GeneratedImageTest, AttributeListsSpillOverSeveralRecords) {
    std::string linked;
    // Any name with this prefix will do; the loop keeps the last in map order.
    for (const auto& [path, e] : img().files)
        if (path.rfind("/attrlist/links/link-00-", 0) == 0) linked = path;
    ASSERT_FALSE(linked.empty());
    for (const std::string& path : std::vector<std::string>{"/attrlist/fragmented.bin", "/attrlist/streams.bin", linked}) {
        SCOPED_TRACE(path);
        const Info in = info(path);
        EXPECT_EQ(in.of("$ATTRIBUTE_LIST").size(), 1u);
        std::set<std::uint64_t> records;
        // The record numbers of the file's attributes. Two different ones mean that at least one
        // attribute lies outside the base record.
        for (const auto& d : in.dumps) records.insert(d.record);
        EXPECT_GE(records.size(), 2u);
        EXPECT_EQ(find(path)->fact("attrlist"), "1");
    }
    // The fragmented $DATA: one attribute per record it spans, hundreds of runs.
    const Expected& frag = *find("/attrlist/fragmented.bin");
    const auto data = info("/attrlist/fragmented.bin", true).of("$DATA");
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data.size(), frag.number("extents"));
    std::set<std::uint64_t> records;
    for (const auto& d : data) records.insert(d.record);
    // As many records as extents: no two extents share one.
    EXPECT_EQ(records.size(), data.size());
    // Each extent maps a later part of the stream; the last one ends at its last cluster.
    for (std::size_t i = 1; i < data.size(); ++i)
        EXPECT_LT(data[i - 1].number("Highest VCN"), data[i].number("Highest VCN"));
    // Cluster numbers count from 0, so a stream of n clusters ends at n - 1.
    EXPECT_EQ(data.back().number("Highest VCN"), frag.number("clusters") - 1);
    EXPECT_GE(frag.number("runs"), 600u);
    // Thirty names: most of them in extension records.
    const Info links = info(linked);
    EXPECT_EQ(links.of("$FILE_NAME").size(), 30u);
    // The field may have more text after the number, so its first two characters are compared.
    EXPECT_EQ(links.header.at("Number of Hard Links").substr(0, 2), "30");
}

TEST_F(GeneratedImageTest, CompressedFilesAreLznt1AndOnlyTextShrinks) {
    struct Case {
        const char* path;
        bool shrinks;
    };
    for (const Case c : {Case{"/compressed/text.txt", true}, Case{"/compressed/random.bin", false},
                         Case{"/compressed/mixed.bin", true}}) {
        SCOPED_TRACE(c.path);
        const Expected& e = *find(c.path);
        // Large enough for many compression units of 64 KiB at most, so the stored size says
        // something about the content.
        ASSERT_GE(*e.size, 200u * 1024);
        const Info in = info(c.path);
        const auto data = in.of("$DATA");
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].field("Attribute flags"), "0x0001");
        // The unit is a power of two: 4 means 16 clusters are compressed together.
        EXPECT_EQ(data[0].number("Compression unit"), 4u);
        EXPECT_EQ(data[0].number("Data size"), *e.size);
        const std::uint64_t stored = data[0].number("Compressed size");
        if (c.shrinks) {
            // At 200 KiB, this asks for less than 150 KiB on disk. Random data cannot shrink, so
            // its stored size must reach at least the full size.
            EXPECT_LT(stored, *e.size * 3 / 4);
        } else {
            EXPECT_GE(stored, *e.size);
        }
        EXPECT_NE(in.of("$STANDARD_INFORMATION").at(0).field("File attributes").find("COMPRESSED"), std::string::npos);
    }
}

TEST_F(GeneratedImageTest, NamesDifferingOnlyInCaseAreTwoFiles) {
    const auto names = listing("/case");
    EXPECT_TRUE(names.count("Foo.txt") && names.count("foo.txt"));
    const Expected& upperF = *find("/case/Foo.txt");
    const Expected& lowerF = *find("/case/foo.txt");
    // Different records and different contents: a reader that folds case and takes the first match
    // would give the wrong bytes for one of them.
    EXPECT_NE(upperF.record, lowerF.record);
    EXPECT_NE(upperF.sha256, lowerF.sha256);
    for (const char* p : {"/case/Foo.txt", "/case/foo.txt"})
        EXPECT_EQ(info(p).of("$FILE_NAME").at(0).field("Namespace"), "POSIX") << p;

    // Only the upper-case name exists there; one Win32+DOS name.
    EXPECT_EQ(listing("/case/upper"), std::set<std::string>{"FOO.TXT"});
    // The name fits the 8.3 form, so one attribute serves as both the long and the short name.
    // LongFileName.txt below does not fit and has two.
    EXPECT_EQ(info("/case/upper/FOO.TXT").of("$FILE_NAME").at(0).field("Namespace"), "Win32 & DOS");
    EXPECT_EQ(info("/case/accents/Ωmega-Été.txt").of("$FILE_NAME").at(0).field("Namespace"), "Win32");

    // Keyed by namespace, so the order of the two names in the record does not matter. ntfsinfo
    // puts the names in quotes, hence those in the expected values.
    std::map<std::string, std::string> longNames;
    for (const auto& d : info("/case/LongFileName.txt").of("$FILE_NAME"))
        longNames[d.field("Namespace")] = d.field("Filename");
    EXPECT_EQ(longNames, (std::map<std::string, std::string>{{"Win32", "'LongFileName.txt'"},
                                                              {"DOS", "'LONGFI~1.TXT'"}}));
}

TEST_F(GeneratedImageTest, ReparsePointsHoldTheirTagAndNames) {
    struct Case {
        const char* path;
        const char* tag;
        bool directory;
    };
    for (const Case c : {Case{"/junction/link", "0xa0000003", true}, Case{"/junction/symlink.txt", "0xa000000c", false},
                         Case{"/junction/relative.txt", "0xa000000c", false},
                         Case{"/junction/dirlink", "0xa000000c", true}}) {
        SCOPED_TRACE(c.path);
        const Expected& e = *find(c.path);
        const Info in = info(c.path);
        const auto rp = in.of("$REPARSE_POINT");
        ASSERT_EQ(rp.size(), 1u);
        // The tag is ten characters long; anything after it in the field is left out.
        EXPECT_EQ(rp[0].field("Reparse tag").substr(0, 10), c.tag);
        EXPECT_EQ(e.fact("reparse_tag"), c.tag);
        // A directory has an index root even when it is a link, and a file has none.
        EXPECT_EQ(in.of("$INDEX_ROOT").size(), c.directory ? 1u : 0u);
        EXPECT_NE(in.of("$STANDARD_INFORMATION").at(0).field("File attributes").find("REPARSE_POINT"),
                  std::string::npos);

        // The raw buffer: its digest, and the names it holds.
        const ToolResult raw = runTool({"ntfscat", "-a", "0xc0", img().path, c.path}, false);
        ASSERT_EQ(raw.status, 0);
        ASSERT_EQ(raw.out.size(), e.number("reparse_size"));
        // The digest comes from a run of its own, while raw.out is used below to take the names
        // apart.
        const Digest d = ntfscatDigests({"-a", "0xc0", img().path, c.path}, {Window{}}).front();
        EXPECT_EQ(d.sha256, e.fact("reparse_sha256"));
        const auto* b = reinterpret_cast<const std::uint8_t*>(raw.out.data());
        // The path buffer starts after the name fields at byte 16, or at 20 when a symbolic link's
        // flags come between.
        const std::size_t buffer = std::string(c.tag) == "0xa0000003" ? 16 : 20;
        // Must hold before name() and the flags are read: it makes sure that all the fixed fields
        // are there.
        ASSERT_GE(raw.out.size(), buffer);
        // Takes the place of an offset field, with the length in the two bytes after it: 8 for the
        // substitute name and 12 for the print name. Both values count bytes, so the length is
        // halved to get units. The bounds are checked before the name is read.
        auto name = [&](int at) {
            const std::size_t off = le(b + at, 2), len = le(b + at + 2, 2);
            if (buffer + off + len > raw.out.size()) return std::string("<out of bounds>");
            return utf8(b + buffer + off, len / 2);
        };
        EXPECT_EQ(name(8), e.fact("substitute"));
        EXPECT_EQ(name(12), e.fact("print"));
        if (buffer == 20) {
            EXPECT_EQ(std::to_string(le(b + 16, 4)), e.fact("symlink_flags"));
        }
    }
    EXPECT_EQ(find("/junction/link")->fact("substitute"), "\\??\\C:\\target");
}

TEST_F(GeneratedImageTest, HardLinksAreOneRecordInThreeDirectories) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"/hardlinks/one", "'data.txt'"}, {"/hardlinks/two", "'same.txt'"}, {"/hardlinks/three", "'again.txt'"}};
    const Info in = info("/hardlinks/one/data.txt");
    EXPECT_EQ(in.header.at("Number of Hard Links").substr(0, 1), "3");
    std::map<std::uint64_t, std::string> byParent;
    // Each name of the file records the directory it is in. Keyed by that directory, two names
    // with the same parent would fall together and the comparison would fail.
    for (const auto& d : in.of("$FILE_NAME")) byParent[d.number("Parent directory")] = d.field("Filename");
    std::map<std::uint64_t, std::string> want;
    // The expected parents come from the manifest's records for the directories, not from
    // ntfsinfo.
    for (const auto& [dir, name] : names) want[find(dir)->record] = name;
    EXPECT_EQ(byParent, want);
    for (const char* p : {"/hardlinks/two/same.txt", "/hardlinks/three/again.txt"}) {
        EXPECT_EQ(find(p)->record, find("/hardlinks/one/data.txt")->record) << p;
        EXPECT_EQ(find(p)->fact("links"), "3") << p;
    }
}

TEST_F(SparseImageTest, SparseFilesAreMostlyHoles) {
    for (const char* p : {"/sparse/big.bin", "/sparse/holes.bin"}) {
        SCOPED_TRACE(p);
        const Expected& e = *find(p);
        const Info in = info(p);
        const auto data = in.of("$DATA");
        ASSERT_EQ(data.size(), 1u);
        // 0x8000 is the sparse flag of the attribute, apart from the SPARSE_FILE flag of the file
        // checked below.
        EXPECT_EQ(data[0].field("Attribute flags"), "0x8000");
        EXPECT_EQ(data[0].number("Data size"), *e.size);
        // On disk: the few clusters written, nothing else.
        EXPECT_EQ(data[0].number("Compressed size"), e.number("clusters") * 4096);
        // Eight clusters of 4096 bytes are 32 KiB, against a data size of 4 GiB for big.bin.
        EXPECT_LE(e.number("clusters"), 8u);
        EXPECT_GE(e.number("holes"), 2u);
        EXPECT_NE(in.of("$STANDARD_INFORMATION").at(0).field("File attributes").find("SPARSE_FILE"), std::string::npos);
    }
    EXPECT_EQ(*find("/sparse/big.bin")->size, 4ull << 30);
}

TEST_F(GeneratedImageTest, NamedStreamsAreDataAttributesOfTheirOwn) {
    std::map<std::string, std::string> residentByName;
    // The main stream has an empty name and so becomes the key "". The large stream alone has its
    // content outside the record.
    for (const auto& d : info("/streams/file.txt").of("$DATA")) residentByName[d.field("Attribute name")] = d.field("Resident");
    EXPECT_EQ(residentByName, (std::map<std::string, std::string>{
                                  {"", "Yes"}, {"'Zone.Identifier'", "Yes"}, {"'big'", "No"}, {"'empty'", "Yes"}}));
    const auto folder = info("/streams/folder");
    // A directory has no unnamed data stream, so its named one is the only $DATA, beside the index
    // root that makes it a directory.
    ASSERT_EQ(folder.of("$DATA").size(), 1u);
    EXPECT_EQ(folder.of("$DATA")[0].field("Attribute name"), "'meta'");
    EXPECT_EQ(folder.of("$INDEX_ROOT").size(), 1u);
    EXPECT_GT(*find("/streams/file.txt:big")->size, 300000u);
}

TEST_F(GeneratedImageTest, StaleIndexEntriesNameAnOlderUseOfTheirRecord) {
    EXPECT_EQ(listing("/stale"), (std::set<std::string>{"a.txt", "b.txt", "gone.txt"}));
    // The walk below reads the index root alone. Entries in an index allocation would be missed,
    // so this has to hold first.
    ASSERT_EQ(find("/stale")->fact("index_alloc"), "0") << "the entries are expected in the index root";

    // The references as the directory's index root stores them.
    const ToolResult root = runTool({"ntfscat", "-a", "0x90", "-n", "$I30", img().path, "/stale"}, false);
    ASSERT_EQ(root.status, 0);
    const auto* b = reinterpret_cast<const std::uint8_t*>(root.out.data());
    const std::size_t size = root.out.size();
    std::map<std::string, std::uint64_t> refs;
    // 16 bytes of root header and 16 of index header come before the entries.
    ASSERT_GE(size, 32u);
    // The offset of the first entry counts from the index header at byte 16: a value of 16 there
    // gives 32. The loop goes on while a whole entry header fits.
    for (std::size_t at = 16 + le(b + 16, 4); at + 16 <= size;) {
        const std::size_t length = le(b + at + 8, 2);
        const bool last = (le(b + at + 12, 2) & 2) != 0;
        // The last entry has no name to read. A length below 16 would not move past the header,
        // and one of 0 would loop for ever, so both end the walk before the key is touched.
        if (last || length < 16 || at + length > size) break;
        const std::uint8_t* key = b + at + 16;
        // In the key, the name's length in units is at byte 64 and the name itself starts at 66.
        refs[utf8(key + 66, key[64])] = le(b + at, 8);
        at += length;
    }
    // Comes before the lookups below, where [] would quietly add a zero for a missing name.
    ASSERT_EQ(refs.size(), 3u);
    const std::uint64_t a = refs["a.txt"], bRef = refs["b.txt"], gone = refs["gone.txt"];
    // A file reference has the record number in its low 48 bits and the sequence in the high 16:
    // 0x0003000000000046 is record 70 at sequence 3.
    auto record = [](std::uint64_t r) { return r & 0xFFFFFFFFFFFFull; };
    auto seq = [](std::uint64_t r) { return r >> 48; };
    EXPECT_EQ(record(a), record(bRef));
    // Two names, one record, two sequences: a.txt speaks of the record's earlier use, b.txt of the
    // present one.
    EXPECT_NE(seq(a), seq(bRef));
    EXPECT_EQ(record(a), find("/stale/a.txt")->record);
    EXPECT_EQ(seq(a), find("/stale/a.txt")->sequence);
    EXPECT_EQ(seq(bRef), find("/stale/b.txt")->sequence);

    // The record itself is at b.txt's sequence; gone.txt's record is free.
    const Info rec = parseInfo(infoRecord(record(a)).out);
    // Compares as many characters as the number has digits, since text may follow it.
    EXPECT_EQ(rec.header.at("MFT Record Seq. Numb.").substr(0, std::to_string(seq(bRef)).size()),
              std::to_string(seq(bRef)));
    EXPECT_EQ(find("/stale/gone.txt")->fact("in_use"), "0");
    EXPECT_EQ(record(gone), find("/stale/gone.txt")->record);
    // The listing shows gone.txt, but ntfscat must fail to open it.
    EXPECT_NE(runTool({"ntfscat", img().path, "/stale/gone.txt"}).status, 0);
}

TEST(GeneratedImage, ScenariosAreMadeOneAtATime) {
    if (!generatorAvailable()) GTEST_SKIP() << "ntfsgen was not built: libntfs-3g (ntfs-3g-dev) is missing";
    std::string tmpl = (fs::temp_directory_path() / "qn-ntfsgen-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const GeneratedImage one = makeOddImage(tmpl, {"streams", "hardlinks"});
    ASSERT_TRUE(one.ok()) << one.error;
    std::set<std::string> tops;
    // Takes the first part of the path. The search starts at 1 to pass the leading slash, and a
    // colon ends it too: "/streams/file.txt:big" gives "/streams".
    for (const auto& [path, e] : one.files) tops.insert(path.substr(0, path.find_first_of("/:", 1)));
    EXPECT_EQ(tops, (std::set<std::string>{"/streams", "/hardlinks"}));
    // A scenario name that is not known must give an error that names it, not an image without it.
    const GeneratedImage bad = makeOddImage(tmpl, {"nope"});
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.error.find("no scenario named nope"), std::string::npos) << bad.error;
    std::error_code ec;
    fs::remove_all(tmpl, ec);
}

TEST(GeneratedImage, ManifestLinesParse) {
    std::string error;
    // Fields are parted by tabs, the path first. Known keys go into members; "resident" has none
    // and is reached through fact(). Lines that start with # are passed over.
    const auto files = parseManifest(
        "# comment\n/a/b:s\tkind=stream\trecord=70\tseq=3\tsize=5\tsha256=ab\tresident=1\n/x\tkind=dir\n", &error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_EQ(files.size(), 2u);
    const Expected& s = files.at("/a/b:s");
    EXPECT_EQ(s.kind, "stream");
    EXPECT_EQ(s.record, 70u);
    EXPECT_EQ(s.sequence, 3u);
    EXPECT_EQ(s.size, 5u);
    EXPECT_EQ(s.sha256, "ab");
    EXPECT_EQ(s.fact("resident"), "1");
    // A size that was not given stays apart from a size of 0.
    EXPECT_FALSE(files.at("/x").size.has_value());
    // One field without an equals sign empties the whole result. The error was empty up to here,
    // so the next line shows that this call set it.
    EXPECT_TRUE(parseManifest("/a\tkind=file\tbroken\n", &error).empty());
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace qn::ntfs::gen
