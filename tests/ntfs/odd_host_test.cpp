// Our raw reader on the generated odd-case images (tools/ntfsgen): every content reads as the
// manifest and ntfs-3g's ntfscat say, names are found as NTFS finds them, and the raw-read
// check (fs/raw.h) lets an item through only at a name NTFS gives its record. One image per
// suite; the 4 GiB sparse file has a suite of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/crypto.h"
#include "base/utf.h"
#include "fs/raw.h"
#include "ntfs/gen_images.h"
#include "ntfs/ntfs.h"

namespace qn::ntfs {
namespace {

namespace fsys = std::filesystem;
using gen::Digest;
using gen::Expected;
using gen::Window;

// Default buffer for ourDigests. Memory use stays at one such buffer however long the stream is: 4
// GiB read in 1 MiB pieces is 4096 full reads.
constexpr std::size_t kPiece = 1 << 20;

// "/d/f:name" -> ("/d/f", u"name"); no stream -> ("/d/f", u"").
std::pair<std::string, std::u16string> splitStream(const std::string& path) {
    // The search for the colon starts at the last slash, so a colon in a directory name is not
    // taken for a stream. For "/d/f:name" the slash is at 2 and the colon at 4. Only the first
    // colon after the slash splits, so a type suffix such as ":$DATA" would stay in the stream
    // part.
    const auto slash = path.rfind('/');
    const auto colon = path.find(':', slash == std::string::npos ? 0 : slash);
    if (colon == std::string::npos) return {path, u""};
    return {path.substr(0, colon), to_utf16(path.substr(colon + 1))};
}

// Reads a stream front to back in `piece`-byte reads, one SHA-256 for the whole stream and
// one per window, as ntfscatDigests does for ntfscat's output. Status 0 when every read
// succeeded and the end came at size().
std::vector<Digest> ourDigests(Stream& s, const std::vector<Window>& windows, std::string* error,
                               std::size_t piece = kPiece) {
    // hashes[i] and out[i] belong to windows[i]; callers rely on that order to match digests with
    // their manifest entries.
    std::vector<std::unique_ptr<crypto::Sha256>> hashes;
    std::vector<Digest> out(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) hashes.push_back(std::make_unique<crypto::Sha256>());
    std::vector<std::uint8_t> buf(piece);
    std::uint64_t at = 0;
    int status = 0;
    // read_at may give fewer bytes than the buffer holds, so the offset moves by what came back. A
    // failed read ends the loop, but the digests so far are still finished below, and the caller
    // must look at the status first.
    for (;;) {
        auto n = s.read_at(at, buf);
        if (!n) {
            status = 1;
            if (error) *error = "read at " + std::to_string(at) + ": " + n.error().text();
            break;
        }
        if (*n == 0) break;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            // Cuts the piece [at, at + n) down to the part inside the window. For a piece at
            // 1048576 of 1048576 bytes and a window at 1500000 of length 100, from is 1500000 and
            // to is 1500100, so 100 bytes are hashed from buffer index 451424.
            const std::uint64_t from = std::max(at, windows[i].offset);
            std::uint64_t to = at + *n;
            // A window without a length runs to the end of the stream.
            if (windows[i].length) to = std::min(to, windows[i].offset + *windows[i].length);
            // The window lies wholly before or after this piece. The test has to come before the
            // subtraction, as to - from is unsigned and would wrap.
            if (from >= to) continue;
            hashes[i]->update({buf.data() + (from - at), to - from});
            out[i].size += to - from;
        }
        at += *n;
    }
    // A zero-length read ends the loop without an error, so a stream that stops early is caught
    // here by comparing with its stated size.
    if (status == 0 && at != s.size()) {
        status = 1;
        if (error) *error = "the reads ended at " + std::to_string(at) + " of " + std::to_string(s.size());
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // One status serves the whole pass: after a failed read even a window whose bytes had all
        // been hashed is marked as failed.
        out[i].status = status;
        out[i].sha256 = crypto::hex(hashes[i]->finish());
    }
    return out;
}

// Exactly `length` bytes at `offset`, in whatever pieces read_at gives.
Result<std::vector<std::uint8_t>> readRange(Stream& s, std::uint64_t offset, std::size_t length) {
    // A length of 0 returns an empty vector without touching the stream.
    std::vector<std::uint8_t> out(length);
    std::size_t got = 0;
    while (got < length) {
        QN_TRY(auto n, s.read_at(offset + got, std::span(out).subspan(got)));
        // Zero bytes before the range is full means the stream ended inside it. Without this
        // return the loop would ask at the same offset forever.
        if (n == 0) return fail("short read at " + std::to_string(offset + got));
        got += n;
    }
    return out;
}

// Hashes bytes already in memory, giving the same hex form as ourDigests so that both compare
// directly with the manifest.
std::string sha256(std::span<const std::uint8_t> bytes) {
    crypto::Sha256 h;
    h.update(bytes);
    return crypto::hex(h.finish());
}

// Each suite passes itself as Self, which gives it its own instantiation and so its own set of
// static members: one image, directory and volume per suite, shared by that suite's tests.
// SetUpTestSuite calls Self::scenarios() to learn what to generate, and SetUp judges the outcome
// before each test body runs.
template <class Self>
class OddRead : public ::testing::Test {
protected:
    // Builds the image and opens it once for the suite. No assertion is made here: on a failure it
    // returns early and leaves the static members as they are, and SetUp reads from them how far
    // the setup came.
    static void SetUpTestSuite() {
        if (!gen::generatorAvailable()) return;
        // mkdtemp replaces the X's in place, so tmpl holds the real directory name from the next
        // line on.
        std::string tmpl = (fsys::temp_directory_path() / "qn-oddread-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) return;
        dir_ = new std::string(tmpl);
        image_ = new gen::GeneratedImage(gen::makeOddImage(tmpl, Self::scenarios()));
        if (!image_->ok()) return;
        auto dev = openImageFile(image_->path);
        if (!dev) {
            // Kept as text because dev goes out of scope with this function, while SetUp needs the
            // message in each test.
            open_error_ = new std::string(dev.error().text());
            return;
        }
        auto vol = Volume::open(*dev, 1 << 20, 64);
        if (!vol) {
            open_error_ = new std::string(vol.error().text());
            return;
        }
        vol_ = new std::shared_ptr<Volume>(*vol);
    }
    // Lets go of the volume before the image file under it is removed. The members are set back to
    // null so that a repeated run of the suite in one process starts from the same state as the
    // first.
    static void TearDownTestSuite() {
        delete vol_;
        vol_ = nullptr;
        if (dir_) {
            // The error_code overload reports a failed removal without throwing, so leftovers in
            // the temporary directory do not fail the suite.
            std::error_code ec;
            fsys::remove_all(*dir_, ec);
        }
        delete image_;
        delete dir_;
        delete open_error_;
        image_ = nullptr;
        dir_ = open_error_ = nullptr;
    }
    // The checks follow the order of SetUpTestSuite, and each relies on the one before: image_
    // must exist before ok() is asked. A missing generator skips the test, and the other causes
    // fail it. A fatal failure here keeps the test body from running, so the bodies can use img()
    // and vol() without checking.
    void SetUp() override {
        if (!gen::generatorAvailable()) GTEST_SKIP() << "ntfsgen was not built: libntfs-3g (ntfs-3g-dev) is missing";
        ASSERT_NE(image_, nullptr) << "no temporary directory";
        ASSERT_TRUE(image_->ok()) << image_->error;
        // The message is evaluated only when the assertion fails, which is just when open_error_
        // is not null.
        ASSERT_EQ(open_error_, nullptr) << *open_error_;
        ASSERT_NE(vol_, nullptr);
    }

    static const gen::GeneratedImage& img() { return *image_; }
    // Valid only once SetUp has passed, since vol_ is dereferenced without a check. The same holds
    // for img() and volPtr().
    static Volume& vol() { return **vol_; }
    // Shared ownership, for RawItem and RawFiles, which are given a shared pointer and not a
    // reference.
    static std::shared_ptr<Volume> volPtr() { return *vol_; }
    static const Expected& want(const std::string& path) {
        const auto it = img().files.find(path);
        // An exception, because a function returning a reference cannot use a fatal assertion.
        // GoogleTest reports it as a failure of the running test, so a mistyped path cannot pass
        // unnoticed.
        if (it == img().files.end()) throw std::runtime_error(path + " is not in the manifest");
        return it->second;
    }
    // The manifest's paths under `prefix` ("/case/"), in order.
    static std::vector<std::string> pathsUnder(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& [path, e] : img().files)
            if (path.rfind(prefix, 0) == 0) out.push_back(path);
        return out;
    }
    // A path that is not found is a non-fatal failure, and the ~0 returned lets the caller go on:
    // it equals no record number from the manifest, so comparisons after it fail as well. Tests
    // that expect a lookup to fail must call vol().lookup() directly.
    static std::uint64_t lookup(const std::string& path) {
        auto r = vol().lookup(path);
        EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
        return r ? *r : ~0ull;
    }
    // Records a failure and returns null when the stream cannot be opened, so callers assert on
    // the pointer before using it. Tests that expect no stream call vol().openStream() directly.
    static std::unique_ptr<Stream> open(std::uint64_t record, const std::u16string& name = {},
                                        std::uint32_t type = kAttrData) {
        auto s = vol().openStream(record, type, name);
        EXPECT_TRUE(s) << "record " << record << ": " << (s ? "" : s.error().text());
        return s ? std::move(*s) : nullptr;
    }
    // Collects ntfscat's whole output in memory, which suits the smaller files; the 4 GiB one goes
    // through gen::ntfscatDigests.
    static std::vector<std::uint8_t> ntfscatBytes(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ntfscat"};
        argv.insert(argv.end(), args.begin(), args.end());
        const gen::ToolResult r = gen::runTool(argv, false);
        EXPECT_EQ(r.status, 0) << r.out;
        return {r.out.begin(), r.out.end()};
    }
    // Reads the whole stream into memory. A failed read is reported here and gives an empty
    // vector.
    static std::vector<std::uint8_t> ourBytes(Stream& s) {
        auto r = readRange(s, 0, static_cast<std::size_t>(s.size()));
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? std::move(*r) : std::vector<std::uint8_t>{};
    }

    // Every content under `prefix`: the path is found at the manifest's record, and its bytes
    // (read in 1 MiB pieces; a range also by one read at its offset) have the manifest's size
    // and digest and ntfscat's. ntfscat matches names exactly and ignores sequences, so an
    // alias is read from it by record, and a stale entry is no content. `table` lists paths
    // that must be among those checked.
    static void expectContents(const std::string& prefix, const std::vector<std::string>& table) {
        // Keyed by the path of the stream, with the entries to be checked in one pass over it. The
        // ranges "/sparse/holes.bin@0" and "/sparse/holes.bin@700000" both go under
        // "/sparse/holes.bin", next to the window for the whole file.
        std::map<std::string, std::vector<std::pair<std::string, Window>>> reads;
        for (const auto& [path, e] : img().files) {
            // An entry without a digest has no content to compare.
            if (path.rfind(prefix, 0) != 0 || e.sha256.empty()) continue;
            if (e.kind == "range") {
                // The range's own suffix is cut at the last '@'; the offset and length come from
                // the entry's numbers and not from the path.
                reads[path.substr(0, path.rfind('@'))].emplace_back(path, Window{e.number("offset"), e.number("length")});
            } else {
                reads[path].emplace_back(path, Window{});
            }
        }
        std::set<std::string> checked;
        for (const auto& [path, parts] : reads) {
            SCOPED_TRACE(path);
            // The entry of the stream itself, which must exist even where ranges brought the path
            // in; otherwise want() throws.
            const Expected& e = want(path);
            const auto [file, stream] = splitStream(path);
            const std::uint64_t number = lookup(path);
            EXPECT_EQ(number, e.record);
            auto rec = vol().record(number);
            // A fatal assertion leaves this helper only: the remaining paths and the table below
            // go unchecked, and the calling test carries on after the call. The failure is still
            // recorded.
            ASSERT_TRUE(rec) << rec.error().text();
            EXPECT_EQ(rec->sequence, e.sequence);
            auto s = open(number, stream);
            ASSERT_NE(s, nullptr);
            ASSERT_TRUE(e.size.has_value());
            EXPECT_EQ(s->size(), *e.size);

            std::vector<Window> windows;
            // Same order as parts, so index i below means the same entry in parts, ours and
            // theirs.
            for (const auto& p : parts) windows.push_back(p.second);
            std::string error;
            const auto ours = ourDigests(*s, windows, &error);
            // The alias is read through its record number because ntfscat would not find that
            // spelling. Both branches hash the same windows.
            const auto theirs = e.kind == "alias"
                                    ? gen::ntfscatDigests({"-i", std::to_string(e.record), img().path}, windows)
                                    : gen::ntfscatDigests(gen::ntfscatArgs(img().path, path), windows);
            for (std::size_t i = 0; i < parts.size(); ++i) {
                const auto& [part, w] = parts[i];
                const Expected& pe = want(part);
                SCOPED_TRACE(part);
                EXPECT_EQ(ours[i].status, 0) << error;
                // An entry without a size is compared as ~0, which fails the check where
                // dereferencing an empty optional would be undefined.
                EXPECT_EQ(ours[i].size, pe.size.value_or(~0ull));
                EXPECT_EQ(ours[i].sha256, pe.sha256);
                EXPECT_EQ(theirs[i].status, 0);
                EXPECT_EQ(ours[i].sha256, theirs[i].sha256) << "ntfscat reads other bytes";
                // The pass above reached this range by reading all that comes before it. Here the
                // first read already starts at the offset, so the position has to be found without
                // any earlier read.
                if (w.length) {
                    auto direct = readRange(*s, w.offset, static_cast<std::size_t>(*w.length));
                    ASSERT_TRUE(direct) << direct.error().text();
                    EXPECT_EQ(sha256(*direct), pe.sha256) << "one read at the range's offset";
                }
                checked.insert(part);
            }
        }
        // Without the table a prefix that matches nothing, or an entry lost from the manifest,
        // would pass with no check made.
        for (const auto& p : table) EXPECT_TRUE(checked.count(p)) << p << " was not checked";
    }

    // The stream read in odd-sized pieces (straddling clusters, runs, extents and
    // compression units) gives ntfscat's bytes.
    static void expectPiecewise(const std::string& path, const std::vector<std::size_t>& pieces) {
        SCOPED_TRACE(path);
        const auto [file, stream] = splitStream(path);
        auto s = open(lookup(path), stream);
        ASSERT_NE(s, nullptr);
        // Read once and compared with each piece size below, so a difference between two sizes
        // shows up against the same bytes.
        const auto theirs = ntfscatBytes(gen::ntfscatArgs(img().path, path));
        ASSERT_EQ(theirs.size(), s->size());
        for (const std::size_t piece : pieces) {
            SCOPED_TRACE("pieces of " + std::to_string(piece));
            std::vector<std::uint8_t> ours;
            std::vector<std::uint8_t> buf(piece);
            for (;;) {
                // The number of bytes gathered so far is also the next offset, so a short read
                // leaves no gap.
                auto n = s->read_at(ours.size(), buf);
                ASSERT_TRUE(n) << n.error().text();
                if (*n == 0) break;
                ours.insert(ours.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            // Must be fatal: std::mismatch below walks both vectors by the length of the first.
            ASSERT_EQ(ours.size(), theirs.size());
            // Compares to a bool and prints the first differing offset, where EXPECT_EQ on the
            // vectors would print their contents.
            EXPECT_TRUE(ours == theirs) << "first difference at "
                                        << (std::mismatch(ours.begin(), ours.end(), theirs.begin()).first - ours.begin());
        }
        // Past the end: nothing, and no error.
        std::vector<std::uint8_t> one(1);
        auto end = s->read_at(s->size(), one);
        ASSERT_TRUE(end) << end.error().text();
        EXPECT_EQ(*end, 0u);
    }

    // Plain pointers, so that null can say "not reached" and the objects are destroyed in
    // TearDownTestSuite, not at program exit. image_ is set once a directory exists.
    static inline gen::GeneratedImage* image_ = nullptr;
    static inline std::string* dir_ = nullptr;
    // Set when the image was made but the device or the volume did not open; null otherwise.
    static inline std::string* open_error_ = nullptr;
    // Set last, so a non-null value means that the whole setup succeeded.
    static inline std::shared_ptr<Volume>* vol_ = nullptr;
};

// ---- attribute lists ----------------------------------------------------------------------------

class OddAttrList : public OddRead<OddAttrList> {
public:
    // Public because the base class calls it as Self::scenarios() from outside this class. The
    // same goes for the other suites.
    static std::vector<std::string> scenarios() { return {"attrlist"}; }
};

TEST_F(OddAttrList, EveryContentReadsAsTheManifestAndNtfscatSay) {
    std::vector<std::string> table{"/attrlist/fragmented.bin", "/attrlist/streams.bin"};
    for (int i = 0; i < 60; ++i) {
        char name[8];
        // Two digits with a leading zero, s00 to s59: three characters and the terminator fit in
        // the eight bytes.
        std::snprintf(name, sizeof name, "s%02d", i);
        table.push_back(std::string("/attrlist/streams.bin:") + name);
    }
    for (const auto& p : pathsUnder("/attrlist/links/")) table.push_back(p);
    // Pins the number of links as well: if the manifest listed fewer than 30, the table would just
    // be shorter and ask for less.
    ASSERT_EQ(table.size(), 2u + 60 + 30);
    expectContents("/attrlist/", table);
}

TEST_F(OddAttrList, FragmentedDataIsReadAcrossItsExtents) {
    const Expected& e = want("/attrlist/fragmented.bin");
    auto attrs = vol().attributes(e.record);
    ASSERT_TRUE(attrs) << attrs.error().text();
    // Points into *attrs, which must stay alive and unchanged while extents is in use.
    std::vector<const Attribute*> extents;
    bool listed = false;
    for (const auto& a : *attrs) {
        if (a.type == kAttrAttributeList) listed = true;
        // The file's unnamed data comes back as several attributes of the same type and name, one
        // per extent, and the checks below expect them in VCN order.
        if (a.type == kAttrData && a.name.empty()) extents.push_back(&a);
    }
    EXPECT_TRUE(listed);
    ASSERT_EQ(extents.size(), e.number("extents"));
    // With a single extent the boundary loops below would have nothing to check.
    ASSERT_GE(extents.size(), 2u);
    std::size_t runs = 0;
    std::set<std::uint64_t> holders;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        runs += extents[i]->runs.size();
        // The record that holds this extent, which need not be the file's base record. A set as
        // large as the list of extents proves that no two share a record.
        holders.insert(extents[i]->record);
        if (i > 0) {
            // No gap and no overlap: an extent ending at VCN 99 must be followed by one starting
            // at 100.
            EXPECT_EQ(extents[i]->lowest_vcn, extents[i - 1]->highest_vcn + 1) << "extent " << i;
        }
    }
    // highest_vcn is inclusive and VCNs count from 0, so the last one plus one is the cluster
    // count.
    EXPECT_EQ(extents.back()->highest_vcn + 1, e.number("clusters"));
    EXPECT_EQ(runs, e.number("runs"));
    EXPECT_EQ(holders.size(), extents.size()) << "each extent in a record of its own";

    // Reads that straddle each extent's first cluster.
    auto s = open(e.record);
    ASSERT_NE(s, nullptr);
    const auto theirs = ntfscatBytes({img().path, "/attrlist/fragmented.bin"});
    ASSERT_EQ(theirs.size(), *e.size);
    const std::uint64_t cluster = vol().info().cluster_size;
    // Starts at 1: the first extent begins the file, so there is no boundary before it and the
    // subtraction below would wrap.
    for (std::size_t i = 1; i < extents.size(); ++i) {
        // The read takes 3000 bytes before the boundary and 3001 from it on. With 4096-byte
        // clusters and an extent starting at VCN 100 the boundary is at 409600, and the read
        // covers 406600 up to but not including 412601.
        const std::uint64_t at = extents[i]->lowest_vcn * cluster - 3000;
        auto got = readRange(*s, at, 6001);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_TRUE(std::equal(got->begin(), got->end(), theirs.begin() + static_cast<std::ptrdiff_t>(at)))
            << "at the start of extent " << i;
    }
    // Sizes just off a round number make the start of each read drift. With full reads of 4097
    // bytes they start at 0, 4097, 8194, which is 0, 1, 2 bytes into a 4 KiB block.
    expectPiecewise("/attrlist/fragmented.bin", {4097, 65536 + 511, 3 * 1048576 + 1});
}

TEST_F(OddAttrList, SixtyNamedStreamsAreListedAndOpened) {
    const Expected& e = want("/attrlist/streams.bin");
    auto attrs = vol().attributes(e.record);
    ASSERT_TRUE(attrs) << attrs.error().text();
    std::set<std::u16string> names;
    std::set<std::uint64_t> holders;
    for (const auto& a : *attrs) {
        if (a.type != kAttrData) continue;
        // A set, so a stream whose data is split over several attributes would still count as one
        // name.
        names.insert(a.name);
        holders.insert(a.record);
    }
    // The sixty named streams and the unnamed one, which appears as the empty name.
    EXPECT_EQ(names.size(), 61u);
    EXPECT_TRUE(names.count(u""));
    EXPECT_TRUE(names.count(u"s00") && names.count(u"s59"));
    EXPECT_GE(holders.size(), 2u) << "the streams spill into extension records";
    auto base = vol().record(e.record);
    ASSERT_TRUE(base);
    // vol().record() shows what the base record itself holds, while vol().attributes() also
    // gathers from the extension records. Fewer than 61 here means that the rest were found
    // through the attribute list.
    std::size_t inBase = 0;
    for (const auto& a : base->attributes) inBase += a.type == kAttrData ? 1 : 0;
    EXPECT_LT(inBase, 61u);
    // A name that is not among them opens nothing, by path or by record.
    EXPECT_FALSE(vol().lookup("/attrlist/streams.bin:s60"));
    EXPECT_FALSE(vol().openStream(e.record, kAttrData, u"s60"));
    // A stream has no record of its own, so the lookup gives the record of its file. The type
    // suffix ":$DATA" is accepted and changes nothing.
    EXPECT_EQ(lookup("/attrlist/streams.bin:s59:$DATA"), e.record);
}

TEST_F(OddAttrList, ThirtyHardLinksNameOneRecord) {
    const auto links = pathsUnder("/attrlist/links/");
    ASSERT_EQ(links.size(), 30u);
    // The first link's entry stands for the file; the loop then requires the other links to lead
    // to the same record.
    const std::uint64_t record = want(links.front()).record;
    const std::uint64_t dir = want("/attrlist/links").record;
    std::set<std::u16string> wantNames;
    for (const auto& p : links) {
        SCOPED_TRACE(p);
        EXPECT_EQ(lookup(p), record);
        wantNames.insert(to_utf16(p.substr(p.rfind('/') + 1)));
        // The checked lookup also returns the directory in which the name was found, which the raw
        // lookup does not.
        auto found = fs::ntfsLookupPath(vol(), p);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(found->ref.record(), record);
        EXPECT_EQ(found->dir.record(), dir);
    }
    auto names = vol().fileNames(record);
    ASSERT_TRUE(names) << names.error().text();
    std::set<std::u16string> got;
    for (const auto& fn : *names) {
        EXPECT_EQ(fn.parent.record(), dir);
        got.insert(fn.name);
    }
    // The sets compared next would hide a name reported twice, so the count is checked on the list
    // itself.
    EXPECT_EQ(names->size(), 30u);
    EXPECT_EQ(got, wantNames);
    auto base = vol().record(record);
    ASSERT_TRUE(base);
    std::size_t inBase = 0;
    // Only file names stored in the base record are counted. If all 30 were there, this test would
    // not show that names in extension records are found.
    for (const auto& a : base->attributes) inBase += a.type == kAttrFileName ? 1 : 0;
    EXPECT_LT(inBase, 30u) << "most names are in extension records";
}

// ---- compression ----------------------------------------------------------------------------------

class OddCompressed : public OddRead<OddCompressed> {
public:
    static std::vector<std::string> scenarios() { return {"compressed"}; }
};

TEST_F(OddCompressed, EveryContentReadsAsTheManifestAndNtfscatSay) {
    expectContents("/compressed/", {"/compressed/text.txt", "/compressed/random.bin", "/compressed/mixed.bin"});
}

TEST_F(OddCompressed, DecodedBytesEqualNtfscatsInAnyPieces) {
    struct Case {
        const char* path;
        bool stored_smaller;  // some unit is compressed (else every unit is stored as is)
    };
    for (const Case c : {Case{"/compressed/text.txt", true}, Case{"/compressed/random.bin", false},
                         Case{"/compressed/mixed.bin", true}}) {
        SCOPED_TRACE(c.path);
        const Expected& e = want(c.path);
        auto attrs = vol().attributes(e.record);
        ASSERT_TRUE(attrs);
        const Attribute* data = nullptr;
        for (const auto& a : *attrs)
            if (a.type == kAttrData && a.name.empty()) data = &a;
        ASSERT_NE(data, nullptr);
        // Bit 0x1 of the attribute flags is NTFS's compressed flag, so the file really goes
        // through decompression.
        EXPECT_EQ(data->flags & 0x1, 0x1);
        // The power of two of the unit's clusters: 2^4 = 16 clusters, which at 4096 bytes each
        // makes the 64 KiB units read below.
        EXPECT_EQ(data->compression_unit, 4);
        std::uint64_t stored = 0;
        // A run without an LCN is a hole and takes no space on the disk. A 16-cluster unit packed
        // into 5 clusters adds 5 here, and its other 11 are a hole.
        for (const auto& r : data->runs) stored += r.lcn ? r.clusters : 0;
        EXPECT_EQ(stored, e.number("clusters"));
        // Rounds up to whole clusters: 10000 bytes give (10000 + 4095) / 4096 = 3. Without
        // compression or holes, this is what the data would take.
        const std::uint64_t clusters = (data->data_size + 4095) / 4096;
        // Random bytes do not shrink, so random.bin is expected to save nothing, which covers the
        // path where a unit of a compressed file is stored as it is.
        EXPECT_EQ(stored < clusters, c.stored_smaller);
        // 64 KiB units: pieces that start and end inside them, and one unit at a time.
        expectPiecewise(c.path, {777, 4095 * 3, 65536, 65536 + 4096 + 7});
    }
}

// ---- the 4 GiB sparse file ---------------------------------------------------------------------

class OddSparse : public OddRead<OddSparse> {
public:
    static std::vector<std::string> scenarios() { return {"sparse"}; }
};

// The whole 4 GiB: ours and ntfscat's streamed side by side, each through one SHA-256 per
// window; ranges also by one read at their offset.
TEST_F(OddSparse, EveryContentReadsAsTheManifestAndNtfscatSay) {
    std::vector<std::pair<std::string, Window>> parts;
    for (const auto& p : pathsUnder("/sparse/big.bin")) {
        const Expected& e = want(p);
        parts.emplace_back(p, e.kind == "range" ? Window{e.number("offset"), e.number("length")} : Window{});
    }
    // Makes sure that ranges came along with the whole file. A manifest without them would leave
    // the reads at an offset untested.
    ASSERT_GE(parts.size(), 4u);
    std::vector<Window> windows;
    for (const auto& p : parts) windows.push_back(p.second);
    // Written by the thread and not read until after the join.
    std::vector<Digest> theirs;
    // Captures by reference, so theirs and windows must outlive the thread, and windows must not
    // change while it runs.
    std::thread cat([&] { theirs = gen::ntfscatDigests({img().path, "/sparse/big.bin"}, windows); });
    const Expected& big = want("/sparse/big.bin");
    auto s = open(lookup("/sparse/big.bin"));
    std::vector<Digest> ours;
    std::string error;
    // The null check for s is put off until after the join, so the stream is tested here before it
    // is used.
    if (s) ours = ourDigests(*s, windows, &error);
    // Must come before the first fatal assertion after the thread starts: an ASSERT that returned
    // earlier would destroy a thread still joinable, and std::terminate would end the whole test
    // program.
    cat.join();
    ASSERT_NE(s, nullptr);
    // 4294967296 bytes, one more than 32 bits can hold, so a size or offset cut to 32 bits would
    // show. The ull suffix keeps the shift itself from overflowing an int.
    EXPECT_EQ(s->size(), 4ull << 30);
    EXPECT_EQ(*big.size, 4ull << 30);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        SCOPED_TRACE(parts[i].first);
        const Expected& e = want(parts[i].first);
        EXPECT_EQ(ours[i].status, 0) << error;
        EXPECT_EQ(ours[i].size, *e.size);
        EXPECT_EQ(ours[i].sha256, e.sha256);
        EXPECT_EQ(theirs[i].status, 0);
        EXPECT_EQ(theirs[i].sha256, ours[i].sha256);
    }
    // holes.bin and its ranges (small: the usual path).
    expectContents("/sparse/holes.bin", {"/sparse/holes.bin", "/sparse/holes.bin@0", "/sparse/holes.bin@700000",
                                         "/sparse/holes.bin@703000"});
    for (const auto& [path, w] : parts) {
        // The whole-file window has no length and is left out: readRange would put 4 GiB in
        // memory.
        if (!w.length) continue;
        SCOPED_TRACE(path);
        auto direct = readRange(*s, w.offset, static_cast<std::size_t>(*w.length));
        ASSERT_TRUE(direct) << direct.error().text();
        EXPECT_EQ(sha256(*direct), want(path).sha256);
    }
}

// Sparse runs come with a compression unit but no compressed flag: they are plain data with
// holes, never decoded.
TEST_F(OddSparse, HolesReadAsZerosAndDataAsWritten) {
    for (const char* p : {"/sparse/big.bin", "/sparse/holes.bin"}) {
        SCOPED_TRACE(p);
        const Expected& e = want(p);
        auto attrs = vol().attributes(e.record);
        ASSERT_TRUE(attrs);
        const Attribute* data = nullptr;
        for (const auto& a : *attrs)
            if (a.type == kAttrData && a.name.empty()) data = &a;
        ASSERT_NE(data, nullptr);
        // Compared as a whole value: the sparse bit alone, so neither the compressed bit nor
        // another one may be set.
        EXPECT_EQ(data->flags, 0x8000);
        std::uint64_t holes = 0, stored = 0;
        // Counts runs, not clusters, as the manifest's "holes" is compared with the number of
        // separate holes.
        for (const auto& r : data->runs) (r.lcn ? stored : holes) += 1;
        EXPECT_EQ(holes, e.number("holes"));
        auto s = open(e.record);
        ASSERT_NE(s, nullptr);
        // Each run's first and last bytes read as ntfscat reads them, holes as zeros.
        const std::uint64_t cluster = vol().info().cluster_size;
        for (const auto& r : data->runs) {
            const std::uint64_t from = r.vcn * cluster;
            // The last cluster may reach past the end of the data, so the run's end is cut to the
            // stream's size.
            const std::uint64_t to = std::min((r.vcn + r.clusters) * cluster, s->size());
            // A run of 3 clusters at VCN 10, with 4096-byte clusters, covers 40960 to 53248; the
            // two reads are at 40960 and at 49152.
            for (const std::uint64_t at : {from, to - 4096}) {
                auto got = readRange(*s, at, 4096);
                ASSERT_TRUE(got) << got.error().text();
                if (!r.lcn) {
                    EXPECT_TRUE(std::all_of(got->begin(), got->end(), [](std::uint8_t b) { return b == 0; }))
                        << "hole at " << at;
                } else {
                    // Shows just that a stored run is not given out as zeros, and needs the image
                    // to have a non-zero byte in both blocks. The exact bytes are compared through
                    // digests and by expectPiecewise.
                    EXPECT_FALSE(std::all_of(got->begin(), got->end(), [](std::uint8_t b) { return b == 0; }))
                        << "data at " << at;
                }
            }
        }
    }
    expectPiecewise("/sparse/holes.bin", {4096 * 3 + 5, 1 << 20});
}

// ---- named streams ------------------------------------------------------------------------------

class OddStreams : public OddRead<OddStreams> {
public:
    static std::vector<std::string> scenarios() { return {"streams"}; }
};

TEST_F(OddStreams, EveryContentReadsAsTheManifestAndNtfscatSay) {
    expectContents("/streams/", {"/streams/file.txt", "/streams/file.txt:Zone.Identifier", "/streams/file.txt:big",
                                 "/streams/file.txt:empty", "/streams/folder:meta"});
}

TEST_F(OddStreams, EachStreamIsItsOwnDataAttribute) {
    struct Case {
        const char* path;
        // Whether the data sits in the MFT record itself; false means that it is reached through
        // runs, so the table takes in both ways of reading.
        bool resident;
    };
    for (const Case c : {Case{"/streams/file.txt", true}, Case{"/streams/file.txt:Zone.Identifier", true},
                         Case{"/streams/file.txt:big", false}, Case{"/streams/file.txt:empty", true},
                         Case{"/streams/folder:meta", true}}) {
        SCOPED_TRACE(c.path);
        const Expected& e = want(c.path);
        // Checks the table against the manifest first, so a failure further down points at our
        // reader and not at the generated image.
        EXPECT_EQ(e.fact("resident"), c.resident ? "1" : "0");
        const auto [file, stream] = splitStream(c.path);
        auto attrs = vol().attributes(e.record);
        ASSERT_TRUE(attrs);
        const Attribute* data = nullptr;
        for (const auto& a : *attrs)
            if (a.type == kAttrData && a.name == stream) data = &a;
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->resident, c.resident);
        auto s = open(e.record, stream);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->size(), *e.size);
        // For the empty stream the end is offset 0, so its very first read must already give zero
        // bytes without an error.
        std::vector<std::uint8_t> one(1);
        auto end = s->read_at(s->size(), one);
        ASSERT_TRUE(end) << end.error().text();
        EXPECT_EQ(*end, 0u);
    }
    expectPiecewise("/streams/file.txt:big", {4097, 100000});
    // A directory's unnamed data and a stream not there are no stream.
    const std::uint64_t file = want("/streams/file.txt").record;
    EXPECT_FALSE(vol().lookup("/streams/file.txt:nope"));
    // The same refusal by record, which skips the path parsing of the lookup above.
    EXPECT_FALSE(vol().openStream(file, kAttrData, u"nope"));
    EXPECT_FALSE(vol().openStream(want("/streams/folder").record, kAttrData, u""));
    // Stream names compare as file names do: another case opens the same stream.
    auto folded = vol().openStream(file, kAttrData, u"BIG");
    // "BIG" must open what is stored as "big"; the digest below proves that it is that stream and
    // not another of the file's.
    ASSERT_TRUE(folded) << folded.error().text();
    EXPECT_EQ(sha256(ourBytes(**folded)), want("/streams/file.txt:big").sha256);
    // Both the file name and the stream name differ in case here, so the two comparisons are
    // tested in one path.
    EXPECT_EQ(lookup("/streams/FILE.TXT:Zone.IDENTIFIER"), file);
}

// ---- hard links ---------------------------------------------------------------------------------

class OddHardLinks : public OddRead<OddHardLinks> {
public:
    static std::vector<std::string> scenarios() { return {"hardlinks"}; }
};

TEST_F(OddHardLinks, EveryContentReadsAsTheManifestAndNtfscatSay) {
    expectContents("/hardlinks/", {"/hardlinks/one/data.txt", "/hardlinks/two/same.txt", "/hardlinks/three/again.txt"});
}

TEST_F(OddHardLinks, ThreeNamesFindOneRecordWithThreeParents) {
    struct Case {
        const char* path;
        const char* dir;
        const char16_t* name;
    };
    const Case cases[] = {{"/hardlinks/one/data.txt", "/hardlinks/one", u"data.txt"},
                          {"/hardlinks/two/same.txt", "/hardlinks/two", u"same.txt"},
                          {"/hardlinks/three/again.txt", "/hardlinks/three", u"again.txt"}};
    const std::uint64_t record = want("/hardlinks/one/data.txt").record;
    // Keyed by the parent's record number, which works because the three links lie in three
    // different directories. Two links in one directory would overwrite each other.
    std::map<std::uint64_t, std::u16string> wantNames;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        wantNames[want(c.dir).record] = c.name;
        EXPECT_EQ(lookup(c.path), record);
        auto found = fs::ntfsLookupPath(vol(), c.path);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(found->ref.record(), record);
        EXPECT_EQ(found->dir.record(), want(c.dir).record);
        EXPECT_EQ(found->name, c.name);
    }
    auto names = vol().fileNames(record);
    ASSERT_TRUE(names) << names.error().text();
    std::map<std::uint64_t, std::u16string> got;
    for (const auto& fn : *names) {
        got[fn.parent.record()] = fn.name;
        auto dir = vol().record(fn.parent.record());
        ASSERT_TRUE(dir);
        // A parent reference carries the directory's sequence at the time of writing. It must
        // equal the one the directory has now, or the name would point to an earlier use of that
        // record.
        EXPECT_EQ(fn.parent.sequence(), dir->sequence);
    }
    // The map would hide a second name with the same parent, so the list's own length is checked
    // too.
    EXPECT_EQ(names->size(), 3u);
    EXPECT_EQ(got, wantNames);

    // The raw item of that record passes the check at each of its names, and at no other.
    auto rec = vol().record(record);
    ASSERT_TRUE(rec);
    for (const Case& c : cases) {
        fs::RawItem item(volPtr(), *rec, open(record), "raw_ntfs");
        // The check takes the drive letter followed by the path on the volume, as in
        // "C/hardlinks/one/data.txt".
        EXPECT_TRUE(fs::checkRawItem(std::string("C") + c.path, item)) << c.path;
    }
    fs::RawItem item(volPtr(), *rec, open(record), "raw_ntfs");
    // This path exists but names a directory with another record, so the refusal comes from
    // comparing records and not from a missing name.
    EXPECT_FALSE(fs::checkRawItem("C/hardlinks/one", item));
}

// ---- names that differ in case ------------------------------------------------------------------

class OddCase : public OddRead<OddCase> {
public:
    static std::vector<std::string> scenarios() { return {"case"}; }
};

TEST_F(OddCase, EveryContentReadsAsTheManifestAndNtfscatSay) {
    expectContents("/case/", {"/case/Foo.txt", "/case/foo.txt", "/case/upper/FOO.TXT", "/case/upper/foo.txt",
                              "/case/accents/Ωmega-Été.txt", "/case/accents/ωMEGA-éTÉ.TXT", "/case/LongFileName.txt",
                              "/case/LONGFI~1.TXT", "/case/longfilename.TXT"});
}

// Every spelling NTFS accepts finds the same record through our lookup and through the
// checked lookup; the name returned by the latter is the one stored.
TEST_F(OddCase, SpellingsFindTheRecordAsNtfsDoes) {
    struct Case {
        const char* path;
        const char* target;       // the manifest entry of the file found
        const char16_t* stored;   // the name the directory entry holds
    };
    // Where two files differ only in case, the exact spelling decides, as for Foo.txt and foo.txt.
    // Where there is one candidate another spelling finds it, and directories on the way fold too,
    // as in "/CASE/UPPER/Foo.Txt".
    for (const Case c : {Case{"/case/Foo.txt", "/case/Foo.txt", u"Foo.txt"},
                         Case{"/case/foo.txt", "/case/foo.txt", u"foo.txt"},
                         Case{"/case/upper/FOO.TXT", "/case/upper/FOO.TXT", u"FOO.TXT"},
                         Case{"/case/upper/foo.txt", "/case/upper/FOO.TXT", u"FOO.TXT"},
                         Case{"/CASE/UPPER/Foo.Txt", "/case/upper/FOO.TXT", u"FOO.TXT"},
                         Case{"/case/accents/Ωmega-Été.txt", "/case/accents/Ωmega-Été.txt", u"Ωmega-Été.txt"},
                         Case{"/case/accents/ωMEGA-éTÉ.TXT", "/case/accents/Ωmega-Été.txt", u"Ωmega-Été.txt"},
                         Case{"/case/LongFileName.txt", "/case/LongFileName.txt", u"LongFileName.txt"},
                         Case{"/case/longfilename.TXT", "/case/LongFileName.txt", u"LongFileName.txt"},
                         Case{"/case/LONGFI~1.TXT", "/case/LongFileName.txt", u"LONGFI~1.TXT"},
                         Case{"/case/longfi~1.txt", "/case/LongFileName.txt", u"LONGFI~1.TXT"}}) {
        SCOPED_TRACE(c.path);
        const std::uint64_t record = want(c.target).record;
        EXPECT_EQ(lookup(c.path), record);
        auto found = fs::ntfsLookupPath(vol(), c.path);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(found->ref.record(), record);
        // Tells which directory entry matched: the short name LONGFI~1.TXT leads to the same
        // record as LongFileName.txt, but its own entry is the one returned.
        EXPECT_EQ(found->name, c.stored);
        auto rec = vol().record(record);
        ASSERT_TRUE(rec);
        fs::RawItem item(volPtr(), *rec, open(record), "raw_ntfs");
        EXPECT_TRUE(fs::checkRawItem(std::string("C") + c.path, item));
    }
    // If both names led to one record, the first two cases above would prove nothing about telling
    // them apart.
    EXPECT_NE(want("/case/Foo.txt").record, want("/case/foo.txt").record);
}

// Two files whose names differ only in case: a third spelling is neither.
TEST_F(OddCase, ASpellingOfTwoFilesIsNeither) {
    for (const char* p : {"/case/FOO.TXT", "/case/fOO.txt"}) {
        SCOPED_TRACE(p);
        auto r = vol().lookup(p);
        EXPECT_FALSE(r) << "found record " << (r ? *r : 0);
        auto found = fs::ntfsLookupPath(vol(), p);
        ASSERT_FALSE(found);
        // The text is checked because a plain "not found" would also fail the lookup; the refusal
        // must come from the ambiguity.
        EXPECT_NE(found.error().text().find("2 files in its directory have this name"), std::string::npos)
            << found.error().text();
        // Not even the item of one of them passes.
        auto rec = vol().record(want("/case/Foo.txt").record);
        ASSERT_TRUE(rec);
        fs::RawItem item(volPtr(), *rec, open(rec->number), "raw_ntfs");
        EXPECT_FALSE(fs::checkRawItem(std::string("C") + p, item));
    }
    // And each item passes only at its own name.
    auto upper = vol().record(want("/case/Foo.txt").record);
    ASSERT_TRUE(upper);
    fs::RawItem item(volPtr(), *upper, open(upper->number), "raw_ntfs");
    // One item is used for both checks, so the path alone makes the difference between passing and
    // refusal.
    EXPECT_TRUE(fs::checkRawItem("C/case/Foo.txt", item));
    auto refused = fs::checkRawItem("C/case/foo.txt", item);
    ASSERT_FALSE(refused);
    // The refusal names the record that the path really leads to, here that of foo.txt, and not
    // the record of the item.
    EXPECT_NE(refused.error().text().find("NTFS has the MFT record " + std::to_string(want("/case/foo.txt").record)),
              std::string::npos)
        << refused.error().text();
}

// ---- junctions and symbolic links ---------------------------------------------------------------

class OddJunction : public OddRead<OddJunction> {
public:
    static std::vector<std::string> scenarios() { return {"junction"}; }
};

TEST_F(OddJunction, EveryContentReadsAsTheManifestAndNtfscatSay) {
    // The two links are compared by their own record's data, at the record the manifest gives the
    // link; nothing is read through to a target.
    expectContents("/junction/", {"/junction/target/inside.txt", "/junction/symlink.txt", "/junction/relative.txt"});
}

TEST_F(OddJunction, ReparseDataReadsAsTheManifestAndNtfscatSay) {
    struct Case {
        const char* path;
        std::uint32_t tag;
    };
    // 0xA0000003 is the Windows tag of a mount point, which a junction carries, and 0xA000000C
    // that of a symbolic link, used for file and directory links alike.
    for (const Case c : {Case{"/junction/link", 0xA0000003u}, Case{"/junction/symlink.txt", 0xA000000Cu},
                         Case{"/junction/relative.txt", 0xA000000Cu}, Case{"/junction/dirlink", 0xA000000Cu}}) {
        SCOPED_TRACE(c.path);
        const Expected& e = want(c.path);
        const std::uint64_t record = lookup(c.path);
        EXPECT_EQ(record, e.record);
        EXPECT_EQ(fs::rawReparseTag(vol(), record), c.tag);
        // The tag is held against the manifest as well as the table, so a wrongly generated link
        // is told apart from a wrongly read one.
        EXPECT_EQ(e.number("reparse_tag"), c.tag);
        auto s = open(record, u"", kAttrReparsePoint);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->size(), e.number("reparse_size"));
        const auto ours = ourBytes(*s);
        EXPECT_EQ(sha256(ours), e.fact("reparse_sha256"));
        // 0xc0 is the attribute type of reparse data, so ntfscat gives the attribute opened above
        // and not the file's unnamed data.
        EXPECT_TRUE(ours == ntfscatBytes({"-a", "0xc0", img().path, c.path}));
    }
    // The junction's target is an ordinary directory: without reparse data the tag is 0, not an
    // error.
    EXPECT_EQ(fs::rawReparseTag(vol(), want("/junction/target").record), 0u);
}

// A link on the way is refused by name; the link itself is found.
TEST_F(OddJunction, TheCheckedLookupRefusesALinkOnTheWay) {
    struct Case {
        const char* path;
        const char* component;
    };
    // The component is expected as the caller spelled it, hence "LINK" in the second case. In the
    // last one "nothing" does not exist, yet the link is reported, because the walk stops there
    // first.
    for (const Case c : {Case{"/junction/link/inside.txt", "link"}, Case{"/junction/LINK/inside.txt", "LINK"},
                         Case{"/junction/dirlink/inside.txt", "dirlink"},
                         Case{"/junction/link/nothing/deeper.txt", "link"}}) {
        SCOPED_TRACE(c.path);
        auto found = fs::ntfsLookupPath(vol(), c.path);
        ASSERT_FALSE(found);
        // Both the kind of error and its text are checked, since callers can test the kind while
        // the text tells which component was the link.
        EXPECT_TRUE(found.error().is(fs::errRawLinkOnTheWay())) << found.error().text();
        EXPECT_NE(found.error().text().find(std::string("\"") + c.component + "\": " +
                                            fs::errRawLinkOnTheWay().text()),
                  std::string::npos)
            << found.error().text();
        // The raw lookup does not go to the target either: the junction's own index is empty.
        EXPECT_FALSE(vol().lookup(c.path));
    }
    // Being a link matters only for a component with something after it; as the last one it is
    // found, with the link's own record.
    for (const char* p : {"/junction/link", "/junction/dirlink", "/junction/symlink.txt", "/junction/target/inside.txt"}) {
        auto found = fs::ntfsLookupPath(vol(), p);
        ASSERT_TRUE(found) << p << ": " << found.error().text();
        EXPECT_EQ(found->ref.record(), want(p).record) << p;
    }
    // The file inside the target passes the check only at its own path.
    const std::uint64_t inside = want("/junction/target/inside.txt").record;
    auto rec = vol().record(inside);
    ASSERT_TRUE(rec);
    fs::RawItem item(volPtr(), *rec, open(inside), "raw_ntfs");
    EXPECT_TRUE(fs::checkRawItem("C/junction/target/inside.txt", item));
    // The item does hold the file that the junction leads to, but the check refuses to pass
    // through the link, so even the right bytes are turned down under this path.
    auto refused = fs::checkRawItem("C/junction/link/inside.txt", item);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(fs::errRawLinkOnTheWay())) << refused.error().text();
}

// ---- reused records -----------------------------------------------------------------------------

class OddStale : public OddRead<OddStale> {
public:
    static std::vector<std::string> scenarios() { return {"stale"}; }
};

TEST_F(OddStale, EveryContentReadsAsTheManifestAndNtfscatSay) {
    expectContents("/stale/", {"/stale/b.txt"});
}

// a.txt's entry names the record b.txt now holds (an older sequence); gone.txt's a free one.
TEST_F(OddStale, AnEntryNamingAnOlderUseOfItsRecordIsNoFile) {
    const Expected& a = want("/stale/a.txt");
    const Expected& b = want("/stale/b.txt");
    const Expected& gone = want("/stale/gone.txt");
    // The case rests on this: one record number, two uses of it, told apart by the sequence alone.
    // If the image did not have that, the refusals below would prove nothing.
    ASSERT_EQ(a.record, b.record);
    ASSERT_NE(a.sequence, b.sequence);
    auto rec = vol().record(a.record);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->sequence, b.sequence);
    EXPECT_EQ(rec->sequence, a.number("current_seq"));
    auto freed = vol().record(gone.record);
    // A freed record can still be read; only its in-use flag says that there is no file in it.
    ASSERT_TRUE(freed);
    EXPECT_FALSE(freed->in_use());

    // The index still holds all three names, with the references as written.
    auto entries = vol().indexEntries(want("/stale").record);
    ASSERT_TRUE(entries) << entries.error().text();
    std::map<std::u16string, FileRef> refs;
    for (const auto& e : *entries) refs[e.file_name.name] = e.ref;
    // Exactly the three names, so the stale entries really are in the index and the failed lookups
    // below come from rejecting them.
    ASSERT_EQ(refs.size(), 3u);
    // An NTFS file reference packs the record number in the low 48 bits and the sequence in the
    // high 16, so one comparison covers both.
    EXPECT_EQ(refs[u"a.txt"].value, FileRef::of(a.record, a.sequence).value);
    EXPECT_EQ(refs[u"b.txt"].value, FileRef::of(b.record, b.sequence).value);
    EXPECT_EQ(refs[u"gone.txt"].value, FileRef::of(gone.record, gone.sequence).value);

    for (const char* p : {"/stale/a.txt", "/stale/A.TXT", "/stale/gone.txt"}) {
        SCOPED_TRACE(p);
        auto r = vol().lookup(p);
        EXPECT_FALSE(r) << "found record " << (r ? *r : 0);
        auto found = fs::ntfsLookupPath(vol(), p);
        ASSERT_FALSE(found);
        // A stale entry must be reported just like a missing name, so the ordinary not-found text
        // is expected.
        EXPECT_NE(found.error().text().find("no file in its directory has this name as NTFS compares names"),
                  std::string::npos)
            << found.error().text();
    }
    EXPECT_EQ(lookup("/stale/b.txt"), b.record);
    EXPECT_EQ(lookup("/stale/B.TXT"), b.record);

    // The item read from the record passes as b.txt, and is refused as a.txt.
    fs::RawItem item(volPtr(), *rec, open(a.record), "raw_ntfs");
    EXPECT_TRUE(fs::checkRawItem("C/stale/b.txt", item));
    for (const char* p : {"C/stale/a.txt", "C/stale/gone.txt"}) {
        auto refused = fs::checkRawItem(p, item);
        ASSERT_FALSE(refused) << p;
        EXPECT_NE(refused.error().text().find("no file in its directory has this name"), std::string::npos)
            << refused.error().text();
    }
    // An item read while the record held a.txt (its older sequence), or read as another
    // record, is not b.txt either.
    struct Altered {
        const char* what;
        std::uint16_t sequence;
        std::uint32_t header_number;
    };
    for (const Altered c : {Altered{"an older use", a.sequence, static_cast<std::uint32_t>(b.record)},
                            Altered{"another record", b.sequence, static_cast<std::uint32_t>(gone.record)}}) {
        // A copy, so that rec stays as read. Each case makes one field differ from b.txt's, the
        // sequence or the header's record number, while the stream stays the same; both fields
        // must therefore take part in the check.
        Record old = *rec;
        old.sequence = c.sequence;
        old.header_number = c.header_number;
        fs::RawItem stale(volPtr(), old, open(a.record), "raw_ntfs");
        auto refused = fs::checkRawItem("C/stale/b.txt", stale);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_NE(refused.error().text().find("but NTFS has the MFT record " + std::to_string(b.record)),
                  std::string::npos)
            << refused.error().text();
    }
    // And by the Windows path, through the raw files' own lookup and check.
    fs::RawFiles files([&](const std::string&) -> Result<std::shared_ptr<Volume>> { return volPtr(); });
    EXPECT_FALSE(files.open("C:\\stale\\a.txt", false));
    EXPECT_FALSE(files.open("C:\\stale\\gone.txt", false));
    auto opened = files.open("C:\\stale\\b.txt", false);
    ASSERT_TRUE(opened) << opened.error().text();
    // Record and size together show that the path led to the record's present file and to its
    // data.
    EXPECT_EQ((*opened)->record().number, b.record);
    EXPECT_EQ((*opened)->size(), *b.size);
}

}  // namespace
}  // namespace qn::ntfs
