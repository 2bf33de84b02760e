// The zip store: entry names, records, counts, the log carried into the archive, the
// gate after a cut, and what failures of the archive's file do to the collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "store/test_files.h"
#include "store/zip_store.h"

namespace qn::store {
namespace {

using testing::FaultyFile;
using testing::MemFile;
using testing::parse_zip;
using testing::read_zip_entry;
using testing::ZipInfo;

// A store over a (possibly failing) in-memory file, with its log lines and standard
// error captured and a fixed clock.
struct Fixture {
    // The order of the members matters: the file wraps this buffer by reference, and the store,
    // declared last, is released before the strings its callbacks write to.
    MemFile mem;
    FaultyFile file{mem};
    std::vector<std::string> logged;
    std::string err_text;
    std::shared_ptr<ZipStore> st;

    // Most cases look at the failure handling byte by byte, with no room held ahead;
    // the disk-full table below holds it, as the program does.
    explicit Fixture(bool hold_room = false) {
        ZipStore::Options o;
        o.clock = [] { return Time{1709647629, 0}; };  // 2024-03-05T14:07:09Z
        // Lines reach this vector only when the store itself reports something. Text passed to
        // write_log goes to the archive's log entry instead, so the two are checked apart. The
        // callbacks hold this, so a fixture must stay where it was built.
        o.log = [this](const std::string& line) { logged.push_back(line); };
        o.print_stderr = [this](const std::string& t) { err_text += t; };
        o.hold_room = hold_room;
        st = ZipStore::create(file, o);
    }

    // Leaves the entry open after writing it: the next entry, a cut, a close or end_open_entry
    // ends it. Cases that measure the file's size must therefore call end_open_entry first.
    // Returns the name the store really used, which differs from the one asked for when that was
    // taken.
    std::string store(std::string_view name, std::string_view content = "content") {
        auto f = st->store_file(name);
        EXPECT_TRUE(f) << name << ": " << f.error().message();
        if (!f) return "";
        EXPECT_TRUE(f->writer->write(content));
        return f->name;
    }

    // Parses the raw bytes of the file and not the store's own bookkeeping, so it checks what a
    // zip reader would find. A failed parse is recorded and gives an empty result, so the caller's
    // later checks fail without a crash.
    ZipInfo zip() const {
        auto z = parse_zip(mem.data);
        EXPECT_TRUE(z) << z.error().message();
        return z ? *z : ZipInfo{};
    }

    // Names come in archive order and repeated names stay in the list, so cases can check both
    // order and duplicates.
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& e : zip().entries) n.push_back(e.name);
        return n;
    }

    std::string entry(const std::string& name) const {
        auto r = read_zip_entry(mem.data, name);
        EXPECT_TRUE(r) << r.error().message();
        return r ? *r : "";
    }
};

json::Object small_record() { return json::Object().add("k", 1); }

// Bytes deflate cannot shrink, so they reach the file at once.
std::string noise(std::size_t n) {
    // The seed is fixed, so each call gives the same bytes and a failure can be repeated. The
    // arithmetic wraps at 32 bits and the top byte is taken, because the low bits of such a
    // generator repeat quickly. The first step gives 1103527590, whose top byte is 65, the letter
    // A.
    std::string s(n, '\0');
    std::uint32_t x = 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

TEST(ZipStoreNames, FreeVariantsAndTopDirectories) {
    // The number goes before the last dot of the last path part, or at the end if that part has no
    // dot. A dot in a directory does not count, as x.d/y shows; a name that starts with its only
    // dot is all extension, so .profile becomes _0.profile; and b.tar.gz is split before .gz only.
    struct Case {
        std::string name;
        int i;
        std::string want;
    } numbered[] = {
        {"a/b.txt", 0, "a/b_0.txt"},       {"a/b.txt", 1, "a/b_1.txt"}, {"a/SAM", 0, "a/SAM_0"},
        {"a/.profile", 0, "a/_0.profile"}, {"x.d/y", 3, "x.d/y_3"},     {"a/b.tar.gz", 0, "a/b.tar_0.gz"},
        {"plain", 2, "plain_2"},
    };
    for (const auto& c : numbered) EXPECT_EQ(numbered_name(c.name, c.i), c.want) << c.name;
    EXPECT_EQ(slash_name("C:\\Windows\\a.txt"), "C:/Windows/a.txt");
    // The top directory is what stands before the first slash, or the whole name when there is no
    // slash. The entry counts are grouped by it.
    EXPECT_EQ(top_directory("C:/Windows/a.txt"), "C:");
    EXPECT_EQ(top_directory("noslash"), "noslash");
}

TEST(ZipStore, SameNameStoredThreeTimesGetsNumberedVariants) {
    Fixture fx;
    EXPECT_EQ(fx.store("a/b.txt", "1"), "a/b.txt");
    // The suffix starts at 0 for the first repeat, so the second copy is _0 and the third is _1.
    EXPECT_EQ(fx.store("a/b.txt", "2"), "a/b_0.txt");
    // Backslashes are turned into slashes before the name is compared with those in use; otherwise
    // this one would slip past as new and the archive would hold two spellings of one path.
    EXPECT_EQ(fx.store("a\\b.txt", "3"), "a/b_1.txt");
    EXPECT_EQ(fx.store("a/SAM"), "a/SAM");
    EXPECT_EQ(fx.store("a/SAM"), "a/SAM_0");
    EXPECT_EQ(fx.store("a/.profile"), "a/.profile");
    EXPECT_EQ(fx.store("a/.profile"), "a/_0.profile");
    // (A drive colon such as "C:" is refused as an entry name; entry_name_test covers that.)
    EXPECT_EQ(fx.store("C\\Windows\\a.txt"), "C/Windows/a.txt");
    // Reading back works while the store is still open for writing. The contents prove that each
    // variant kept its own data, and the lookup below also accepts backslashes.
    auto second = fx.st->load_file("a/b_0.txt");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "2");
    auto third = fx.st->load_file("a\\b_1.txt");
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, "3");
    // Three b.txt, two SAM and two .profile entries make 7 under a. The directories are listed in
    // byte order, so the capital C comes before a.
    EXPECT_EQ(fx.st->entry_counts(), "C=1 a=7");
}

TEST(ZipStore, RecordsAreCompactJsonUnderArtifacts) {
    Fixture fx;
    json::Object rec;
    rec.add("id", "file--1");
    rec.add("path", "C:/a<b>&c");
    // An Object keeps the order in which fields were added, while a Map is written sorted by key:
    // z is set first here but comes out after a.
    json::Map attrs;
    attrs.set("z", 1);
    attrs.set("a", true);
    rec.add("attributes", attrs);
    ASSERT_TRUE(fx.st->insert_struct("Def", "file--1", rec));
    ASSERT_TRUE(fx.st->insert_struct("Def", "file--1", rec));  // record names are not made unique
    // Raw JSON is written again in compact form, so the blanks in this text are gone from the
    // stored record.
    auto raw = json::Value::raw(R"({"b": [1, 2]})");
    ASSERT_TRUE(raw);
    ASSERT_TRUE(fx.st->insert_struct("_config", "artifacts", *raw));
    auto back = fx.st->load_file("artifacts/Def/file--1.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, R"({"id":"file--1","path":"C:/a\u003cb\u003e\u0026c","attributes":{"a":true,"z":1}})");
    ASSERT_TRUE(fx.st->close());
    const auto names = fx.names();
    // Both inserts went in under the same name. Unlike store_file, insert_struct adds no suffix,
    // so a caller that needs distinct records must pass distinct ids.
    EXPECT_EQ(std::count(names.begin(), names.end(), "artifacts/Def/file--1.json"), 2);
    EXPECT_EQ(fx.entry("artifacts/_config/artifacts.json"), R"({"b":[1,2]})");
}

TEST(ZipStore, EntryCountsByTopDirectory) {
    Fixture fx;
    fx.store("C/x");
    fx.store("C/y");
    ASSERT_TRUE(fx.st->insert_struct("a", "b", small_record()));
    EXPECT_EQ(fx.st->entry_counts(), "C=2 artifacts=1");
    EXPECT_EQ(fx.st->entries(), 3);
}

TEST(ZipStore, AShortRunHasOneLogEntryThatCountsItself) {
    Fixture fx;
    const std::string first = "2024/03/05 15:07:09 run.go:1: quarrion v0 started\n";
    ASSERT_TRUE(fx.st->write_log(first));
    // Nine files, one record and the log entry itself make the 11 entries that the closing line
    // must report.
    for (int i = 0; i < 9; ++i) fx.store("files/h/C/f" + std::to_string(i));
    ASSERT_TRUE(fx.st->insert_struct("D", "r", small_record()));
    ASSERT_TRUE(fx.st->close());
    EXPECT_TRUE(fx.st->finished());
    const ZipInfo z = fx.zip();
    ASSERT_EQ(z.entries.size(), 11u);
    EXPECT_EQ(z.entries.back().name, "logs/collect.log");
    // The log text is carried over byte for byte, and the count line is added behind it. That line
    // is part of the entry it counts, so the store has to include the log entry in the totals
    // before writing it.
    EXPECT_EQ(fx.entry("logs/collect.log"),
              first + "quarrion: archive entries: 11 (artifacts=1 files=9 logs=1; this log entry included)\n");
    EXPECT_EQ(fx.st->entry_counts(), "artifacts=1 files=9 logs=1");
    EXPECT_EQ(fx.err_text, "");
    // The sink is closed with the final part.
    EXPECT_EQ(fx.st->write_log("late\n").error().message(), "store closed");
}

TEST(ZipStore, LogRotatesInto16MiBPartsAtTheNextEntry) {
    Fixture fx;
    // 1023 letters and a line feed make 1024 bytes, and 1024 such lines make exactly 1 MiB, so the
    // sizes below land right on the limit.
    const std::string line(1023, 'l');
    const std::string chunk = [&] {
        std::string c;
        for (int i = 0; i < 1024; ++i) c += line + "\n";
        return c;
    }();  // 1 MiB
    // A failed ASSERT inside this lambda leaves only the lambda, not the test; the size checks at
    // the end would still show the missing text.
    auto fill = [&](int mib) {
        for (int i = 0; i < mib; ++i) ASSERT_TRUE(fx.st->write_log(chunk));
    };
    fill(15);
    fx.store("files/a");  // under 16 MiB: nothing moves
    // This brings the buffer to exactly 16 MiB. Reaching the limit is enough, but nothing moves
    // yet: a part is written only when the next entry begins.
    fill(1);
    fx.store("files/b");  // 16 MiB: part 1
    // The buffer passes 16 MiB without being split, because no entry begins in between. Part 2 is
    // therefore 17 MiB: the limit is a trigger and not a maximum size.
    fill(17);
    ASSERT_TRUE(fx.st->insert_struct("D", "r", small_record()));  // part 2
    ASSERT_TRUE(fx.st->write_log("tail\n"));
    ASSERT_TRUE(fx.st->close());
    // Each part stands before the entry that triggered it. Once a part has been moved, the last
    // one is numbered too, and the plain name logs/collect.log is not used.
    EXPECT_EQ(fx.names(), (std::vector<std::string>{"files/a", "logs/collect.1.log", "files/b", "logs/collect.2.log",
                                                    "artifacts/D/r.json", "logs/collect.3.log"}));
    EXPECT_EQ(fx.entry("logs/collect.1.log").size(), 16u << 20);
    EXPECT_EQ(fx.entry("logs/collect.2.log").size(), 17u << 20);
    EXPECT_EQ(fx.entry("logs/collect.3.log"),
              "tail\nquarrion: archive entries: 6 (artifacts=1 files=2 logs=3; this log entry included)\n");
}

TEST(ZipStore, LogBeyond32MiBIsDroppedAndSaidSo) {
    Fixture fx;
    const std::string mib(1 << 20, 'x');
    // No entry begins during these writes, so nothing rotates and the buffer fills to exactly 32
    // MiB.
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(fx.st->write_log(mib));
    // Over the limit: dropped, still reported as written.
    ASSERT_TRUE(fx.st->write_log("dropped line\n"));
    // Even one byte no longer fits. Together with the 13 bytes of the line before, it makes the 14
    // bytes named in the note.
    ASSERT_TRUE(fx.st->write_log("x"));
    // Starting an entry moves the full buffer into part 1, with the note at its end, and so makes
    // room for the next log text.
    fx.store("files/a");
    ASSERT_TRUE(fx.st->write_log("kept after\n"));
    ASSERT_TRUE(fx.st->close());
    const std::string part1 = fx.entry("logs/collect.1.log");
    // The exact size shows that all 32 MiB were kept and that only the note was added to them.
    EXPECT_EQ(part1.size(), (32u << 20) + std::string("quarrion: 14 bytes of log output dropped from the archive log (buffer "
                                                      "limit); the log file next to the archive is complete\n")
                                              .size());
    EXPECT_TRUE(part1.ends_with("x\nquarrion: 14 bytes of log output dropped from the archive log (buffer limit); the log "
                                "file next to the archive is complete\n") ||
                part1.ends_with("xquarrion: 14 bytes of log output dropped from the archive log (buffer limit); the log "
                                "file next to the archive is complete\n"));
    EXPECT_TRUE(fx.entry("logs/collect.2.log").starts_with("kept after\n"));
}

TEST(ZipStore, LastLogLine) {
    // The last line that ended in a line feed wins, and text without one is passed over. An empty
    // line counts as a line, so it replaces the x before it, and a long line is limited to 1024
    // bytes.
    struct Case {
        std::vector<std::string> writes;
        std::string want;
    } cases[] = {
        {{"a\nb\n"}, "b"},
        {{"first\n", "no line feed"}, "first"},
        {{"one\ntwo\nthree"}, "two"},
        {{"x\n"}, "x"},
        {{"x\n", "\n"}, ""},
        {{std::string(5000, 'w') + "\n"}, std::string(1024, 'w')},
        {{"partial", " end\n"}, " end"},  // each write on its own, as log lines arrive whole
    };
    for (const auto& c : cases) {
        // A new store for each case, so that the last line of one case cannot answer for the next.
        Fixture fx;
        for (const auto& w : c.writes) ASSERT_TRUE(fx.st->write_log(w));
        EXPECT_EQ(fx.st->last_log_line(), c.want);
    }
}

TEST(ZipStore, GateAfterCut) {
    Fixture fx;
    fx.store("files/done");
    auto open = fx.st->store_file("files/open");
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->writer->write("partial content"));
    ASSERT_TRUE(fx.st->write_log("line before the cut\n"));

    // The cut ends the open entry and hands the right to write to a new CutStore. From then on the
    // old store and the writers it gave out are refused, so code still running on them cannot add
    // to the archive.
    CutResult cut = fx.st->cut();
    ASSERT_TRUE(cut.err) << cut.err.error().message();
    ASSERT_TRUE(cut.store);
    EXPECT_EQ(cut.unfinished.name, "files/open");
    // The 15 bytes are the length of the text written, before compression.
    EXPECT_EQ(cut.unfinished.bytes, 15);
    EXPECT_TRUE(cut.unfinished.kept);
    EXPECT_EQ(cut.unfinished.end_err, "");

    const std::string cut_msg = "store closed: the collection was cut short";
    EXPECT_EQ(fx.st->store_file("x").error().message(), cut_msg);
    // The refusal can also be recognised by its error value, so callers need not compare message
    // text.
    EXPECT_TRUE(fx.st->store_file_modified("x", std::nullopt).error().is(err_store_cut()));
    EXPECT_EQ(fx.st->insert_struct("a", "b", small_record()).error().message(), cut_msg);
    EXPECT_EQ(fx.st->load_file("files/done").error().message(), cut_msg);
    EXPECT_EQ(fx.st->end_open_entry().error().message(), cut_msg);
    EXPECT_EQ(fx.st->close().error().message(), cut_msg);
    EXPECT_EQ(open->writer->write("more").error().message(), cut_msg);
    // A second cut yields no store, so there is one owner of the archive at most.
    CutResult again = fx.st->cut();
    EXPECT_FALSE(again.store);
    EXPECT_EQ(again.err.error().message(), cut_msg);
    // Counting and the failure state still answer.
    EXPECT_EQ(fx.st->entries(), 2);

    CutStore& cs = *cut.store;
    auto summary = cs.store_file("summary/incomplete.json");
    ASSERT_TRUE(summary);
    ASSERT_TRUE(summary->writer->write("{}"));
    ASSERT_TRUE(cs.insert_struct("D", "r", small_record()));
    // Entries written before the cut stay readable through the new store, although the old one
    // refuses the same call.
    auto loaded = cs.load_file("files/done");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, "content");
    EXPECT_EQ(cs.entries(), 4);
    EXPECT_EQ(cs.entry_counts(), "artifacts=1 files=2 summary=1");
    ASSERT_TRUE(cs.close());
    // Both stores stand for the same archive, so closing it through the cut store finishes the old
    // one as well.
    EXPECT_TRUE(fx.st->finished());
    EXPECT_EQ(cs.close().error().message(), "store closed");
    EXPECT_EQ(cs.store_file("y").error().message(), "store closed");
    EXPECT_EQ(summary->writer->write("x").error().message(), "store closed");
    // After the close the old store still answers with the cut message, while the cut store says
    // that it is closed.
    EXPECT_EQ(fx.st->store_file("x").error().message(), cut_msg);

    const ZipInfo z = fx.zip();
    ASSERT_EQ(z.entries.size(), 5u);
    EXPECT_EQ(z.entries[1].name, "files/open");
    // The comment in the archive is what marks an entry as unfinished for a later reader. Entries
    // that were complete before the cut have none.
    EXPECT_EQ(z.entries[1].comment, ZipStore::kCutComment);
    EXPECT_EQ(z.entries[0].comment, "");
    EXPECT_EQ(fx.entry("files/open"), "partial content");
    EXPECT_EQ(z.entries[4].name, "logs/collect.log");
    // Log text from before the cut is carried into the final log entry.
    EXPECT_EQ(fx.entry("logs/collect.log"), "line before the cut\nquarrion: archive entries: 5 (artifacts=1 files=2 logs=1 "
                                            "summary=1; this log entry included)\n");
}

TEST(ZipStore, CutWithoutAnOpenEntryAndAfterClose) {
    {
        Fixture fx;
        fx.store("files/a");
        ASSERT_TRUE(fx.st->end_open_entry());
        CutResult cut = fx.st->cut();
        ASSERT_TRUE(cut.err);
        // With no open entry the name is empty and kept is false. False alone does not mean that
        // something was lost; the name has to be looked at as well.
        EXPECT_EQ(cut.unfinished.name, "");
        EXPECT_EQ(cut.unfinished.bytes, 0);
        EXPECT_FALSE(cut.unfinished.kept);
    }
    {
        Fixture fx;
        ASSERT_TRUE(fx.st->close());
        CutResult cut = fx.st->cut();
        // After a close there is nothing left to hand over. The error is the closed one, not the
        // cut one, so a caller can tell the two apart.
        EXPECT_FALSE(cut.store);
        EXPECT_EQ(cut.err.error().message(), "store closed");
        EXPECT_TRUE(cut.err.error().is(err_store_closed()));
    }
}

TEST(ZipStore, CutLeavesOutAnEntryThatCannotBeEnded) {
    Fixture fx;
    fx.store("files/done");
    ASSERT_TRUE(fx.st->end_open_entry());
    // With no entry open, this is the size the file must return to once the broken entry is
    // removed.
    const std::size_t good = fx.mem.data.size();
    auto open = fx.st->store_file("files/open");
    ASSERT_TRUE(open->writer->write(std::string(100000, 'z')));
    fx.file.fail_next_write = true;  // the end of the entry hits a failing file
    CutResult cut = fx.st->cut();
    // The cut itself succeeds even though the entry could not be ended. That failure is reported
    // in end_err, and a usable store is still returned.
    ASSERT_TRUE(cut.err);
    EXPECT_EQ(cut.unfinished.name, "files/open");
    EXPECT_EQ(cut.unfinished.bytes, 100000);
    EXPECT_FALSE(cut.unfinished.kept);
    EXPECT_EQ(cut.unfinished.end_err, "write archive.zip: input/output error");
    // Cutting the file back removes the half-written entry, and the counts below leave it out too,
    // so the final log line agrees with the archive.
    EXPECT_EQ(fx.mem.data.size(), good);
    EXPECT_EQ(fx.st->entry_counts(), "files=1");
    ASSERT_TRUE(cut.store->close());
    EXPECT_EQ(fx.names(), (std::vector<std::string>{"files/done", "logs/collect.log"}));
}

// A disk that fills in the middle of an entry: the archive keeps what was complete, the
// entry is left out, collected entries are refused, records still go in, and it closes.
TEST(ZipStore, DiskFullMidEntryStopsCollectedEntriesButKeepsRecords) {
    Fixture fx;
    fx.store("files/h/C/one.txt", "one");
    ASSERT_TRUE(fx.st->insert_struct("Def", "file--1", small_record()));
    // Without this the last record would still be open and the size taken next would not be that
    // of the complete entries.
    ASSERT_TRUE(fx.st->end_open_entry());
    const std::int64_t complete = static_cast<std::int64_t>(fx.mem.data.size());

    auto big = fx.st->store_file("files/h/C/big.bin");
    ASSERT_TRUE(big);
    // The capacity limits the whole file, so the big entry has 300000 bytes to itself. One MiB
    // that cannot shrink is far more than that.
    fx.file.capacity = complete + 300000;
    const std::string mib = noise(1 << 20);
    Status st = ok();
    int written = 0;
    // Counts the writes that succeeded in full. The bound of 8 ends the loop if the failure never
    // comes, and the check behind it then reports that.
    while (st && written < 8) {
        st = big->writer->write(mib);
        if (st) ++written;
    }
    ASSERT_FALSE(st);
    const ArchiveError* ae = st.error().find<ArchiveError>();
    ASSERT_NE(ae, nullptr);
    EXPECT_TRUE(ae->entry_left_out());
    EXPECT_EQ(ae->failure.what, "entry");
    EXPECT_EQ(ae->failure.entry, "files/h/C/big.bin");
    EXPECT_EQ(ae->failure.bytes_written, static_cast<std::int64_t>(written) << 20);
    // This is the file's size at the moment of failure, with the partial entry still in it. The
    // later size check shows that it was then cut back to the complete part.
    EXPECT_EQ(ae->failure.archive_bytes, complete + 300000);
    EXPECT_EQ(ae->failure.error, "write archive.zip: no space left on device");
    EXPECT_EQ(ae->failure.time, "2024-03-05T14:07:09Z");
    const std::string desc = "in the entry files/h/C/big.bin after " + std::to_string(ae->failure.bytes_written) +
                             " bytes of it, the archive's file at " + std::to_string(complete + 300000) +
                             " bytes: write archive.zip: no space left on device";
    EXPECT_EQ(st.error().message(), "writing the archive failed (" + desc + "): the entry was left out of the archive");
    // The failure is logged once, and the line tells the reader what the archive still takes.
    ASSERT_EQ(fx.logged.size(), 1u);
    EXPECT_EQ(fx.logged[0], "quarrion: " + st.error().message() +
                                "; the archive takes no more collected entries, only the collection's records (summary/, "
                                "logs/), and is closed with every complete entry");
    EXPECT_EQ(static_cast<std::int64_t>(fx.mem.data.size()), complete);
    // The left-out entry's writer keeps answering with the same failure.
    EXPECT_EQ(big->writer->write("x").error().message(), st.error().message());

    // Collected entries and records under artifacts/ are refused; summaries and logs are not.
    const std::string refused_tail = " was not written: writing the archive failed before (at files/h/C/big.bin: write "
                                     "archive.zip: no space left on device), and the archive takes no more collected entries";
    auto next = fx.st->store_file("files/h/C/two.txt");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "files/h/C/two.txt" + refused_tail);
    // A refusal is an ArchiveError too, but no part of that entry was begun, so it does not count
    // as left out. Its text names both the refused entry and the failure that caused the refusal.
    EXPECT_FALSE(next.error().find<ArchiveError>()->entry_left_out());
    EXPECT_EQ(fx.st->insert_struct("Def", "file--2", small_record()).error().message(),
              "artifacts/Def/file--2.json" + refused_tail);
    // Gives the disk room again, so that the summary and log entries below can be written.
    fx.file.capacity.reset();
    fx.store("summary/incomplete.json", "{}");
    fx.store("logs/extra.log", "x");
    auto loaded = fx.st->load_file("files/h/C/one.txt");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, "one");

    auto failed = fx.st->archive_failed();
    auto stopped = fx.st->archive_stopped();
    ASSERT_TRUE(failed && stopped);
    EXPECT_EQ(failed->message(), st.error().message());
    auto [list, more] = fx.st->archive_failures();
    // The two refusals above are not in the list: it holds real failures of the file only.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(more, 0);
    EXPECT_EQ(json::compact(list[0]),
              R"({"what":"entry","entry":"files/h/C/big.bin","bytes_written":)" + std::to_string(ae->failure.bytes_written) +
                  R"(,"archive_bytes":)" + std::to_string(complete + 300000) +
                  R"(,"error":"write archive.zip: no space left on device","left_out":true,"time":"2024-03-05T14:07:09Z"})");

    // The close succeeds in spite of the earlier failure, because the file was cut back to a sound
    // state. The final count leaves out big.bin, so files is 1.
    ASSERT_TRUE(fx.st->close());
    EXPECT_TRUE(fx.st->finished());
    EXPECT_EQ(fx.names(), (std::vector<std::string>{"files/h/C/one.txt", "artifacts/Def/file--1.json",
                                                    "summary/incomplete.json", "logs/extra.log", "logs/collect.log"}));
    EXPECT_TRUE(fx.entry("logs/collect.log")
                    .ends_with("quarrion: archive entries: 5 (artifacts=1 files=1 logs=2 summary=1; this log entry "
                               "included)\n"));
}

TEST(ZipStore, AFileThatCannotBeCutBackMakesTheStoreStuck) {
    Fixture fx;
    fx.store("files/a", "a");
    auto open = fx.st->store_file("files/b");
    ASSERT_TRUE(open);
    // Both faults are needed. The failed write leaves a partial entry, and the failed truncate
    // means it cannot be removed, so anything written after it would follow broken data.
    fx.file.fail_truncate = true;
    fx.file.fail_next_write = true;
    auto st = open->writer->write(noise(300000));
    ASSERT_FALSE(st);
    const ArchiveError* ae = st.error().find<ArchiveError>();
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->failure.cut_back_error, "truncate archive.zip: operation not permitted");
    EXPECT_EQ(st.error().message(), "writing the archive failed (" + ae->failure.description() +
                                        "), and its file could not be cut back (truncate archive.zip: operation not "
                                        "permitted): nothing more is written to it");
    // Nothing is taken any more, records and the log included; close gives the same error.
    EXPECT_EQ(fx.st->store_file("summary/x").error().message(), st.error().message());
    EXPECT_EQ(fx.st->store_file("logs/x").error().message(), st.error().message());
    EXPECT_EQ(fx.st->insert_struct("a", "b", small_record()).error().message(), st.error().message());
    const std::size_t size = fx.mem.data.size();
    auto closed = fx.st->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), st.error().message());
    EXPECT_FALSE(fx.st->finished());
    EXPECT_EQ(fx.mem.data.size(), size);  // no central directory
    // The log is closed by the attempt to close, even though that attempt failed.
    EXPECT_EQ(fx.st->write_log("x\n").error().message(), "store closed");
    auto [list, more] = fx.st->archive_failures();
    EXPECT_EQ(list.size(), 1u);
}

TEST(ZipStore, FailedFlushAtClose) {
    Fixture fx;
    fx.store("files/a", "a");
    // Every byte is written, and only the flush to the disk fails. The file therefore still parses
    // as a complete archive below, yet the store must not call itself finished.
    fx.file.fail_sync = true;
    auto st = fx.st->close();
    ASSERT_FALSE(st);
    const ArchiveError* ae = st.error().find<ArchiveError>();
    ASSERT_NE(ae, nullptr);
    EXPECT_TRUE(ae->close);
    EXPECT_EQ(ae->failure.what, "flush at close");
    EXPECT_EQ(ae->failure.error, "sync archive.zip: input/output error");
    // Nothing is cut back after a failed flush, so the reported size is that of the file as it
    // stands.
    EXPECT_EQ(ae->failure.archive_bytes, static_cast<std::int64_t>(fx.mem.data.size()));
    EXPECT_FALSE(ae->failure.left_out);
    EXPECT_EQ(st.error().message(), "closing the archive failed: the flush of its file to the disk: sync archive.zip: "
                                    "input/output error");
    EXPECT_FALSE(fx.st->finished());
    ASSERT_TRUE(fx.st->archive_failed());
    EXPECT_TRUE(fx.st->archive_failed()->close);
    EXPECT_TRUE(fx.logged.empty());  // closing failures are not logged here
    EXPECT_TRUE(parse_zip(fx.mem.data));
}

TEST(ZipStore, CentralDirectoryFailureAtClose) {
    Fixture fx;
    fx.store("files/a", "a");
    ASSERT_TRUE(fx.st->end_open_entry());
    ASSERT_TRUE(fx.st->write_log("line\n"));
    // Room for the final log entry, not for the directory behind it.
    fx.file.capacity = static_cast<std::int64_t>(fx.mem.data.size()) + 30 + 16 + 20 + 18 + 200 + 10 + 16 + 40;
    auto st = fx.st->close();
    ASSERT_FALSE(st);
    const ArchiveError* ae = st.error().find<ArchiveError>();
    ASSERT_NE(ae, nullptr);
    EXPECT_TRUE(ae->close);
    EXPECT_EQ(ae->failure.what, "central directory");
    EXPECT_EQ(ae->failure.entry, "");
    EXPECT_FALSE(ae->failure.left_out);
    EXPECT_EQ(st.error().message(), "closing the archive failed: its central directory, the archive's file at " +
                                        std::to_string(*fx.file.capacity) + " bytes: write archive.zip: no space left on device");
    EXPECT_EQ(fx.err_text, "");  // the log entry itself was written
    EXPECT_FALSE(fx.st->finished());
}

TEST(ZipStore, LogEntryAndCloseBothFailing) {
    Fixture fx;
    fx.store("files/a", "a");
    ASSERT_TRUE(fx.st->end_open_entry());
    // 40 bytes hold neither the log entry nor, after the file is cut back, the directory, so one
    // close fails twice.
    fx.file.capacity = static_cast<std::int64_t>(fx.mem.data.size()) + 40;
    auto st = fx.st->close();
    ASSERT_FALSE(st);
    // The log entry failed (left out, the file cut back), then the directory did too.
    ASSERT_TRUE(fx.err_text.starts_with("store: writing the log entry failed: writing the archive failed (in the entry "
                                        "logs/collect.log after "));
    EXPECT_TRUE(fx.err_text.ends_with(": the entry was left out of the archive\n"));
    // The error found here is the directory's, since that is what stopped the close. The log
    // failure is only added to the outer message.
    const ArchiveError* ae = st.error().find<ArchiveError>();
    ASSERT_NE(ae, nullptr);
    EXPECT_TRUE(ae->close);
    EXPECT_EQ(ae->failure.what, "central directory");
    // Takes the log failure's own text out of the standard error line; the line feed at its end is
    // dropped below, because the close error carries the text in brackets.
    const std::string log_err = fx.err_text.substr(std::string("store: writing the log entry failed: ").size());
    EXPECT_EQ(st.error().message(), ae->message() + " (writing the log entry also failed: " +
                                        log_err.substr(0, log_err.size() - 1) + ")");
    auto [list, more] = fx.st->archive_failures();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].entry, "logs/collect.log");
    // The first failure stays the one that is reported, even though the directory's failure came
    // later and ended the close.
    EXPECT_EQ(fx.st->archive_failed()->failure.entry, "logs/collect.log");
}

TEST(ZipStore, TwentyFailuresAreListedAndTheRestCounted) {
    Fixture fx;
    fx.store("files/a", "a");
    ASSERT_TRUE(fx.st->end_open_entry());
    // Summary names are used because they are still tried after the first failure. Names under
    // files/ would be refused without touching the file and would add nothing to the list.
    for (int i = 0; i < 25; ++i) {
        // The fault covers a single write, so it is set again for each round. It strikes in
        // store_file itself, before there is a writer.
        fx.file.fail_next_write = true;
        auto f = fx.st->store_file("summary/s" + std::to_string(i));
        ASSERT_FALSE(f);
        ASSERT_NE(f.error().find<ArchiveError>(), nullptr);
    }
    auto [list, more] = fx.st->archive_failures();
    // The first 20 failures are kept in order and the other 5 are only counted, which bounds the
    // list on a disk that keeps failing.
    EXPECT_EQ(list.size(), 20u);
    EXPECT_EQ(more, 5);
    EXPECT_EQ(list[0].entry, "summary/s0");
    EXPECT_EQ(list[19].entry, "summary/s19");
    EXPECT_EQ(fx.st->archive_failed()->failure.entry, "summary/s0");
    EXPECT_EQ(fx.st->archive_stopped()->failure.entry, "summary/s0");
    ASSERT_TRUE(fx.st->close());
    EXPECT_EQ(fx.names(), (std::vector<std::string>{"files/a", "logs/collect.log"}));
}

TEST(ZipStore, ARotationThatFailsTheFileRefusesTheCollectedEntryBehindIt) {
    Fixture fx;
    fx.store("files/a", "a");
    ASSERT_TRUE(fx.st->end_open_entry());
    // Exactly the rotation limit, so the next store_file writes a log part before its own entry,
    // and the fault set below strikes that part.
    ASSERT_TRUE(fx.st->write_log(std::string(16u << 20, 'l')));
    fx.file.fail_next_write = true;
    auto f = fx.st->store_file("files/b");
    ASSERT_FALSE(f);
    // The entry behind the log part was never begun, so it is reported as refused; the recorded
    // failure names logs/collect.1.log.
    EXPECT_EQ(f.error().find<ArchiveError>()->refused, "files/b");
    EXPECT_EQ(fx.st->archive_failed()->failure.entry, "logs/collect.1.log");
    ASSERT_TRUE(fx.st->close());
    // The number of the lost part is not used again: the final log is part 2, and the gap shows
    // that one is missing.
    EXPECT_EQ(fx.names(), (std::vector<std::string>{"files/a", "logs/collect.2.log"}));
}

TEST(ZipStore, ErrorsThatAreNotFileFailuresPassThrough) {
    Fixture fx;
    auto missing = fx.st->load_file("nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "zip: file not found");
    // A missing name says nothing about the state of the file, so it is not an ArchiveError and
    // does not stop the store.
    EXPECT_EQ(missing.error().find<ArchiveError>(), nullptr);
    // The zip format stores the length of a name in 16 bits. The name is turned down with an
    // error, and the store goes on taking entries.
    auto longname = fx.st->store_file(std::string(70000, 'n'));
    ASSERT_FALSE(longname);
    EXPECT_EQ(longname.error().message(), "zip: entry name is 70000 bytes, longer than the zip limit of 65535 bytes");
    EXPECT_FALSE(fx.st->archive_failed());
    fx.store("files/ok");
    ASSERT_TRUE(fx.st->close());
    EXPECT_EQ(fx.st->close().error().message(), "store closed");
    EXPECT_EQ(fx.st->store_file("x").error().message(), "store closed");
}


// A disk that fills at any point, from a few KB on: the room held ahead always lets the
// archive close, with every entry that was complete before the failure (the record
// summaries too, when the disk had any room for them) and nothing past the end record.
TEST(ZipStore, ArchiveOnAFullDiskAlwaysCloses) {
    // The sizes run from less than the first record needs to more than the whole run writes, so
    // the disk fills at a different step each time.
    const std::int64_t capacities[] = {1500, 4000, 12000, 40000, 120000, 400000, 900000, 2500000, 64000000};
    for (std::int64_t capacity : capacities) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        Fixture fx(/*hold_room=*/true);
        fx.file.capacity = capacity;
        std::vector<std::string> complete;  // entries whose every write succeeded
        auto put = [&](const std::string& name, const std::string& content) {
            auto f = fx.st->store_file(name);
            if (!f) return false;
            if (!f->writer->write(content)) return false;
            // Ending the entry here brings out failures that appear only when the last compressed
            // bytes are written. A name is listed as complete only after that.
            if (!fx.st->end_open_entry()) return false;
            complete.push_back(f->name);
            return true;
        };
        // The 20000 bytes of noise cannot shrink, so with the three smallest capacities this first
        // record already fails and the loop below does not run.
        put("artifacts/_config/definitions.json", std::string(60000, '{') + noise(20000));
        for (int i = 0; i < 40 && !fx.st->archive_stopped(); ++i) {
            (void)fx.st->write_log(format("2024/03/05 14:07:09 collector.cpp:1: Collecting item %d of a long run\n", i));
            if (!put(format("files/h/C/f%d.bin", i), noise(static_cast<std::size_t>(1000 + (i % 7) * 90000)))) continue;
            (void)put(format("artifacts/D/file--%d.json", i), "{\"name\":\"f" + std::to_string(i) + "\"}");
        }
        const bool full = fx.st->archive_stopped().has_value();
        // The 40 files hold 10390000 bytes that cannot shrink: more than the 2500000 of the second
        // largest capacity and well under the largest. Only the last case should therefore end
        // without a full disk.
        EXPECT_EQ(full, capacity < 64000000);
        // The log file beside the archive takes whatever space the failure gave back.
        if (full) fx.file.capacity = static_cast<std::int64_t>(fx.mem.data.size());
        // The close's records: what the run writes when it ends.
        const bool summary = put("summary/incomplete.json", std::string(1500, ' ') + "{\"incomplete\": true}");
        (void)put("summary/sizes.json", "{\"total\": 1}");
        Status closed = fx.st->close();
        ASSERT_TRUE(closed) << closed.error().message();
        ASSERT_TRUE(fx.st->finished());

        // The file is the archive and nothing more, and holds what was complete, in order.
        ZipInfo z = fx.zip();
        // An end record without a comment takes 22 bytes, and a zip file with no entries consists
        // of that alone.
        ASSERT_GE(fx.mem.data.size(), 22u);
        EXPECT_LE(static_cast<std::int64_t>(fx.mem.data.size()), capacity);
        std::vector<std::string> names;
        for (const auto& e : z.entries) names.push_back(e.name);
        std::vector<std::string> dropped;  // complete entries given up to keep room for the close
        for (const auto& line : fx.logged) {
            // The names of entries given up are known only from the store's log lines, so the name
            // is cut out from between the prefix and this phrase. A change in that wording would
            // break the comparison below.
            if (auto at = line.find(" was left out of the archive too"); at != std::string::npos) {
                dropped.push_back(line.substr(std::string("quarrion: ").size(), at - std::string("quarrion: ").size()));
            }
        }
        std::vector<std::string> want;
        // Keeps the order of writing, so the comparison also shows that giving up entries did not
        // disturb the others.
        for (const auto& n : complete) {
            if (std::find(dropped.begin(), dropped.end(), n) == dropped.end()) want.push_back(n);
        }
        // The log entry is the last one if it could be written. It is taken off because the list
        // of wanted names holds only what put stored.
        const std::string log_name = names.empty() ? "" : names.back();
        if (log_name == "logs/collect.log") names.pop_back();
        EXPECT_EQ(names, want);
        // Below 12000 bytes the summary and the log may find no room, so those cases only require
        // that the archive closes and holds the right entries.
        if (capacity >= 12000) {
            EXPECT_TRUE(summary);
            EXPECT_EQ(log_name, "logs/collect.log");
        }
        // Only what the close needed was given up: at most the entries of one file.
        EXPECT_LE(dropped.size(), 2u);
    }
}
}  // namespace
}  // namespace qn::store
