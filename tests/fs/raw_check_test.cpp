// The raw read's check over an in-memory volume: the lookup as NTFS compares names, links on
// the way, stale and unreadable entries, and the record the reader returned.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fs/raw.h"

namespace qn::fs {
namespace {

using ntfs::FileRef;

// A volume made of records, names and directory entries, as the check reads them.
class MemVolume final : public ntfs::Volume {
public:
    // What one record answers to the volume calls. The names are those the record itself carries
    // and the index is what it lists as a directory; they are apart so that a test can make an
    // entry and its record disagree.
    struct Rec {
        ntfs::Record rec;
        std::vector<ntfs::FileName> names;
        std::vector<ntfs::IndexEntry> index;
        // When set, attributes() gives a reparse point with this tag. The flags below are what
        // standardFlags() returns, so a record can look like a link by either sign alone.
        std::optional<std::uint32_t> tag;
        std::uint32_t flags = 0;
        std::string data;
        // Fails record() alone; the other calls still answer for this number.
        bool unreadable = false;
    };
    // References into a std::map stay good when others are inserted. add() needs that: it holds r
    // while recs[p.dir] or entry() may make another record.
    std::map<std::uint64_t, Rec> recs;
    ntfs::VolumeInfo vi;

    // Sets up what a lookup needs before any row adds files: the root directory as record 5 and
    // the case table as record 10.
    MemVolume() {
        add(5, 5, {});  // the root
        // One two-byte unit for each of the 65536 UTF-16 values: 131072 bytes. A shorter table
        // counts as unreadable, which two rows below use.
        std::string table(131072, '\0');
        for (int c = 0; c < 65536; ++c) {
            // Folds a to z and leaves the rest as it is. For 'f' (0x66), bytes 204 and 205 become
            // 0x46 and 0, the unit for 'F'.
            int u = (c >= 'a' && c <= 'z') ? c - 32 : c;
            table[2 * c] = static_cast<char>(u & 0xFF);
            table[2 * c + 1] = static_cast<char>(u >> 8);
        }
        add(10, 10, {5, u"$UpCase"}).data = table;
    }
    struct Parent {
        std::uint64_t dir = 0;
        std::u16string name;
    };
    // Makes record n and, when it has a name, ties it to its parent from both sides: a name in the
    // record and an entry in the directory. Add the parent first, since its sequence is read here;
    // a parent that is not there yet would be made empty. The reference returned lets the caller
    // set the tag, flags or data afterwards.
    Rec& add(std::uint64_t n, std::uint16_t seq, Parent p, bool with_entry = true) {
        Rec& r = recs[n];
        r.rec.number = n;
        r.rec.magic_ok = true;
        // Bit 0 says that the record is in use. Folders get the same value, without the directory
        // bit.
        r.rec.flags = 1;
        r.rec.sequence = seq;
        // In a header that holds its own record number, that number takes the four bytes before
        // offset 48, so this value and header_number go together.
        r.rec.usa_offset = 48;
        r.rec.header_number = static_cast<std::uint32_t>(n);
        if (!p.name.empty()) {
            FileRef parent = FileRef::of(p.dir, recs[p.dir].rec.sequence);
            r.names.push_back({parent, 1, p.name});
            if (with_entry) entry(p.dir, FileRef::of(n, seq), parent, p.name);
        }
        return r;
    }
    // Adds an entry with no check against the record it points to, so a test can give an old
    // sequence or a name the record does not have. The raw bytes are a 16-byte header and a
    // 66-byte key before the name: "SAM" takes 82 + 6 = 88 bytes, 72 of them key.
    void entry(std::uint64_t dir, FileRef ref, FileRef parent, const std::u16string& name) {
        ntfs::IndexEntry e;
        e.bytes.assign(82 + 2 * name.size(), 0);
        auto put = [&](std::size_t at, std::uint64_t v, int n) {
            for (int i = 0; i < n; ++i) e.bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        };
        put(0, ref.value, 8);
        put(8, e.bytes.size(), 2);
        put(10, 66 + 2 * name.size(), 2);
        put(16, parent.value, 8);
        e.bytes[80] = static_cast<std::uint8_t>(name.size());
        e.bytes[81] = 1;
        for (std::size_t i = 0; i < name.size(); ++i) put(82 + 2 * i, name[i], 2);
        // The reference is kept twice, decoded here and raw in bytes 0 to 7; both must say the
        // same.
        e.ref = ref;
        recs[dir].index.push_back(std::move(e));
    }

    const ntfs::VolumeInfo& info() const override { return vi; }
    Result<ntfs::Record> record(std::uint64_t n) override {
        auto it = recs.find(n);
        if (it == recs.end()) return fail("record out of range");
        // This text comes back in brackets inside the refusal that the unreadable row expects.
        if (it->second.unreadable) return fail("fixup mismatch");
        return it->second.rec;
    }
    Result<std::vector<ntfs::Attribute>> attributes(std::uint64_t n) override {
        std::vector<ntfs::Attribute> out;
        auto& r = recs.at(n);
        if (r.tag) {
            ntfs::Attribute a;
            a.type = ntfs::kAttrReparsePoint;
            // Four bytes, low byte first, and nothing after them: 0xA0000003 gives 03 00 00 A0.
            // The tag is there to be read, the link's target is not.
            for (int i = 0; i < 4; ++i) a.value.push_back(static_cast<std::uint8_t>(*r.tag >> (8 * i)));
            out.push_back(a);
        }
        return out;
    }
    Result<std::vector<ntfs::FileName>> fileNames(std::uint64_t n) override { return recs.at(n).names; }
    Result<std::uint32_t> standardFlags(std::uint64_t n) override { return recs.at(n).flags; }
    // Gives the record's data whatever type and name are asked for. The stream holds a copy, so
    // changes to the record after the open do not reach it.
    Result<std::unique_ptr<ntfs::Stream>> openStream(std::uint64_t n, std::uint32_t, const std::u16string&) override {
        struct S : ntfs::Stream {
            std::string d;
            std::uint64_t size() const override { return d.size(); }
            Result<std::size_t> read_at(std::uint64_t off, std::span<std::uint8_t> buf) override {
                // Must come before the subtraction below, which would wrap round for an offset
                // past the end.
                if (off >= d.size()) return std::size_t{0};
                std::size_t k = std::min<std::size_t>(buf.size(), d.size() - off);
                std::memcpy(buf.data(), d.data() + off, k);
                return k;
            }
        };
        auto s = std::make_unique<S>();
        s->d = recs.at(n).data;
        return std::unique_ptr<ntfs::Stream>(std::move(s));
    }
    Result<std::vector<ntfs::IndexEntry>> indexEntries(std::uint64_t n) override { return recs.at(n).index; }
    // Refuses, so no row can pass by leaning on the volume's own path search.
    Result<std::uint64_t> lookup(const std::string&) override { return fail("not used"); }
};

const char* kSuffix = " (the raw NTFS reader looks names up as NTFS does, issue #207)";

// Runs each row on a volume of its own and compares either the record found or the whole refusal
// text.
TEST(RawLookup, FindsTheFileNtfsHasAtTheName) {
    struct Row {
        const char* name;
        std::function<void(MemVolume&)> stage;
        const char* path;
        std::uint64_t record;  // 0: refused
        std::string error;
    };
    std::vector<Row> rows = {
        {"exact", [](MemVolume& v) { v.add(30, 1, {5, u"Windows"}); v.add(31, 1, {30, u"SAM"}); }, "/Windows/SAM", 31,
         ""},
        {"another case, through $UpCase",
         [](MemVolume& v) { v.add(30, 1, {5, u"Windows"}); v.add(31, 1, {30, u"FOO.TXT"}); }, "/windows/foo.txt", 31,
         ""},
        {"two case variants, one exact",
         [](MemVolume& v) { v.add(31, 1, {5, u"Foo.txt"}); v.add(32, 1, {5, u"foo.txt"}); }, "/foo.txt", 32, ""},
        {"two case variants, none exact",
         [](MemVolume& v) { v.add(31, 1, {5, u"Foo.txt"}); v.add(32, 1, {5, u"foo.txt"}); }, "/FOO.txt", 0,
         std::string("/FOO.txt: \"FOO.txt\": 2 files in its directory have this name as NTFS compares names (the "
                     "volume's $UpCase table) and none has exactly this name: none is read") +
             kSuffix},
        {"junction on the way",
         [](MemVolume& v) {
             v.add(30, 1, {5, u"Users"});
             // f.txt really is below the junction, so the refusal cannot come from a missing file.
             v.add(31, 1, {30, u"Docs"}).tag = 0xA0000003;
             v.add(32, 1, {31, u"f.txt"});
         },
         "/Users/Docs/f.txt", 0,
         std::string("/Users/Docs/f.txt: \"Docs\": a symbolic link or junction on the way: not read from the raw "
                     "volume (the OS goes to its target)") +
             kSuffix},
        {"a reparse point without its data counts as a link",
         [](MemVolume& v) {
             // 0x400 is FILE_ATTRIBUTE_REPARSE_POINT. No tag is set, so attributes() comes back
             // empty and the flag alone has to stop the walk.
             v.add(31, 1, {5, u"Odd"}).flags = 0x400;
             v.add(32, 1, {31, u"f.txt"});
         },
         "/Odd/f.txt", 0,
         std::string("/Odd/f.txt: \"Odd\": a symbolic link or junction on the way: not read from the raw volume (the "
                     "OS goes to its target)") +
             kSuffix},
        {"stale entry of a reused record",
         [](MemVolume& v) {
             // Record 31 is at sequence 4 while the entry for old.txt still says 3: it speaks of
             // an earlier file in the same record.
             v.add(31, 4, {5, u"new.txt"});
             v.entry(5, FileRef::of(31, 3), FileRef::of(5, 5), u"old.txt");
         },
         "/old.txt", 0,
         std::string("/old.txt: \"old.txt\": no file in its directory has this name as NTFS compares names (the "
                     "volume's $UpCase table)") +
             kSuffix},
        {"an entry whose record does not carry its name",
         [](MemVolume& v) {
             v.add(31, 1, {5, u"real.txt"});
             // Here the sequence matches, so what rules the entry out is that record 31 carries
             // just real.txt.
             v.entry(5, FileRef::of(31, 1), FileRef::of(5, 5), u"alias.txt");
         },
         "/alias.txt", 0,
         std::string("/alias.txt: \"alias.txt\": no file in its directory has this name as NTFS compares names (the "
                     "volume's $UpCase table)") +
             kSuffix},
        {"unreadable record",
         [](MemVolume& v) { v.add(31, 1, {5, u"f.txt"}).unreadable = true; }, "/f.txt", 0,
         std::string("/f.txt: \"f.txt\": the MFT record 31 of an entry with this name did not read (fixup mismatch): "
                     "which file NTFS has at this name is not known, none is read") +
             kSuffix},
        {"no $UpCase: exact names only",
         [](MemVolume& v) {
             // Ten bytes are far short of a full table, so names cannot be folded and foo.txt must
             // not match FOO.TXT.
             v.recs[10].data.resize(10);
             v.add(31, 1, {5, u"FOO.TXT"});
         },
         "/foo.txt", 0,
         std::string("/foo.txt: \"foo.txt\": no file in its directory has exactly this name (the volume's $UpCase "
                     "table could not be read: only exact names were compared)") +
             kSuffix},
        {"no $UpCase: an exact name still reads",
         [](MemVolume& v) {
             v.recs[10].data.resize(10);
             v.add(31, 1, {5, u"FOO.TXT"});
         },
         "/FOO.TXT", 31, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        MemVolume v;
        row.stage(v);
        auto found = ntfsLookupPath(v, row.path);
        if (row.record != 0) {
            // A failed ASSERT ends the whole test, so the rows after it do not run; it also keeps
            // the next line from reading a result that is not there.
            ASSERT_TRUE(found) << found.error().text();
            EXPECT_EQ(found->ref.record(), row.record);
        } else {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().text(), row.error);
        }
    }
}

TEST(RawCheck, OnlyTheVeryRecordPasses) {
    MemVolume v;
    v.add(30, 1, {5, u"dir"});
    v.add(31, 2, {30, u"f.txt"});
    v.add(40, 1, {30, u"other.txt"});
    // The volume lives on the stack, so the deleter does nothing. It is declared before the
    // pointer and the items and so outlives them.
    auto vol = std::shared_ptr<MemVolume>(&v, [](MemVolume*) {});
    // Takes the record as it is at the time of the call. Later changes to the volume do not reach
    // an item already made, which the reused case depends on.
    auto item = [&](std::uint64_t n) {
        return RawItem(vol, *v.record(n), *v.openStream(n, 0x80, u""), "raw_ntfs");
    };
    auto good = item(31);
    EXPECT_TRUE(checkRawItem("C/dir/f.txt", good));
    auto wrong = item(40);
    auto bad = checkRawItem("C/dir/f.txt", wrong);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(),
              "C/dir/f.txt: the raw reader read the MFT record 40, but NTFS has the MFT record 31 at this name: not "
              "read (issue #207)");
    // The record no longer tells its own number. The item has to be made after this line to show
    // it, and the refusal then names the older layout as well.
    v.recs[40].rec.header_number.reset();
    auto old = item(40);
    auto old_bad = checkRawItem("C/dir/f.txt", old);
    ASSERT_FALSE(old_bad);
    EXPECT_NE(old_bad.error().text().find("a record of the NTFS 3.0 layout (which does not hold its own number)"),
              std::string::npos);
    // A record reused since (another sequence) is not the file any more.
    auto reused = item(31);
    // The volume moves on to sequence 3, in the record and in its directory entry, while the item
    // still holds 2. Path and record number agree, so the sequence is the one thing that tells
    // them apart.
    v.recs[31].rec.sequence = 3;
    v.recs[30].index.clear();
    v.entry(30, FileRef::of(31, 3), FileRef::of(30, 1), u"f.txt");
    EXPECT_FALSE(checkRawItem("C/dir/f.txt", reused));
    auto missing = checkRawItem("C/dir/none.txt", good);
    ASSERT_FALSE(missing);
    // rfind from position 0 can match at the start alone, so this is a prefix test. A path that is
    // not found reads "was not checked", unlike the mismatch above.
    EXPECT_EQ(missing.error().text().rfind("the raw read of C/dir/none.txt was not checked (", 0), 0u)
        << missing.error().text();
}

TEST(RawCheck, RawSourceOfAJudgedPath) {
    EXPECT_EQ(rawSourceOf("C/a/f.txt", "").value(), "C/a/f.txt");
    // The file's place comes from the second argument and the stream name from the first: the
    // judged path has no stream, so it must be carried over.
    EXPECT_EQ(rawSourceOf("C/link/f.txt:Zone.Identifier", "D:\\Docs\\f.txt").value(), "D/Docs/f.txt:Zone.Identifier");
    auto none = rawSourceOf("C/mnt/f.txt", "\\\\?\\Volume{ab}\\f.txt");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "the place \\\\?\\Volume{ab}\\f.txt has no drive path: not read from the raw volume");
}

TEST(RawCheck, MetafilePaths) {
    // A stream name after the metafile, as in $UsnJrnl:$J, does not spoil the match.
    for (const char* yes : {"C/$MFT", "C/$LogFile", "C/$Extend/$UsnJrnl:$J", "D/$Extend/$RmMetadata", "C/$Boot"}) {
        EXPECT_TRUE(isNTFSMetafilePath(yes)) << yes;
    }
    // Case counts, the name must sit directly below a drive or in $Extend, and a leading $ is not
    // enough: $Recycle.Bin is an ordinary folder.
    for (const char* no : {"C/$mft", "C/Windows/$MFT", "C/$Extend/$Other", "C", "$MFT", "C/$Recycle.Bin"}) {
        EXPECT_FALSE(isNTFSMetafilePath(no)) << no;
    }
}

}  // namespace
}  // namespace qn::fs
