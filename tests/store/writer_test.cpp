// The zip writer over in-memory and failing files: the format fields, reading back
// while writing, the sticky failure and the cut-back to the last complete entry.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "store/test_files.h"
#include "store/zip/writer.h"

namespace qn::zip {
namespace {

using testing::FaultyFile;
using testing::MemFile;
using testing::parse_zip;
using testing::ZipInfo;

// The multiplier is odd, so different seeds give different starts modulo 2^32. The + 7 keeps seed
// 0 away from a start of 0, from which xorshift yields nothing but zeros.
std::string text(std::size_t n, unsigned seed = 1) {
    const auto b = testing::xorshift_bytes(n, seed * 2654435761u + 7);
    return std::string(b.begin(), b.end());
}

// Null after a failure, so callers check before they write. gtest evaluates the streamed message
// just when the check fails, so error() is not asked of a successful result.
std::shared_ptr<EntryWriter> create(Writer& w, std::string_view name, std::optional<Time> t = Time{1700000000, 0}) {
    auto e = w.create_modified(name, t);
    EXPECT_TRUE(e) << name << ": " << e.error().message();
    return e ? *e : nullptr;
}

// Leaves the entry open: it is ended by the next entry, by end_open or by close. Tests that need
// the size of a finished archive therefore call end_open first. A failed ASSERT here returns from
// this helper, not from the test that called it.
void put(Writer& w, std::string_view name, std::string_view content) {
    auto e = create(w, name);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->write(content));
}

// A parse failure is recorded and gives an empty ZipInfo, so a caller that indexes entries has to
// assert their number first.
ZipInfo parsed(const MemFile& f) {
    auto z = parse_zip(f.data);
    EXPECT_TRUE(z) << z.error().message();
    return z ? *z : ZipInfo{};
}

std::uint32_t crc_of(std::string_view s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// The size the writer's single deflate stream is expected to have. Level, window and memory
// settings must match the writer's, or the exact compressed sizes compared below differ. The
// output has room for the worst case, so one Z_FINISH call completes the stream.
std::size_t raw_deflate_size(std::string_view s) {
    z_stream z{};
    deflateInit2(&z, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> out(deflateBound(&z, s.size()) + 16);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const std::size_t n = out.size() - z.avail_out;
    deflateEnd(&z);
    return n;
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
    MemFile f;
    Writer w(f);
    ASSERT_TRUE(w.close());
    const std::vector<std::uint8_t> want = {0x50, 0x4b, 0x05, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(f.data, want);
    // Closing flushes the file once, even with no entries.
    EXPECT_EQ(f.syncs, 1);
}

TEST(ZipWriter, HeadersCarryTheFixedFieldsOfEveryEntry) {
    MemFile f;
    Writer w(f);
    // The random part hardly compresses and the run of one letter compresses very well, so both
    // kinds of deflate output count towards the exact size checked below.
    const std::string body = text(100000) + std::string(50000, 'a');
    put(w, "dir/file.bin", body);
    put(w, "empty", "");
    ASSERT_TRUE(w.close());
    const ZipInfo z = parsed(f);
    ASSERT_EQ(z.entries.size(), 2u);
    EXPECT_FALSE(z.zip64_end);

    // The length is passed because the field contains zero bytes that would end a C string. The
    // literal is split before "AE" because A and E are hex digits and would be read as part of the
    // escape in front of them.
    const std::string aes_field("\x01\x99\x07\x00\x01\x00" "AE" "\x03\x08\x00", 11);
    std::string ts_field("\x55\x54\x05\x00\x01", 5);
    // Adds the seconds in little-endian order, lowest byte first, which makes this field 9 bytes
    // and both fields together 20.
    for (int i = 0; i < 4; ++i) ts_field.push_back(static_cast<char>((1700000000u >> (8 * i)) & 0xff));

    for (const auto& e : z.entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.version_made, 0x0033);
        EXPECT_EQ(e.version_needed, 51);
        EXPECT_EQ(e.local_version, 51);
        // 0x0009 is bit 0, encrypted, plus bit 3, CRC and sizes follow in a data descriptor.
        EXPECT_EQ(e.flags, 0x0009);
        EXPECT_EQ(e.local_flags, 0x0009);
        // Method 99 marks an AES-encrypted entry; the compression method proper is in the AES
        // extra field.
        EXPECT_EQ(e.method, 99);
        EXPECT_EQ(e.local_method, 99);
        EXPECT_EQ(e.extra, ts_field + aes_field);
        EXPECT_EQ(e.local_extra, ts_field + aes_field);
        EXPECT_FALSE(e.zip64_field);
        EXPECT_EQ(e.desc_len, 16u);
        EXPECT_EQ(e.desc_crc, e.crc);
        EXPECT_EQ(e.desc_csize, e.csize);
        EXPECT_EQ(e.desc_usize, e.usize);
        EXPECT_TRUE(e.comment.empty());
    }
    EXPECT_EQ(z.entries[0].crc, crc_of(body));
    EXPECT_EQ(z.entries[0].usize, body.size());
    // The 18 bytes of AES header come before the deflate stream and the 10-byte authentication
    // code after it.
    EXPECT_EQ(z.entries[0].csize, 18 + raw_deflate_size(body) + 10);
    // An empty entry still has the AES header, the final deflate block and the code.
    EXPECT_EQ(z.entries[1].usize, 0u);
    EXPECT_EQ(z.entries[1].crc, 0u);
    // Raw deflate of nothing is a 2-byte final block, so the empty entry takes 18 + 2 + 10 = 30
    // bytes.
    EXPECT_EQ(z.entries[1].csize, 18 + raw_deflate_size("") + 10);
    // Entries follow each other without gaps: header, data, descriptor.
    const auto& a = z.entries[0];
    // For the first entry this is 30 + 12 for the name + 20 for the extra fields + the compressed
    // size + 16 for the descriptor.
    EXPECT_EQ(z.entries[1].offset, a.offset + 30 + a.name.size() + a.extra.size() + a.csize + 16);
}

// MS-DOS dates run from 1980 to 2107 in steps of two seconds. Times outside are moved to the
// nearest end of that range, while the extended timestamp keeps the exact second where it fits.
TEST(ZipWriter, ModificationTimesAreClampedToTheDosRange) {
    struct Case {
        const char* what;
        std::int64_t secs;
        int y, mo, d, h, mi, s;  // the MS-DOS fields expected
        bool ext;                // extended timestamp present
    } cases[] = {
        {"2024 odd second", 1709647629, 2024, 3, 5, 14, 7, 8, true},  // 2024-03-05 14:07:09 -> :08
        {"1980 start", 315532800, 1980, 1, 1, 0, 0, 0, true},
        {"1975", 157766400, 1980, 1, 1, 0, 0, 0, true},
        {"1970 epoch", 0, 1980, 1, 1, 0, 0, 0, true},
        {"1969", -1, 1980, 1, 1, 0, 0, 0, false},
        {"1601", -11644473600, 1980, 1, 1, 0, 0, 0, false},
        {"2106 last uint32", 4294967295, 2106, 2, 7, 6, 28, 14, true},
        {"2106 past uint32", 4294967296, 2106, 2, 7, 6, 28, 16, false},
        {"2107 end", 4354819199, 2107, 12, 31, 23, 59, 58, false},
        {"2108", 4354819200 + 86400 * 3, 2107, 12, 31, 23, 59, 58, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileHeader fh;
        fh.set_modified(Time{c.secs, 0});
        // The day takes the low 5 bits, the month the next 4 and the years since 1980 the rest:
        // 2024-03-05 is 5 + 32 * 3 + 512 * 44 = 22629.
        EXPECT_EQ(fh.modified_date, c.d + 32 * c.mo + 512 * (c.y - 1980));
        // Seconds are stored halved, so an odd one is rounded down: 14:07:09 becomes 4 + 32 * 7 +
        // 2048 * 14 = 28900, which reads back as 14:07:08.
        EXPECT_EQ(fh.modified_time, c.s / 2 + 32 * c.mi + 2048 * c.h);
        // The field is present for seconds from 0 to 4294967295. That is why 1975 keeps its true
        // time there although its DOS date is clamped to 1980, and why -1 and 4294967296 have no
        // field.
        if (c.ext) {
            // 4 bytes of id and length, one flags byte and the 4-byte time; the loop below reads
            // the time from index 5 on.
            ASSERT_EQ(fh.extra.size(), 9u);
            std::uint32_t v = 0;
            for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(fh.extra[5 + i])) << (8 * i);
            EXPECT_EQ(v, static_cast<std::uint32_t>(c.secs));
        } else {
            EXPECT_TRUE(fh.extra.empty());
        }
    }
}

TEST(ZipWriter, Utf8FlagOnlyForValidNonAsciiNames) {
    struct Case {
        std::string name;
        bool flag;
    } cases[] = {
        {"caf\xc3\xa9.txt", true},       // é
        {"\xe6\x97\xa5\xe6\x9c\xac", true},  // 日本
        {"plain/ascii.txt", false},
        {"bad\xff.txt", false},
        {"\xc3", false},            // truncated sequence
        {"\xed\xa0\x80", false},    // a lone surrogate
    };
    MemFile f;
    Writer w(f);
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_name_flag(c.name), c.flag) << c.name;
        // Names that are not valid UTF-8 are accepted too; they are written as they are, just
        // without the flag.
        put(w, c.name, "x");
    }
    ASSERT_TRUE(w.close());
    const ZipInfo z = parsed(f);
    ASSERT_EQ(z.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < z.entries.size(); ++i) {
        // 0x0809 is the usual 0x0009 plus bit 11, 0x0800, which declares the name to be UTF-8.
        EXPECT_EQ(z.entries[i].flags, cases[i].flag ? 0x0809 : 0x0009) << cases[i].name;
        EXPECT_EQ(z.entries[i].local_flags, z.entries[i].flags);
    }
}

TEST(ZipWriter, LimitsRefuseBeforeWritingButEndTheOpenEntry) {
    MemFile f;
    Writer w(f);
    auto open = create(w, "first");
    ASSERT_TRUE(open->write("content"));
    const std::size_t before = f.data.size();

    // One byte more than a 16-bit length field can state.
    auto long_name = w.create_modified(std::string(65536, 'n'), std::nullopt);
    ASSERT_FALSE(long_name);
    EXPECT_EQ(long_name.error().message(), "zip: entry name is 65536 bytes, longer than the zip limit of 65535 bytes");
    EXPECT_TRUE(open->ended());
    EXPECT_GT(f.data.size(), before);  // the data descriptor of "first"
    // good() is the offset behind the last complete entry. With "first" ended and nothing written
    // for the refused one, that is the end of the file.
    EXPECT_EQ(w.good(), static_cast<std::int64_t>(f.data.size()));
    const std::size_t after_end = f.data.size();

    FileHeader big_extra;
    big_extra.name = "x";
    // The writer adds its own AES field to the caller's extra bytes, and the sum is what gets
    // checked. The limit of 65507 is 28 below 65535, and 28 bytes is the size of a ZIP64 field
    // with three values, 4 + 24.
    big_extra.extra = std::string(65497, 'e');  // + 11 AES bytes = 65508
    auto extra = w.create_header(big_extra);
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().message(), "zip: extra fields of 65508 bytes do not fit the zip limit of 65507 bytes");

    FileHeader commented;
    commented.name = "y";
    commented.comment = std::string(65536, 'c');
    auto comment = w.create_header(commented);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error().message(), "zip: entry comment is 65536 bytes, longer than the zip limit of 65535 bytes");
    // The refusals left no bytes in the file, and they are not failures of the file: err() stays
    // empty and the writer can go on without a recover.
    EXPECT_EQ(f.data.size(), after_end);
    EXPECT_FALSE(w.err());

    // At the limits themselves entries are accepted.
    put(w, std::string(65535, 'n'), "long name");
    FileHeader fits;
    fits.name = "fits";
    // 65496 + 11 = 65507, exactly the limit.
    fits.extra = std::string(65496, 'e');
    ASSERT_TRUE(w.create_header(fits));
    ASSERT_TRUE(w.close());
    // "first", the one with the long name and "fits"; the three refused entries left no trace in
    // the directory.
    EXPECT_EQ(parsed(f).entries.size(), 3u);
}

TEST(ZipWriter, ReadsBackWhileWritingAndKeepsTheFirstOfAName) {
    MemFile f;
    Writer w(f);
    const std::string big = text(3 << 20, 5);
    put(w, "a", "first a");
    put(w, "big", big);
    // A second entry of the same name is allowed. Both end up in the directory, but read and
    // exists go by the first.
    put(w, "a", "second a");
    auto open = create(w, "open");
    ASSERT_TRUE(open->write("still "));
    ASSERT_TRUE(open->write("open"));

    // Reading the open entry ends it and returns all of it; the file position comes back.
    auto got = w.read("open");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "still open");
    EXPECT_TRUE(open->ended());
    // The read ended the entry behind the back of whoever holds it, so a later write through that
    // handle is refused.
    auto late = open->write("more");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "zip: write to closed file");

    auto a = w.read("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "first a");
    auto b = w.read("big");
    ASSERT_TRUE(b);
    EXPECT_TRUE(*b == big);
    EXPECT_EQ(*w.exists("a"), true);
    EXPECT_EQ(*w.exists("nope"), false);
    auto missing = w.read("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "zip: file not found");

    // MemFile moves its position on every read. Had the writer not put it back, this entry would
    // overwrite earlier ones and the archive would not parse.
    put(w, "after", "written behind the read");
    ASSERT_TRUE(w.close());
    const ZipInfo z = parsed(f);
    ASSERT_EQ(z.entries.size(), 5u);
    EXPECT_EQ(z.entries[4].name, "after");
    EXPECT_EQ(z.entries[2].name, "a");
    // "second a" has 8 bytes and "first a" has 7, so this confirms that the repeated entry kept
    // its own content and place.
    EXPECT_EQ(z.entries[2].usize, 8u);
}

TEST(ZipWriter, ReadRejectsADamagedEntry) {
    MemFile f;
    Writer w(f);
    put(w, "victim", text(5000, 3));
    put(w, "other", "x");
    // Ends "other" as well, so no entry is open while the bytes are being changed underneath the
    // writer.
    ASSERT_TRUE(w.end_open());
    // 30 + 6 + 20 + 18 = 74 is the first encrypted byte of the entry; the second position lies 100
    // bytes further into the data.
    const std::size_t victim_data = 30 + 6 + 20 + 18;  // header, name, extra, AES header
    for (std::size_t pos : {victim_data, victim_data + 100}) {
        // One changed bit of the encrypted data must be reported as an authentication failure, not
        // as a broken deflate stream or a wrong CRC. The same XOR undoes it at the end of each
        // round, so the last read finds the entry whole.
        f.data[pos] ^= 0x04;
        auto got = w.read("victim");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "zip: authentication failed");
        f.data[pos] ^= 0x04;
    }
    auto fine = w.read("victim");
    ASSERT_TRUE(fine) << fine.error().message();
}

TEST(ZipWriter, StickyFailureUntilRecoverThenCutBackToTheLastCompleteEntry) {
    MemFile mem;
    FaultyFile f(mem);
    Writer w(f);
    put(w, "one", "complete");
    put(w, "two", "complete too");
    ASSERT_TRUE(w.end_open());
    const std::int64_t good = w.good();

    auto e = create(w, "three");
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->write("prefix"));
    // The content written next does not compress, so 1 MiB of it is sure to pass this point 1000
    // bytes on. Text that shrinks well might never get there.
    f.fail_at_size = static_cast<std::int64_t>(mem.data.size()) + 1000;
    const std::string big = text(1 << 20, 9);
    auto st = e->write(big);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "write archive.zip: input/output error");

    // Every later write and entry fails with the same error, without touching the file.
    const std::size_t size_at_failure = mem.data.size();
    // The fault was used up by the first failure, so the file would accept this write. The error
    // comes from the writer, which remembers it.
    EXPECT_EQ(e->write("x").error().message(), "write archive.zip: input/output error");
    auto again = w.create_modified("four", std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find<WriteError>(), nullptr);
    EXPECT_EQ(mem.data.size(), size_at_failure);

    auto we = w.err();
    ASSERT_TRUE(we);
    EXPECT_EQ(we->entry, "three");
    // The file's real size at the failure, including the part of the failed write that was stored.
    EXPECT_EQ(we->size, static_cast<std::int64_t>(size_at_failure));
    // Counted in the caller's bytes before compression: just the 6 of "prefix".
    EXPECT_EQ(we->written, 6);  // the failed write counts none of its bytes
    EXPECT_EQ(we->message(), "writing the archive failed at " + std::to_string(we->size) + " bytes, in the entry three after " +
                                 std::to_string(we->written) + " bytes of it: write archive.zip: input/output error");

    // Hands over the failure, cuts the file back to good() and drops the entry it hit, after which
    // the writer takes entries again.
    auto rec = w.recover();
    ASSERT_TRUE(rec.failure);
    EXPECT_EQ(rec.failure->entry, "three");
    ASSERT_TRUE(rec.cut);
    EXPECT_TRUE(e->dropped());
    // Once dropped, the old handle reports that its entry is gone and no longer the file's error.
    EXPECT_EQ(e->write("x").error().message(), err_entry_dropped().message());
    EXPECT_EQ(static_cast<std::int64_t>(mem.data.size()), good);
    EXPECT_EQ(w.count(), 2);
    EXPECT_FALSE(w.err());
    EXPECT_FALSE(*w.exists("three"));

    put(w, "five", "after the failure");
    ASSERT_TRUE(w.close());
    const ZipInfo z = parsed(mem);
    ASSERT_EQ(z.entries.size(), 3u);
    EXPECT_EQ(z.entries[2].name, "five");
    // The new entry starts exactly where the dropped one did. MemFile keeps its position through a
    // truncate, so this also shows that the writer seeked back.
    EXPECT_EQ(z.entries[2].offset, static_cast<std::uint64_t>(good));
}

// Each case makes the file fail at a different part of the archive. The loop below then checks
// that the report names the entry, or the directory, and that the archive can still be cut back
// and closed.
TEST(ZipWriter, FailureReportsNameTheRightPlace) {
    struct Case {
        const char* what;
        std::function<void(Writer&, MemFile&, FaultyFile&)> run;
        std::string entry;
        bool directory;
        std::int64_t written = 0;
    } cases[] = {
        {"local header of a new entry",
         [](Writer& w, MemFile& mem, FaultyFile& f) {
             put(w, "done", "x");
             ASSERT_TRUE(w.end_open());
             // 10 bytes into the 30-byte local header.
             f.fail_at_size = static_cast<std::int64_t>(mem.data.size()) + 10;
             EXPECT_FALSE(w.create_modified("pending", std::nullopt));
         },
         "pending", false},
        {"salt of a new entry",
         [](Writer& w, MemFile& mem, FaultyFile& f) {
             f.fail_at_size = static_cast<std::int64_t>(mem.data.size()) + 30 + 7 + 20 + 5;
             EXPECT_FALSE(w.create_modified("salted", std::nullopt));
         },
         "salted", false},
        {"data descriptor",
         [](Writer& w, MemFile& mem, FaultyFile& f) {
             auto e = create(w, "ending");
             ASSERT_TRUE(e->write("abc"));
             // Still to come: the deflate stream, the code, then the descriptor.
             f.fail_at_size = static_cast<std::int64_t>(mem.data.size() + raw_deflate_size("abc") + 10 + 4);
             // The limit lies 4 bytes into the 16-byte descriptor. All the content has been taken
             // by then, so the report counts the 3 bytes of "abc".
             EXPECT_FALSE(w.end_open());
         },
         "ending", false, 3},
        {"short write",
         [](Writer& w, MemFile& mem, FaultyFile& f) {
             // The file takes 3 bytes and reports no error, so the writer has to compare the count
             // itself and produce the "short write" error.
             f.short_at_size = static_cast<std::int64_t>(mem.data.size()) + 3;
             EXPECT_FALSE(w.create_modified("short", std::nullopt));
         },
         "short", false},
        {"central directory",
         [](Writer& w, MemFile& mem, FaultyFile& f) {
             put(w, "kept", "x");
             ASSERT_TRUE(w.end_open());
             // 20 bytes into the first central header, whose fixed part alone is 46 bytes.
             f.fail_at_size = static_cast<std::int64_t>(mem.data.size()) + 20;
             auto st = w.close();
             ASSERT_FALSE(st);
             EXPECT_EQ(st.error().message(), "write archive.zip: input/output error");
             // A directory that could not be written leaves the writer open, which is what lets
             // the recover and second close below work.
             EXPECT_FALSE(w.closed());
         },
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MemFile mem;
        FaultyFile f(mem);
        Writer w(f);
        put(w, "before", "complete");
        ASSERT_TRUE(w.end_open());
        const std::int64_t good = w.good();
        c.run(w, mem, f);
        auto we = w.err();
        ASSERT_TRUE(we);
        EXPECT_EQ(we->entry, c.entry);
        EXPECT_EQ(we->written, c.written);
        if (c.directory) {
            EXPECT_EQ(we->message(), "writing the archive's central directory failed at " + std::to_string(we->size) +
                                         " bytes: " + we->err.message());
        }
        if (std::string(c.what) == "short write") {
            EXPECT_EQ(we->err.message(), "short write");
        }
        auto rec = w.recover();
        ASSERT_TRUE(rec.cut);
        EXPECT_LE(static_cast<std::int64_t>(mem.data.size()), w.good());
        // Greater where the case itself completed another entry, such as "done" or "kept"; those
        // stay in the archive.
        EXPECT_GE(w.good(), good);
        // The archive still closes with what was complete.
        ASSERT_TRUE(w.close());
        const ZipInfo z = parsed(mem);
        for (const auto& e : z.entries) EXPECT_NE(e.name, c.entry);
        EXPECT_EQ(z.entries.front().name, "before");
    }
}

TEST(ZipWriter, FailedFlushClosesTheWriterWithASyncError) {
    MemFile mem;
    FaultyFile f(mem);
    Writer w(f);
    put(w, "a", "x");
    f.fail_sync = true;
    auto st = w.close();
    ASSERT_FALSE(st);
    const WriteError* we = st.error().find<WriteError>();
    ASSERT_NE(we, nullptr);
    // Tells a failed flush from a failed write: all the bytes were accepted, but the disk did not
    // confirm them.
    EXPECT_TRUE(we->sync);
    EXPECT_EQ(we->size, static_cast<std::int64_t>(mem.data.size()));
    EXPECT_EQ(st.error().message(), "the archive's file could not be flushed to its disk: sync archive.zip: input/output error");
    // Unlike a failed directory write, this ends the writer, since nothing is left to write. The
    // file holds a complete archive, as the parse below shows.
    EXPECT_TRUE(w.closed());
    EXPECT_TRUE(parse_zip(mem.data));
}

TEST(ZipWriter, EndOrDropOpenKeepsOrLeavesOutTheOpenEntry) {
    {
        MemFile f;
        Writer w(f);
        // With no entry open there is nothing to end or cut: an empty name, not kept, and the cut
        // counts as successful.
        auto none = w.end_or_drop_open("comment");
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->entry.name.empty());
        EXPECT_FALSE(none->entry.kept);
        EXPECT_TRUE(none->cut);
    }
    {
        MemFile f;
        Writer w(f);
        put(w, "done", "x");
        auto e = create(w, "partial");
        ASSERT_TRUE(e->write("12345"));
        auto r = w.end_or_drop_open("partial: cut short");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->entry.name, "partial");
        EXPECT_EQ(r->entry.written, 5);
        EXPECT_TRUE(r->entry.kept);
        EXPECT_FALSE(r->entry.end_err);
        ASSERT_TRUE(w.close());
        const ZipInfo z = parsed(f);
        ASSERT_EQ(z.entries.size(), 2u);
        EXPECT_EQ(z.entries[0].comment, "");
        // The comment goes to the entry that was open, and "done", complete before the call, has
        // none.
        EXPECT_EQ(z.entries[1].comment, "partial: cut short");
    }
    {
        // Ending fails on the file: the entry is left out and the file cut back.
        MemFile mem;
        FaultyFile f(mem);
        Writer w(f);
        put(w, "done", "x");
        ASSERT_TRUE(w.end_open());
        const std::int64_t good = w.good();
        auto e = create(w, "partial");
        ASSERT_TRUE(e->write(text(200000, 2)));
        // The write above went through, so the fault first strikes when ending the entry writes
        // out the rest of it.
        f.fail_next_write = true;
        auto r = w.end_or_drop_open("comment");
        // The call itself succeeds. That the entry could not be ended is part of the result, in
        // end_err, because the archive was put right again.
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->entry.kept);
        ASSERT_TRUE(r->entry.end_err);
        EXPECT_EQ(r->entry.end_err->message(), "write archive.zip: input/output error");
        EXPECT_TRUE(r->cut);
        EXPECT_TRUE(e->dropped());
        EXPECT_EQ(static_cast<std::int64_t>(mem.data.size()), good);
        // The cut-back clears the sticky failure too, so no separate recover is needed before
        // close.
        EXPECT_FALSE(w.err());
        ASSERT_TRUE(w.close());
        EXPECT_EQ(parsed(mem).entries.size(), 1u);
    }
    {
        // The hook decides how the entry ends; a failing end leaves it out.
        MemFile f;
        Writer w(f);
        put(w, "done", "x");
        ASSERT_TRUE(w.end_open());
        const std::int64_t good = w.good();
        create(w, "hooked");
        w.set_end_entry_hook([](EntryWriter&) -> Status { return fail("stuck in a blocked call"); });
        auto r = w.end_or_drop_open("comment");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->entry.kept);
        EXPECT_EQ(r->entry.end_err->message(), "stuck in a blocked call");
        // The hook failed without touching the file, yet the local header written by create is
        // gone as well: the cut goes back to the last complete entry.
        EXPECT_EQ(static_cast<std::int64_t>(f.data.size()), good);
        EXPECT_FALSE(*w.exists("hooked"));
    }
    {
        // A cut-back that fails is the result's error.
        MemFile mem;
        FaultyFile f(mem);
        Writer w(f);
        create(w, "stuck");
        w.set_end_entry_hook([](EntryWriter&) -> Status { return fail("cannot end"); });
        f.fail_truncate = true;
        auto r = w.end_or_drop_open("");
        // Two levels of outcome: the call returns a result, and the failed truncate is the error
        // of its `cut` member.
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->cut);
        EXPECT_EQ(r->cut.error().message(), "truncate archive.zip: operation not permitted");
    }
}

TEST(ZipWriter, RefusalsAfterClose) {
    MemFile f;
    Writer w(f);
    auto e = create(w, "a");
    ASSERT_TRUE(w.close());
    EXPECT_EQ(w.close().error().message(), "zip: writer closed twice");
    EXPECT_EQ(w.read("a").error().message(), "zip: read from closed archive");
    EXPECT_EQ(w.exists("a").error().message(), "zip: exists from closed archive");
    EXPECT_EQ(w.end_or_drop_open("").error().message(), "zip: cut of closed archive");
    // With no entry left open this is a plain success, in contrast to the other calls on a closed
    // writer.
    EXPECT_TRUE(w.end_open());
    // close ended the entry, so its handle gives the same error as after any other end.
    EXPECT_EQ(e->write("x").error().message(), "zip: write to closed file");
}

// The ZIP64 end records start at the 65535th entry (the count no longer fits 16 bits
// when it is 0xFFFF, which readers take as "see ZIP64").
TEST(ZipWriter, Zip64EndRecordsFromThe65535thEntry) {
    for (int n : {65534, 65535}) {
        SCOPED_TRACE(n);
        MemFile f;
        Writer w(f);
        for (int i = 0; i < n; ++i) {
            // Nothing is written to the entry; creating the next one or closing the archive ends
            // it.
            auto e = w.create_modified(std::to_string(i), Time{1700000000, 0});
            ASSERT_TRUE(e);
        }
        ASSERT_TRUE(w.close());
        const ZipInfo z = parsed(f);
        EXPECT_EQ(z.count, static_cast<std::uint64_t>(n));
        EXPECT_EQ(z.entries.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(z.zip64_end, n == 65535);
        EXPECT_EQ(z.end_total, n == 65535 ? 0xFFFF : n);
        // The directory is far smaller than 4 GiB at roughly 70 bytes an entry, but with ZIP64
        // records its size and offset are saturated along with the count, and readers take all
        // three from the ZIP64 record.
        EXPECT_EQ(z.end_dir_size, n == 65535 ? 0xFFFFFFFFu : z.dir_size);
        EXPECT_EQ(z.end_dir_offset, n == 65535 ? 0xFFFFFFFFu : z.dir_offset);
        EXPECT_EQ(z.entries.back().name, std::to_string(n - 1));
    }
}

// Thousands of entries whose names fill several of the directory's text chunks, repeated
// names, comments, and entries taken out again (a drop and a recover): every name is found,
// the first of a name is the one read, and the closed directory holds each entry as written.
TEST(ZipWriter, CompactDirectoryKeepsEveryNameAcrossChunksAndRemovals) {
    MemFile mem;
    FaultyFile f(mem);
    Writer w(f);
    struct Want {
        std::string name, content, comment;
    };
    std::vector<Want> want;
    // 5999 * 7919 is about 47.5 million and fits an int. As 7919 and 3000 share no factor, 3000
    // consecutive values of i give 3000 different paddings; i = 1 gives 1919. The number in the
    // path keeps the names distinct.
    auto name_of = [](int i) {
        // 1 to ~3,000 bytes: a name may not fit the rest of a chunk.
        return "d/" + std::to_string(i) + "/" + std::string(static_cast<std::size_t>((i * 7919) % 3000), 'n');
    };
    for (int i = 0; i < 6000; ++i) {
        // The first repeat is i = 10, which takes the name of entry 5. i / 2 is below i here, so
        // that entry is already in `want`.
        const bool again = i % 11 == 10;  // a repeat of an earlier name
        Want e{again ? want[static_cast<std::size_t>(i / 2)].name : name_of(i), "c" + std::to_string(i), ""};
        auto ew = create(w, e.name);
        ASSERT_TRUE(ew);
        ASSERT_TRUE(ew->write(e.content));
        if (i % 13 == 0) {
            e.comment = "comment " + std::string(static_cast<std::size_t>(i % 5000), 'c');
            // Ending the entry through this call is how it gets its comment; the others are ended
            // by the next create.
            auto r = w.end_or_drop_open(e.comment);
            ASSERT_TRUE(r && r->entry.kept);
        }
        want.push_back(e);
    }
    // A drop: the open entry fails to end and is left out.
    {
        auto ew = create(w, "dropped/" + std::string(2500, 'x'));
        ASSERT_TRUE(ew->write("gone"));
        w.set_end_entry_hook([](EntryWriter&) -> Status { return fail("no end"); });
        auto r = w.end_or_drop_open("never seen");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->entry.kept);
        // Without this the entries that follow would still meet the failing hook.
        w.set_end_entry_hook(nullptr);
    }
    // A recover: a failed write takes the entry it hit out; it repeats an indexed name, so
    // the first entry of that name stays the indexed one.
    {
        auto ew = create(w, want[3].name);
        f.fail_next_write = true;
        // 1 MiB of incompressible content is enough to make the writer write to the file within
        // this call, where the pending fault meets it.
        EXPECT_FALSE(ew->write(text(1 << 20, 9)));
        auto rec = w.recover();
        ASSERT_TRUE(rec.cut);
    }
    for (std::size_t i = 0; i < want.size(); i += 7) {
        auto e = w.exists(want[i].name);
        ASSERT_TRUE(e && *e) << i;
    }
    EXPECT_FALSE(*w.exists("dropped/" + std::string(2500, 'x')));
    // Entry 3 has the name the recovered entry repeated. Entry 21 is a repeat of 10, itself a
    // repeat of 5, so the search for the first use ends at 5 and the content read must be "c5".
    // 2000 and 5999 are names used once.
    for (std::size_t i : {std::size_t{3}, std::size_t{21}, std::size_t{2000}, std::size_t{5999}}) {
        std::size_t first = 0;
        while (want[first].name != want[i].name) ++first;
        auto got = w.read(want[i].name);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want[first].content) << i;
    }
    put(w, "last", "after the removals");
    want.push_back({"last", "after the removals", ""});
    ASSERT_TRUE(w.close());
    const ZipInfo z = parsed(mem);
    ASSERT_EQ(z.entries.size(), want.size());
    // Compares by position, so repeated names must appear as often as they were written, and
    // neither the dropped nor the recovered entry may shift the rest.
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(z.entries[i].name, want[i].name) << i;
        ASSERT_EQ(z.entries[i].comment, want[i].comment) << i;
        ASSERT_EQ(z.entries[i].usize, want[i].content.size()) << i;
        ASSERT_EQ(z.entries[i].crc, crc_of(want[i].content)) << i;
    }
}

// The directory keeps no names: it finds them by a 32-bit hash confirmed against the
// entry's local header, and writes the central directory from those headers at close.
TEST(ZipWriter, NamesAreConfirmedAgainstTheFileAndTheDirectoryReadBack) {
    // Same length, same FNV-1a hash.
    const std::string a = "files/f0549599.txt", b = "files/f0712382.txt";
    {
        MemFile mem;
        Writer w(mem);
        put(w, a, "first");
        put(w, b, "second");
        put(w, a, "a repeat");
        // Both names have the same hash, so the hash alone cannot tell them apart: each read below
        // must return its own content, and the repeat of the first name must not replace it.
        EXPECT_TRUE(*w.exists(a));
        EXPECT_TRUE(*w.exists(b));
        EXPECT_FALSE(*w.exists("files/f0000000.txt"));
        EXPECT_EQ(*w.read(a), "first");
        EXPECT_EQ(*w.read(b), "second");
        auto c = create(w, "c");
        ASSERT_TRUE(c && c->write("with a comment"));
        ASSERT_TRUE(w.end_or_drop_open("the comment"));
        ASSERT_TRUE(w.close());
        const ZipInfo z = parsed(mem);
        ASSERT_EQ(z.entries.size(), 4u);
        EXPECT_EQ(z.entries[0].name, a);
        EXPECT_EQ(z.entries[1].name, b);
        EXPECT_EQ(z.entries[2].name, a);
        EXPECT_EQ(z.entries[3].comment, "the comment");
        for (const auto& e : z.entries) {
            EXPECT_EQ(e.flags, e.local_flags) << e.name;
            EXPECT_EQ(e.method, e.local_method) << e.name;
            // The first 4 bytes are the id and length of the first extra field, so both headers
            // begin with the same kind of field.
            EXPECT_EQ(e.extra.substr(0, 4), e.local_extra.substr(0, 4)) << e.name;
        }
    }
    // A header that no longer reads back, or reads back changed, fails the close: it is
    // never written as a directory of wrong names.
    for (const bool unreadable : {true, false}) {
        SCOPED_TRACE(unreadable ? "unreadable" : "overwritten");
        MemFile mem;
        FaultyFile f(mem);
        Writer w(f);
        put(w, a, "first");
        put(w, b, "second");
        if (unreadable) {
            // The entries themselves are written without trouble; it is close that needs to read
            // the local headers back, and there the reads fail.
            f.fail_reads = true;
        } else {
            mem.data[0] ^= 0xFF;  // the first local header's signature
        }
        auto closed = w.close();
        ASSERT_FALSE(closed);
        EXPECT_NE(closed.error().text().find("did not read back"), std::string::npos) << closed.error().text();
        EXPECT_NE(closed.error().text().find(unreadable ? "I/O error" : "not what was written"), std::string::npos)
            << closed.error().text();
    }
}

// The deflate blocks on worker threads give entries of the same content, CRC and sizes as
// the single stream, for sizes around the block boundaries, in pieces of odd sizes.
TEST(ZipWriter, WorkerPathsGiveTheSameEntriesAsTheSingleStream) {
    const std::size_t block = BlockDeflater::kDefaultBlock;
    // Sizes on and one off the block size, nothing at all, a single byte, and five whole blocks
    // with a shorter sixth.
    const std::size_t sizes[] = {0, 1, block - 1, block, block + 1, 5 * block + 12345};
    auto repeated = [](std::size_t n) {
        std::string s;
        while (s.size() < n) s += "C:\\Windows\\System32\\winevt\\Logs\\Security.evtx 4624 logon ";
        s.resize(n);
        return s;
    };
    std::vector<std::pair<std::string, std::string>> entries;
    for (std::size_t n : sizes) {
        entries.emplace_back("random/" + std::to_string(n), text(n, static_cast<unsigned>(n + 3)));
        entries.emplace_back("repeated/" + std::to_string(n), repeated(n));
    }
    auto write_all = [&](int workers) {
        MemFile f;
        Writer w(f);
        // Set before the first entry, so that every entry of this archive goes through the pool.
        if (workers > 0) w.use_workers(std::make_shared<WorkerPool>(workers));
        EXPECT_EQ(w.parallel(), workers > 0);
        for (const auto& [name, content] : entries) {
            auto e = create(w, name);
            std::size_t piece = 1;
            // Pieces of 1, 10, 37, 118, 361 bytes and so on, so they do not line up with the
            // blocks. `at` moves on by the old piece before the next size is worked out, and
            // substr shortens the last one. Empty content skips the loop but still makes an entry.
            for (std::size_t at = 0; at < content.size(); at += piece, piece = piece * 3 + 7) {
                EXPECT_TRUE(e->write(std::string_view(content).substr(at, piece)));
            }
        }
        EXPECT_TRUE(w.close());
        return f.data;
    };
    const auto single = write_all(0);
    for (int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        const auto parallel = write_all(workers);
        auto pa = parse_zip(single), pb = parse_zip(parallel);
        ASSERT_TRUE(pa && pb);
        const ZipInfo& a = *pa;
        const ZipInfo& b = *pb;
        ASSERT_EQ(b.entries.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i].first);
            EXPECT_EQ(b.entries[i].name, entries[i].first);
            EXPECT_EQ(b.entries[i].crc, a.entries[i].crc);
            EXPECT_EQ(b.entries[i].crc, crc_of(entries[i].second));
            EXPECT_EQ(b.entries[i].usize, entries[i].second.size());
            // Decrypts and inflates the entry with zlib, which must accept the joined blocks as
            // one deflate stream.
            auto got = testing::read_zip_entry(parallel, entries[i].first);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(*got == entries[i].second);
            // A block costs its own code tables and flush marker, never the compression.
            EXPECT_LE(b.entries[i].csize, a.entries[i].csize + 128 * (entries[i].second.size() / block + 1));
        }
    }
}

// A failure of the file in any block of a large entry written on workers: the entry is left
// out, the entries before it read back, and the archive closes.
TEST(ZipWriter, AFailureInAnyBlockLeavesTheEarlierEntriesAndDropsTheFailedOne) {
    const std::size_t block = BlockDeflater::kDefaultBlock;
    const std::string big = text(6 * block + 999, 17);  // incompressible: blocks map to file bytes
    for (double where : {0.0, 0.1, 0.5, 0.9, 1.0}) {
        SCOPED_TRACE(where);
        MemFile mem;
        FaultyFile f(mem);
        Writer w(f);
        w.use_workers(std::make_shared<WorkerPool>(4));
        put(w, "before/1", "first");
        put(w, "before/2", text(3 * block, 4));
        ASSERT_TRUE(w.end_open());
        const std::int64_t good = w.good();
        // Past the local header and salt, somewhere in the entry's data, or at its very end.
        f.fail_at_size = good + 80 + static_cast<std::int64_t>(where * static_cast<double>(big.size()));
        auto e = create(w, "large");
        ASSERT_TRUE(e);
        bool failed = false;
        for (std::size_t at = 0; at < big.size() && !failed; at += 1 << 20) {
            failed = !e->write(std::string_view(big).substr(at, 1 << 20));
        }
        // Blocks are compressed on other threads, so the error may come up in a later write or not
        // until the entry ends. Either counts, but one of them has to report it.
        if (!failed) failed = !w.end_open();
        ASSERT_TRUE(failed);
        auto we = w.err();
        ASSERT_TRUE(we);
        EXPECT_EQ(we->entry, "large");
        // An upper bound and no exact number: how much had been accepted when the failure showed
        // depends on the threads.
        EXPECT_LE(we->written, static_cast<std::int64_t>(big.size()));
        auto rec = w.recover();
        ASSERT_TRUE(rec.cut);
        EXPECT_EQ(w.good(), good);
        EXPECT_FALSE(*w.exists("large"));
        put(w, "after", "written after the failure");
        ASSERT_TRUE(w.close());
        const ZipInfo z = parsed(mem);
        ASSERT_EQ(z.entries.size(), 3u);
        EXPECT_EQ(z.entries[2].name, "after");
        // This entry spans three blocks and directly precedes the cut, so it would suffer if the
        // cut went too far back.
        EXPECT_EQ(*testing::read_zip_entry(mem.data, "before/2"), text(3 * block, 4));
        EXPECT_EQ(*testing::read_zip_entry(mem.data, "after"), "written after the failure");
    }
}

// Offsets past 4 GiB: the zip data starts behind a hole, as in an archive appended to
// other data, so every offset needs the ZIP64 fields without writing 4 GiB.
class ShiftedFile final : public File {
public:
    // The writer sees offsets from `shift` on, the inner file from 0. Calls that take an offset
    // subtract the shift and tell adds it; write needs neither, as it goes to the inner file's own
    // position.
    ShiftedFile(File& inner, std::int64_t shift) : inner_(inner), shift_(shift) {}
    IoResult write(std::span<const std::uint8_t> d) override { return inner_.write(d); }
    IoResult read_at(std::span<std::uint8_t> out, std::int64_t off) override { return inner_.read_at(out, off - shift_); }
    Status seek(std::int64_t off) override { return inner_.seek(off - shift_); }
    Result<std::int64_t> tell() override {
        QN_TRY(std::int64_t p, inner_.tell());
        return p + shift_;
    }
    Status truncate(std::int64_t size) override { return inner_.truncate(size - shift_); }
    Status sync() override { return inner_.sync(); }
    Status close() override { return inner_.close(); }

private:
    File& inner_;
    std::int64_t shift_;
};

TEST(ZipWriter, OffsetsPast4GiBUseZip64Fields) {
    const std::int64_t shift = (5ll << 30);
    MemFile mem;
    ShiftedFile f(mem, shift);
    // The writer is told that its archive starts at 5 GiB, in agreement with what tell returns.
    Writer w(f, archive_password(), shift);
    put(w, "one", "first");
    put(w, "two", text(10000, 1));
    auto back = w.read("one");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "first");
    ASSERT_TRUE(w.close());
    auto z = testing::parse_zip(
        [&](std::uint64_t off, std::size_t n) {
            // An offset below the shift wraps round to a huge unsigned value, so the check on the
            // next line covers reads before the data as well as behind it.
            const std::uint64_t rel = off - static_cast<std::uint64_t>(shift);
            if (rel >= mem.data.size()) return std::string();
            n = std::min<std::size_t>(n, mem.data.size() - rel);
            return std::string(reinterpret_cast<const char*>(mem.data.data()) + rel, n);
        },
        static_cast<std::uint64_t>(shift) + mem.data.size());
    ASSERT_TRUE(z) << z.error().message();
    EXPECT_TRUE(z->zip64_end);
    EXPECT_EQ(z->end_dir_offset, 0xFFFFFFFFu);
    // Two entries would fit easily, but the ZIP64 records are needed for the offset, and the count
    // is saturated with it.
    EXPECT_EQ(z->end_total, 0xFFFF);
    EXPECT_EQ(z->count, 2u);
    ASSERT_EQ(z->entries.size(), 2u);
    for (const auto& e : z->entries) {
        EXPECT_TRUE(e.zip64_field);
        EXPECT_EQ(e.offset32, 0xFFFFFFFFu);
        // The sizes are small, yet all three 32-bit fields are saturated because the ZIP64 field
        // carries both sizes and the offset.
        EXPECT_EQ(e.csize32, 0xFFFFFFFFu);
        EXPECT_EQ(e.usize32, 0xFFFFFFFFu);
        EXPECT_EQ(e.desc_len, 16u);  // small entries keep 4-byte sizes in the descriptor
        EXPECT_EQ(e.version_needed, 51);
    }
    // The first entry's offset is counted from the start of the whole file, hole included, and
    // exceeds what 32 bits can hold: 5,368,709,120 against 4,294,967,295.
    EXPECT_EQ(z->entries[0].offset, static_cast<std::uint64_t>(shift));
    EXPECT_EQ(z->entries[1].usize, 10000u);
}

}  // namespace
}  // namespace qn::zip
