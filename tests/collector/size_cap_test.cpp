// Size caps: what a capped FILE source copies and withholds, in which order, the cut of a
// file that grows during its copy, and the summary records an analyst reads afterwards.
#include <gtest/gtest.h>

#include "doublestar/glob.h"
#include "fixture.h"

namespace qn::testing {
namespace {

using collector::File;

// The tests here run a collector over a fake file system and an in-memory store, then compare
// three views of a capped source: the File records it returns, the log text and the JSON records
// kept in the store. A test sets up files, calls make(), builds a source with its caps, and
// collects it, mostly through run(), which indexes the result by file name. attr, capRecord and
// count then pick out a single attribute, the summary record of a definition and the number of
// times a log text occurs. The log and the store build up over a whole test, so tests that collect
// twice use separate definition names or clear the log.
class SizeCapTest : public CollectorFixture {
protected:
    // Collects s under its own Parent and indexes the files by bare name, so two files of the same
    // name in different directories would collapse into one. A failed collection is reported but
    // does not stop the test: the map comes back empty, and a later by["x"] then yields a default
    // File.
    std::map<std::string, File> run(artifacts::Source s) {
        auto r = col->collectFile(s.Parent, s);
        EXPECT_TRUE(r.has_value());
        std::map<std::string, File> by;
        if (r) {
            for (const auto& f : *r) by[f.Name] = f;
        }
        return by;
    }
    // Returns the attribute as JSON text: a string keeps its quotes ("\"max_size\"") while a
    // number is bare (1000). A missing key gives an empty string, which differs from an empty JSON
    // string, since that would still have its two quotes.
    static std::string attr(const File& f, const std::string& key) {
        auto it = f.Attributes.find(key);
        return it == f.Attributes.end() ? "" : it->second.text();
    }
    // The size-cap record of a definition, or empty.
    std::string capRecord(const std::string& def) {
        // The match is on compact JSON with no space after the colon. The first matching record
        // wins.
        for (const auto& [name, json] : store.records_of(def)) {
            if (json.find("\"type\":\"size_cap\"") != std::string::npos) return json;
        }
        return "";
    }
    int count(const std::string& text) const {
        int n = 0;
        // The search resumes one character after each hit, so n grows by one per occurrence and
        // the loop ends at npos.
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_F(SizeCapTest, MaxSizeTakesAFileOfExactlyTheCapAndWithholdsOneByteMore) {
    files.add_file("C:\\c\\at.bin", std::string(2 * 1024 * 1024, 'a'));
    files.add_file("C:\\c\\over.bin", std::string(2 * 1024 * 1024 + 1, 'o'));
    make();
    auto s = file_source("Cap", {"C:\\c\\at.bin", "C:\\c\\over.bin"});
    // The cap is inclusive: at.bin holds exactly 2097152 bytes and is copied, while over.bin with
    // 2097153 is withheld.
    s.Attributes.MaxSize = 2 * 1024 * 1024;
    auto by = run(s);
    EXPECT_EQ(store.entries[by["at.bin"].ExportPath].size(), 2u * 1024 * 1024);
    EXPECT_TRUE(by["at.bin"].Errors.empty());
    const File& over = by["over.bin"];
    EXPECT_TRUE(over.ExportPath.empty());
    EXPECT_EQ(attr(over, "content_withheld"),
              "\"larger than this source's max_size 2 MB (2097152 bytes) (issue #124)\"");
    EXPECT_EQ(attr(over, "size_cap"), "\"max_size\"");
    EXPECT_TRUE(logged("C/c/over.bin: content not copied, larger than this source's max_size 2 MB (2097152 bytes) "
                       "(issue #124)"));
    EXPECT_TRUE(logged("FILE Cap: size cap (max_size 2 MB (2097152 bytes), max_total none): copied 1 file(s), 2097152 "
                       "bytes; withheld 1 file(s) over max_size (2097153 bytes), 0 over max_total (0 bytes); "
                       "truncated 0"))
        << log;
    // The expected text stops inside the note, without a closing quote, so the note may go on. The
    // order of the keys before it is part of the check.
    std::string rec = capRecord("Cap");
    EXPECT_NE(rec.find(R"("type":"size_cap","artifact":"Cap","max_size":2097152,"copied":1,"copied_bytes":2097152,)"
                       R"("over_max_size":1,"over_max_size_bytes":2097153,"over_max_total":0,"over_max_total_bytes":0,)"
                       R"("truncated":0,"note":"files of this source were recorded without content)"),
              std::string::npos)
        << rec;
}

TEST_F(SizeCapTest, MaxTotalCopiesTheNewestFirstAndFillTakesSmallerOnes) {
    const std::int64_t mb = 1024 * 1024;
    // small_copied is the expected fate of the 1 MB file. Under the 16 MB total, huge (17) is
    // refused on its own, new (10) is copied and leaves 6, and mid (8) does not fit. Without fill
    // the total closes there and small is withheld although it would fit; with fill it is still
    // tried and brings the total to 11 MB.
    struct Row {
        bool fill;
        bool small_copied;
    } rows[] = {{false, false}, {true, true}};
    // Both rows share one collector and one store. Separate directories and definition names keep
    // their files and records apart.
    make();
    for (const auto& row : rows) {
        // Listed oldest first; collected newest first.
        const std::string dir = row.fill ? "C:\\fill\\" : "C:\\t\\";
        const std::string def = row.fill ? "Fill" : "Total";
        files.add_file(dir + "small.bin", std::string(1 * mb, 's'), Time{1000, 0});
        files.add_file(dir + "mid.bin", std::string(8 * mb, 'm'), Time{2000, 0});
        files.add_file(dir + "new.bin", std::string(10 * mb, 'n'), Time{3000, 0});
        files.add_file(dir + "huge.bin", std::string(17 * mb, 'h'), Time{4000, 0});
        // Drops the previous row's lines, so the messages printed on failure and the positions
        // searched below belong to this row.
        log.clear();
        auto s = file_source(def, {dir + "*"});
        s.Attributes.MaxTotal = 16 * mb;
        s.Attributes.MaxTotalFill = row.fill;
        // Calls collectFile directly because run() returns a map sorted by name, which would hide
        // the order of the records checked next.
        auto r = col->collectFile(def, s);
        // Must be an ASSERT, since the lines below dereference r.
        ASSERT_TRUE(r.has_value());
        // Records come back in path order.
        std::vector<std::string> names;
        for (const auto& f : *r) names.push_back(f.Name);
        EXPECT_EQ(names, (std::vector<std::string>{"huge.bin", "mid.bin", "new.bin", "small.bin"}));
        std::map<std::string, File> by;
        for (const auto& f : *r) by[f.Name] = f;
        EXPECT_EQ(attr(by["huge.bin"], "content_withheld"),
                  "\"larger than this source's whole max_total 16 MB (16777216 bytes) (issue #124)\"");
        EXPECT_FALSE(by["new.bin"].ExportPath.empty()) << "the whole-total refusal must not close the total";
        EXPECT_EQ(attr(by["mid.bin"], "content_withheld"),
                  "\"over this source's max_total 16 MB (16777216 bytes): the newer files of the source took it "
                  "(issue #124)\"");
        EXPECT_EQ(by["small.bin"].ExportPath.empty(), !row.small_copied) << "fill " << row.fill;
        const std::string view = row.fill ? "C/fill/" : "C/t/";
        // Gives the position of a file's first "Collect FILE" line. Withheld files have that line
        // too, so comparing positions shows the collection order, which the path-ordered records
        // do not.
        auto at = [&](const std::string& name) { return log.find("Collect FILE " + view + name); };
        ASSERT_NE(at("huge.bin"), std::string::npos) << log;
        EXPECT_LT(at("huge.bin"), at("new.bin"));
        EXPECT_LT(at("new.bin"), at("mid.bin"));
        EXPECT_LT(at("mid.bin"), at("small.bin"));
        EXPECT_EQ(store.records_of(def).size(), 5u);  // four files and the cap's record
    }
}

TEST_F(SizeCapTest, AFileThatGrowsDuringItsCopyIsCutAtTheCap) {
    const std::int64_t mb = 1024 * 1024;
    files.add_file("C:\\g\\grows.log", std::string(1 * mb, 'g'));
    // The listed size of 1 MB is below the 2 MB cap, so a check of the size before the copy lets
    // the file through. The cap is reached only by the bytes that arrive while it is being read.
    files.grow("C:\\g\\grows.log", std::string(2 * mb, 'h'));
    make();
    auto s = file_source("Grow", {"C:\\g\\grows.log"});
    s.Attributes.MaxSize = 2 * mb;
    // Copied by value because run() returns a temporary map; a reference to its element would
    // dangle after this statement.
    const File f = run(s)["grows.log"];
    EXPECT_EQ(store.entries[f.ExportPath].size(), std::size_t(2 * mb));
    // Size follows the bytes in the copy, not the 1 MB listed before it. The listed size survives
    // in the first error below.
    EXPECT_EQ(f.Size, 2 * mb);
    EXPECT_EQ(attr(f, "content_truncated"),
              "\"the file grew past this source's size cap during the copy: the copy holds its first 2097152 bytes "
              "(issue #124)\"");
    EXPECT_EQ(f.Errors, (std::vector<std::string>{"filesize parsed is 1048576, copied 2097152 bytes",
                                                  "copy truncated at 2097152 bytes by the size cap of the source"}));
    EXPECT_NE(capRecord("Grow").find(R"("truncated":1,)"), std::string::npos) << capRecord("Grow");

    // A later skip_copied source knows this copy is partial.
    auto later = file_source("Later", {"C:\\g\\grows.log"});
    // Runs on the same collector, which remembers what Grow copied. The reason names that earlier
    // source and repeats its truncation text, so a reader is not sent to a copy that looks whole.
    later.Attributes.SkipCopied = true;
    const File again = run(later)["grows.log"];
    EXPECT_EQ(attr(again, "content_withheld"),
              "\"Grow copied only part of it: the file grew past this source's size cap during the copy: the copy "
              "holds its first 2097152 bytes (issue #124)\"");
}

TEST_F(SizeCapTest, OnlyTheFirstTwentyWithheldFilesAreLoggedAndQuietSourcesLeaveNoRecord) {
    std::vector<std::string> paths;
    for (int i = 0; i < 21; ++i) {
        // Counting from 100 keeps the names equally long, f100 to f120, so their text order
        // matches their numeric order.
        std::string p = "C:\\many\\f" + std::to_string(100 + i) + ".bin";
        files.add_file(p, std::string(10, 'x'));
        paths.push_back(p);
    }
    make();
    auto s = file_source("Many", paths);
    s.Attributes.MaxSize = 5;
    auto by = run(s);
    EXPECT_EQ(by.size(), 21u);
    // Only the log lines stop at 20. The record below still counts 21 files and 21 * 10 = 210
    // bytes.
    EXPECT_EQ(count(": content not copied, larger than this source's max_size 5 bytes (issue #124)"), 20);
    EXPECT_NE(capRecord("Many").find(R"("over_max_size":21,"over_max_size_bytes":210,)"), std::string::npos);

    // The same file that Many withheld now fits under 1024 bytes. With nothing withheld or cut
    // there is no size_cap record, but the summary line is still logged.
    auto quiet = file_source("Quiet", {paths[0]});
    quiet.Attributes.MaxSize = 1024;
    run(quiet);
    EXPECT_EQ(capRecord("Quiet"), "");
    EXPECT_TRUE(logged("FILE Quiet: size cap (max_size 1 KB (1024 bytes), max_total none): copied 1 file(s), 10 bytes;"));
}

TEST_F(SizeCapTest, KeepFreeAsksTheOutputVolume) {
    files.add_file("C:\\k\\a.bin", std::string(600, 'a'));
    files.add_file("C:\\k\\b.bin", std::string(300, 'b'));
    std::int64_t free = 1000;
    // The lambda refers to the local above, so collecting has to finish inside this test body. The
    // answer stays at 1000 even after a file is copied.
    setup.output_free = [&free]() -> Result<std::int64_t> { return free; };
    make();
    auto s = file_source("Keep", {"C:\\k\\a.bin", "C:\\k\\b.bin"});
    // a.bin would leave 1000 - 600 = 400 bytes, below 512, and is withheld. b.bin would leave 1000
    // - 300 = 700 and is copied, so one refusal does not close the source.
    s.Attributes.KeepFree = 512;
    s.Attributes.HashWithheld = true;  // keep_free withholdings are never read for a hash
    auto by = run(s);
    EXPECT_EQ(attr(by["a.bin"], "content_withheld"),
              "\"the collection's output volume has 1000 bytes free: copying it would leave less than this source's "
              "keep_free 512 bytes (review of #222)\"");
    EXPECT_EQ(attr(by["a.bin"], "size_cap"), "\"keep_free\"");
    EXPECT_EQ(attr(by["a.bin"], "output_free_bytes"), "1000");
    EXPECT_FALSE(by["a.bin"].HasAttribute("hash_withheld"));
    EXPECT_FALSE(by["b.bin"].ExportPath.empty());
    EXPECT_NE(capRecord("Keep").find(R"("keep_free":512,"over_keep_free":1,"over_keep_free_bytes":600)"),
              std::string::npos)
        << capRecord("Keep");
    EXPECT_TRUE(logged("FILE Keep: size cap (max_size none, max_total none): copied 1 file(s), 300 bytes; withheld 0 "
                       "file(s) over max_size (0 bytes), 0 over max_total (0 bytes); truncated 0; keep_free 512 bytes: "
                       "withheld 1 file(s) (600 bytes)"))
        << log;
}

TEST_F(SizeCapTest, KeepFreeThatCannotBeAskedIsSaidOnceAndRecorded) {
    files.add_file("C:\\k\\a.bin", "aaaa");
    files.add_file("C:\\k\\b.bin", "bbbb");
    // A failed query does not withhold anything. Both files are copied, the warning appears once
    // rather than once per file, and the error text goes into the record, which is written here
    // although no file was withheld.
    setup.output_free = []() -> Result<std::int64_t> { return fail("the archive's place is not known"); };
    make();
    auto s = file_source("Unasked", {"C:\\k\\a.bin", "C:\\k\\b.bin"});
    s.Attributes.KeepFree = 1024;
    auto by = run(s);
    EXPECT_FALSE(by["a.bin"].ExportPath.empty());
    EXPECT_FALSE(by["b.bin"].ExportPath.empty());
    EXPECT_EQ(count("keep_free 1 KB (1024 bytes) not checked: the archive's place is not known; the source copies as "
                    "without it"),
              1);
    EXPECT_NE(capRecord("Unasked").find(R"("keep_free_unchecked":"the archive's place is not known")"),
              std::string::npos);
    EXPECT_NE(capRecord("Unasked").find(R"("copied":2,"copied_bytes":8,)"), std::string::npos) << capRecord("Unasked");
}

TEST_F(SizeCapTest, TheGlobMatchersOutcomeLeavesRecords) {
    for (int i = 0; i < 5; ++i) files.add_file("C:\\deep\\f" + std::to_string(i) + ".txt", "x");
    files.add_dir("C:\\locked\\inner");
    files.fail_list("C:\\locked\\inner", Error("Access is denied.").with_win32(5));
    make();
    // The match limit is global to the matcher, so it is saved and put back straight after the
    // collection, before any check, to keep it from reaching other tests.
    auto saved = doublestar::MaxMatches();
    doublestar::SetMaxMatches(3);
    // Five files against a limit of 3 give the truncation record for the first pattern; the
    // failing listing of inner gives the unreadable record for the second.
    col->Collect("Glob", file_source("Glob", {"C:\\deep\\*", "C:\\locked\\**"}));
    doublestar::SetMaxMatches(saved);
    std::string trunc, unread;
    for (const auto& [name, json] : store.records_of("Glob")) {
        if (json.find("\"type\":\"glob_truncation\"") != std::string::npos) trunc = json;
        if (json.find("\"type\":\"glob_unreadable\"") != std::string::npos) unread = json;
    }
    EXPECT_NE(trunc.find(R"("artifact":"Glob","pattern":"C/deep/*","kept":3,"limit":3,"note":"the pattern matched)"),
              std::string::npos)
        << trunc;
    EXPECT_NE(unread.find(R"("artifact":"Glob","pattern":"C/locked/**","count":1,"sample":["C/locked/inner: Access is denied."])"), std::string::npos)
        << unread;
}

}  // namespace
}  // namespace qn::testing
