// Each file is copied once per run: later sources point at the earlier entry, a changed
// file is copied again (or, for skip_copied, only described), and what a source withheld
// stays withheld for skip_copied sources.
#include <map>
#include <gtest/gtest.h>

#include "collector/dedup.h"
#include "fixture.h"

namespace qn::testing {
namespace {

using collector::File;

class CopyOnceTest : public CollectorFixture {
protected:
    File collect(const std::string& def, const std::string& path, bool skip_copied = false) {
        auto s = file_source(def, {path});
        s.Attributes.SkipCopied = skip_copied;
        auto r = col->collectFile(def, s);
        EXPECT_TRUE(r.has_value());
        EXPECT_EQ(r->size(), 1u);
        return r->empty() ? File{} : r->front();
    }
    static std::string attr(const File& f, const std::string& key) {
        auto it = f.Attributes.find(key);
        return it == f.Attributes.end() ? "" : it->second.text();
    }
    std::size_t files_stored() const {
        std::size_t n = 0;
        for (const auto& [name, content] : store.entries) n += name.starts_with("files/");
        return n;
    }
};

// Thousands of files, two keys each: every key finds its own file after the key table has
// grown many times, a key remembered again points at the later copy, and a key never
// remembered finds nothing.
TEST(CopyMemory, EveryKeyFindsItsOwnFileAtScale) {
    collector::CopyMemory mem;
    const collector::SourceStamp stamp{10, 1700000000, 0};
    auto path_of = [](int i) { return "C/Users/u/f" + std::to_string(i) + ".txt"; };
    auto keys_of = [&](int i) {
        return std::vector<std::string>{std::string("p") + '\0' + path_of(i),
                                        std::string("r") + '\0' + "c:\\users\\u\\f" + std::to_string(i) + ".txt"};
    };
    // Most records have the stamp's size and the three digests; the others are kept apart.
    auto size_of = [](int i) { return i % 11 == 0 ? 12.0 : 10.0; };
    auto hashes_of = [](int i) -> std::map<std::string, std::string> {
        if (i % 13 == 0) return {{"SHA-256", "not hex " + std::to_string(i)}};
        return {{"MD5", std::string(32, 'a')}, {"SHA-1", std::string(40, 'b')}, {"SHA-256", std::string(64, 'c')}};
    };
    auto remember = [&](int i, const std::string& export_path) {
        File f;
        f.Artifact = "Def" + std::to_string(i % 7);
        f.ExportPath = export_path;
        f.Size = size_of(i);
        f.Hashes = hashes_of(i);
        mem.RememberCopy(keys_of(i), f, path_of(i), 0, stamp);
    };
    constexpr int kFiles = 5000;
    for (int i = 0; i < kFiles; ++i) remember(i, "files/C/Users/u/f" + std::to_string(i) + ".txt");
    remember(42, "files/C/Users/u/f42 (2).txt");
    for (int i = 0; i < kFiles; ++i) {
        for (const auto& key : keys_of(i)) {
            File g;
            ASSERT_TRUE(mem.EarlierCopy(g, path_of(i), {key}, stamp, false)) << i;
            const std::string want = i == 42 ? "files/C/Users/u/f42 (2).txt" : "files/C/Users/u/f" + std::to_string(i) + ".txt";
            ASSERT_EQ(g.ExportPath, want);
            ASSERT_EQ(g.Hashes, hashes_of(i)) << i;
            ASSERT_EQ(g.Size, size_of(i)) << i;
            ASSERT_EQ(g.Attributes.at("duplicate_of").text(),
                      R"({"artifact":"Def)" + std::to_string(i % 7) + R"(","path":")" + path_of(i) + R"("})");
        }
    }
    File none;
    bool found = true;
    EXPECT_FALSE(mem.EarlierCopy(none, "C/other", {std::string("p") + '\0' + "C/other"}, stamp, false, &found));
    EXPECT_FALSE(found);
}

// A file's path and its host path name one place when no link is on the way: the memory
// keeps one key for both, and either spelling of that place finds the copy.
TEST(CopyMemory, APathAndTheSameHostPathAreOneKey) {
    collector::CopyMemory mem;
    const collector::SourceStamp stamp{10, 1700000000, 0};
    // Host paths as the view gives them: lower case, drive and colon, forward slashes.
    const std::map<std::string, std::string> hosts = {
        {"C/Users/u/a.txt", "c:/users/u/a.txt"},      // no link on the way
        {"C/Link/b.txt", "c:/target/b.txt"},          // through a junction
        {"C/Other/a-link.txt", "c:/users/u/a.txt"},   // another way to the first
        {"C/Target/b.txt", "c:/target/b.txt"},        // the second's own place
    };
    auto keys = [&](const std::string& path) {
        return collector::CopyKeysOf(path, [&](const std::string& p) { return hosts.at(p); });
    };
    auto remember = [&](const std::string& path) {
        File f;
        f.Artifact = "Def";
        f.ExportPath = "files/host/" + path;
        f.Size = 10;
        f.Hashes = {{"MD5", std::string(32, 'a')}, {"SHA-1", std::string(40, 'b')}, {"SHA-256", std::string(64, 'c')}};
        mem.RememberCopy(keys(path), f, path, 0, stamp);
    };
    remember("C/Users/u/a.txt");
    EXPECT_EQ(mem.copy_keys(), 1u);
    remember("C/Link/b.txt");
    EXPECT_EQ(mem.copy_keys(), 3u);
    const struct {
        std::string path, copy;
    } rows[] = {
        {"C/Users/u/a.txt", "files/host/C/Users/u/a.txt"},
        {"C/Other/a-link.txt", "files/host/C/Users/u/a.txt"},
        {"C/Link/b.txt", "files/host/C/Link/b.txt"},
        {"C/Target/b.txt", "files/host/C/Link/b.txt"},
    };
    for (const auto& row : rows) {
        File g;
        ASSERT_TRUE(mem.EarlierCopy(g, row.path, keys(row.path), stamp, false)) << row.path;
        EXPECT_EQ(g.ExportPath, row.copy) << row.path;
    }
    // A path key alone, as a stream's is, still finds its file.
    File g;
    EXPECT_TRUE(mem.EarlierCopy(g, "C/Users/u/a.txt", {std::string("p\0c/users/u/a.txt", 17)}, stamp, false));
    File none;
    EXPECT_FALSE(mem.EarlierCopy(none, "C/Users/u/b.txt", {std::string("p\0c/users/u/b.txt", 17)}, stamp, false));
}

// Paths are kept as what differs from the previous copy's: a path inside the previous one, a
// shorter one, the same one again, one with nothing in common, non-ASCII names, and export
// paths kept whole, across several restarts, each come back as they were.
TEST(CopyMemory, PathsComeBackWhateverTheyShareWithThePreviousOne) {
    collector::CopyMemory mem;
    const collector::SourceStamp stamp{10, 1700000000, 0};
    const std::vector<std::string> seeds = {"C/Users/u/a.txt",  "C/Users/u/a.txt.bak", "C/Users/u/a",
                                            "C/Users/u/a",      "D/x",                 "C/Users/\xc3\xa9t\xc3\xa9/b",
                                            "C/Users/\xc3\xa9t/b", "C/Users/u/a.txt"};
    std::vector<std::pair<std::string, std::string>> copies;  // path, export path
    for (int round = 0; round < 6; ++round) {
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            const std::string path = seeds[i] + (round % 2 == 0 ? "" : std::to_string(round));
            // Every third copy's export path is not the prefix and the path: kept whole.
            const std::string exp = copies.size() % 3 == 0 ? "files/other/" + std::to_string(copies.size())
                                                           : "files/host/" + path;
            copies.emplace_back(path, exp);
        }
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        File f;
        f.Artifact = "Def";
        f.ExportPath = copies[i].second;
        f.Size = 10;
        f.Hashes = {{"MD5", std::string(32, 'a')}, {"SHA-1", std::string(40, 'b')}, {"SHA-256", std::string(64, 'c')}};
        mem.RememberCopy({"k" + std::to_string(i)}, f, copies[i].first, 0, stamp);
    }
    for (std::size_t i = 0; i < copies.size(); ++i) {
        File g;
        ASSERT_TRUE(mem.EarlierCopy(g, "any", {"k" + std::to_string(i)}, stamp, false)) << i;
        EXPECT_EQ(g.ExportPath, copies[i].second) << i;
        EXPECT_EQ(g.Attributes.at("duplicate_of").text(), R"({"artifact":"Def","path":")" + copies[i].first + R"("})")
            << i;
    }
}

TEST_F(CopyOnceTest, ASecondSourceReusesTheCopyUntilTheFileChanges) {
    const std::string sam = "C:\\Windows\\System32\\config\\SAM";
    files.add_file(sam, "hive-v1", Time{1700000000, 5});
    make();
    File first = collect("HiveA", sam);
    ASSERT_FALSE(first.ExportPath.empty());
    EXPECT_EQ(attr(first, "secret"), "\"local account password hashes (SAM hive)\"");
    EXPECT_EQ(attr(first, "secret_rule"), "\"system32/config/sam\"");

    // Another definition, another spelling of the same path.
    File second = collect("HiveB", "c:\\windows\\system32\\CONFIG\\sam");
    EXPECT_EQ(second.ExportPath, first.ExportPath);
    EXPECT_EQ(second.Size, first.Size);
    EXPECT_EQ(second.Hashes, first.Hashes);
    EXPECT_EQ(attr(second, "duplicate_of"), R"({"artifact":"HiveA","path":"C/Windows/System32/config/SAM"})");
    EXPECT_EQ(files_stored(), 1u);

    // The hive was written to: a plain source copies it again and says what it replaced.
    files.add_file(sam, "hive-v2-longer", Time{1700000100, 0});
    File third = collect("HiveC", sam);
    EXPECT_EQ(attr(third, "changed_since_copy"),
              R"({"artifact":"HiveA","path":"C/Windows/System32/config/SAM","export_path":")" + first.ExportPath +
                  R"("})");
    EXPECT_NE(third.ExportPath, first.ExportPath);
    EXPECT_EQ(store.entries[third.ExportPath], "hive-v2-longer");
    EXPECT_EQ(files_stored(), 2u);

    // Changed again: a skip_copied source only describes it, pointing at the latest copy.
    files.add_file(sam, "hive-v3-longer-still", Time{1700000200, 0});
    log.clear();
    File fourth = collect("HiveD", sam, true);
    EXPECT_EQ(fourth.ExportPath, third.ExportPath);
    EXPECT_EQ(fourth.Size, 14);
    EXPECT_TRUE(logged("C/Windows/System32/config/SAM: changed since HiveC copied it, not copied again (skip_copied)"))
        << log;
    std::string n = attr(fourth, "not_copied_again");
    EXPECT_NE(n.find(R"("artifact":"HiveC")"), std::string::npos) << n;
    EXPECT_NE(n.find(R"("copied_size":14,)"), std::string::npos) << n;
    EXPECT_NE(n.find(R"("size_now":20,)"), std::string::npos) << n;
    EXPECT_NE(n.find(R"("modified_now":"")"), std::string::npos) << n;
    EXPECT_NE(n.find("changed since, not copied again (skip_copied)\"}"), std::string::npos) << n;
    EXPECT_EQ(files_stored(), 2u);
}

TEST_F(CopyOnceTest, ACopyThatWentWrongIsNotReused) {
    files.add_file("C:\\logs\\app.log", "0123456789");
    files.grow("C:\\logs\\app.log", "more");
    make();
    File first = collect("A", "C:\\logs\\app.log");
    ASSERT_EQ(first.Errors.size(), 1u);
    EXPECT_EQ(first.Errors[0], "filesize parsed is 10, copied 14 bytes");
    File second = collect("B", "C:\\logs\\app.log");
    EXPECT_FALSE(second.HasAttribute("duplicate_of"));
    EXPECT_EQ(files_stored(), 2u);
}

TEST_F(CopyOnceTest, WithheldByACapStaysWithheldOnlyForSkipCopiedSources) {
    files.add_file("C:\\data\\big.bin", std::string(3000, 'b'));
    make();
    auto capped = file_source("Capped", {"C:\\data\\big.bin"});
    capped.Attributes.MaxSize = 1024;
    auto r = col->collectFile("Capped", capped);
    ASSERT_TRUE(r && r->size() == 1);
    EXPECT_TRUE((*r)[0].ExportPath.empty());

    File skipped = collect("Skipper", "C:\\data\\big.bin", true);
    EXPECT_TRUE(skipped.ExportPath.empty());
    EXPECT_EQ(attr(skipped, "size_cap"), "\"max_size\"");
    EXPECT_EQ(attr(skipped, "content_withheld"),
              "\"larger than this source's max_size 1 KB (1024 bytes) (issue #124)\"");
    EXPECT_EQ(attr(skipped, "withheld_by"),
              R"({"artifact":"Capped","path":"C/data/big.bin","reason":"Capped recorded it without its (complete) )"
              R"(content; not copied by this skip_copied source either"})");
    EXPECT_TRUE(logged("C/data/big.bin: Capped recorded it without (complete) content, not copied (skip_copied)"));

    File plain = collect("Plain", "C:\\data\\big.bin");
    EXPECT_FALSE(plain.ExportPath.empty());
    EXPECT_FALSE(plain.HasAttribute("withheld_by"));
    EXPECT_EQ(store.entries[plain.ExportPath].size(), 3000u);
}

// A small copy's digests are not kept: a source that reuses it reads the entry back and
// digests it again, and gets what the first source recorded; a large copy keeps its digests
// and is never read back.
TEST_F(CopyOnceTest, ASmallCopysDigestsComeBackFromTheArchive) {
    const std::string small_path = "C:\\Windows\\Prefetch\\A.pf", large_path = "C:\\data\\large.bin";
    files.add_file(small_path, "prefetch content");
    files.add_file(large_path, std::string(collector::CopyMemory::kKeepDigestsFrom, 'L'));
    make();
    for (const auto& path : {small_path, large_path}) {
        File first = collect("First", path);
        ASSERT_FALSE(first.ExportPath.empty()) << path;
        ASSERT_EQ(first.Hashes.size(), 3u) << path;
        // Changing the stored bytes shows whether the second source read them back.
        store.entries[first.ExportPath].back() ^= 1;
        File second = collect("Second", path);
        EXPECT_EQ(second.ExportPath, first.ExportPath) << path;
        EXPECT_TRUE(second.HasAttribute("duplicate_of")) << path;
        if (path == large_path) {
            EXPECT_EQ(second.Hashes, first.Hashes);
        } else {
            EXPECT_NE(second.Hashes.at("SHA-256"), first.Hashes.at("SHA-256"));
            store.entries[first.ExportPath].back() ^= 1;
            EXPECT_EQ(collect("Third", path).Hashes, first.Hashes);
        }
    }
    EXPECT_EQ(files_stored(), 2u);
}

// A copy that cannot be read back (an entry left out of the archive, or not the copy's
// length) is not pointed at: the file is copied again, said in the log, and the new copy is
// the one later sources reuse.
TEST_F(CopyOnceTest, ACopyThatCannotBeReadBackIsMadeAgain) {
    const std::string path = "C:\\Windows\\Prefetch\\B.pf";
    files.add_file(path, "0123456789");
    make();
    for (const bool gone : {true, false}) {
        File first = collect("First", path);
        ASSERT_FALSE(first.ExportPath.empty());
        if (gone) store.entries.erase(first.ExportPath);
        else store.entries[first.ExportPath] += "x";
        log.clear();
        File again = collect("Again", path);
        EXPECT_FALSE(again.HasAttribute("duplicate_of")) << gone;
        if (!gone) {
            EXPECT_NE(again.ExportPath, first.ExportPath);
        }
        EXPECT_EQ(store.entries[again.ExportPath], "0123456789");
        EXPECT_EQ(again.Hashes, first.Hashes);
        EXPECT_TRUE(logged("C/Windows/Prefetch/B.pf: the copy First made could not be read back from the archive")) << log;
        File later = collect("Later", path);
        EXPECT_EQ(later.ExportPath, again.ExportPath);
        EXPECT_EQ(later.Hashes, first.Hashes);
        // The next round starts from a file the memory has not seen.
        files.add_file(path, "0123456789", Time{1800000000 + gone, 0});
    }
}

TEST(CopyKeys, StreamsHaveOnlyThePathKey) {
    auto host = [](const std::string& p) { return p == "C/gone" ? std::string() : "d:/real/" + p; };
    struct Row {
        std::string path;
        std::vector<std::string> keys;
    } rows[] = {
        {"C/Users/X/NTUSER.DAT", {std::string("p\0c/users/x/ntuser.dat", 22), std::string("r\0d:/real/c/users/x/ntuser.dat", 30)}},
        {"C/x/file.txt:Zone.Identifier", {std::string("p\0c/x/file.txt:zone.identifier", 30)}},
        {"C/gone", {std::string("p\0c/gone", 8)}},
    };
    for (const auto& row : rows) EXPECT_EQ(collector::CopyKeysOf(row.path, host), row.keys) << row.path;
}

}  // namespace
}  // namespace qn::testing
