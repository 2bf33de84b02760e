// The checked source view and a whole FILE source through the real native calls, under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <map>

#include "base/crypto.h"
#include "base/utf.h"
#include "run/log.h"
#include "collector/collector.h"
#include "drives/inventory.h"
#include "fs/view.h"
#include "store/store.h"
#include "sys/host.h"
#include "doublestar/glob.h"
#include "fs/errors.h"
#include "wine/wine_unix.h"

namespace qn::collector {
namespace {

// Keeps a run's output in memory: entry contents and modification times under the entry's name,
// records under their id. The tests read the maps directly.
class Entries : public store::Store, public store::ModifiedTimeStore {
public:
    struct Sink : store::EntrySink {
        // Refers to the string inside the store's map. References into a std::map survive later
        // insertions, so a sink stays usable while other entries are added, but the store has to
        // outlive it.
        std::string& out;
        explicit Sink(std::string& o) : out(o) {}
        Status write(std::span<const std::uint8_t> d) override {
            out.append(reinterpret_cast<const char*>(d.data()), d.size());
            return ok();
        }
    };
    // A caller that gives no time still leaves a key in `times`, with an empty value.
    Result<store::StoredFile> store_file(std::string_view n) override { return store_file_modified(n, std::nullopt); }
    Result<store::StoredFile> store_file_modified(std::string_view n, std::optional<Time> t) override {
        times[std::string(n)] = t;
        // The lookup creates the entry at once, so a file that is opened but never written to
        // appears as empty. Storing the same name again appends to what is already there.
        return store::StoredFile{std::string(n), std::make_shared<Sink>(entries[std::string(n)])};
    }
    // The artifact's name is ignored and the id alone is the key, so a second record with the same
    // id replaces the first.
    Status insert_struct(std::string_view, std::string_view id, const json::Value& v) override {
        records[std::string(id)] = v.text();
        return ok();
    }
    Result<std::string> load_file(std::string_view n) override { return entries.at(std::string(n)); }
    std::map<std::string, std::string> entries, records;
    std::map<std::string, std::optional<Time>> times;
};

// An assertion that fails here leaves only this helper; the test goes on and fails later at the
// missing file.
void write(const std::string& path, const std::string& content) {
    HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    // Empty content skips the write, and CREATE_ALWAYS alone leaves a file of size 0.
    if (!content.empty()) WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(h);
}

// A staged tree in the prefix's temporary directory: "C:\...\qn-coll-<pid>".
struct Staged {
    std::string win, view;
    Staged() {
        win = sys::host().temp_directory() + "\\qn-coll-" + std::to_string(GetCurrentProcessId());
        // The results are not checked: a directory that exists already serves as well. The name
        // depends on the process id alone, so tests in one process share it one after the other.
        CreateDirectoryW(to_wide(win).c_str(), nullptr);
        CreateDirectoryW(to_wide(win + "\\Prefetch").c_str(), nullptr);
        CreateDirectoryW(to_wide(win + "\\alice").c_str(), nullptr);
        // Drops the colon and turns the separators, as the view names paths: "C:\Temp\qn-coll-8"
        // becomes "C/Temp/qn-coll-8".
        view = win.substr(0, 1) + win.substr(2);
        for (char& c : view) {
            if (c == '\\') c = '/';
        }
    }
    ~Staged() {
        // Best-effort removal of the few files this test writes.
        for (const char* f : {"\\alice\\NTUSER.DAT", "\\Prefetch\\CMD.EXE-1234.pf", "\\caf\xc3\xa9.txt",
                              "\\\xe6\x97\xa5\xe8\xa8\x98.txt", "\\empty.log"}) {
            DeleteFileW(to_wide(win + f).c_str());
        }
        // RemoveDirectoryW removes only empty directories, so the inner ones go before the root,
        // and a test that stages a further file has to add it to the list above.
        RemoveDirectoryW(to_wide(win + "\\Prefetch").c_str());
        RemoveDirectoryW(to_wide(win + "\\alice").c_str());
        RemoveDirectoryW(to_wide(win).c_str());
    }
};

TEST(CheckedView, ListsStatsAndReadsRealFiles) {
    drives::resetDrives();
    auto [letters, read] = drives::windowsDrives();
    ASSERT_FALSE(letters.empty());
    EXPECT_NE(std::find(letters.begin(), letters.end(), "C"), letters.end());

    Staged s;
    // Names in UTF-8, one with an accented Latin letter and one in CJK characters, to show that
    // they survive the way through the wide-character calls and back.
    const std::string e_acute = "caf\xc3\xa9.txt", cjk = "\xe6\x97\xa5\xe8\xa8\x98.txt";
    write(s.win + "\\" + e_acute, "accent");
    write(s.win + "\\" + cjk, "kanji content");
    write(s.win + "\\empty.log", "");

    auto source = fs::newSourceFS(letters, read);
    auto& view = *source;
    auto root = view.ReadDir(".");
    ASSERT_TRUE(root);
    // The view's root is not a directory on disk; it shows one entry for each drive letter.
    EXPECT_EQ(root->size(), letters.size());

    auto list = view.ReadDir(s.view);
    ASSERT_TRUE(list) << list.error().text();
    // Keyed by name, as the order of the listing is not part of what is tested.
    std::map<std::string, doublestar::DirEntry> by;
    for (const auto& e : *list) by[e.name] = e;
    ASSERT_TRUE(by.contains(e_acute));
    ASSERT_TRUE(by.contains(cjk));
    EXPECT_TRUE(by["Prefetch"].IsDir());

    auto st = view.Stat(s.view + "/" + cjk);
    ASSERT_TRUE(st) << st.error().text();
    // "kanji content" is 13 bytes long.
    EXPECT_EQ(st->size, 13);
    EXPECT_FALSE(st->IsDir());
    auto missing = view.Stat(s.view + "/nothing.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_exist());

    auto f = view.Open(s.view + "/" + cjk);
    ASSERT_TRUE(f) << f.error().text();
    std::uint8_t buf[64];
    // The buffer of 64 bytes is larger than the file, and a single read has to bring all 13 bytes.
    auto n = (*f)->Read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "kanji content");
}

TEST(CheckedView, FileSourceCopiesStagedFilesWithRecords) {
    Staged s;
    // 5004 bytes: the four letters and 5000 bytes of value 1.
    const std::string hive = "regf" + std::string(5000, '\x01');
    write(s.win + "\\alice\\NTUSER.DAT", hive);
    write(s.win + "\\Prefetch\\CMD.EXE-1234.pf", "MAM\x04prefetch");
    write(s.win + "\\caf\xc3\xa9.txt", "accent");
    write(s.win + "\\\xe6\x97\xa5\xe8\xa8\x98.txt", "kanji content");
    write(s.win + "\\empty.log", "");

    // The collector is given a reference to this store, so it is declared first and destroyed
    // last.
    Entries store;
    auto c = NewCollector(store, "", {});
    ASSERT_TRUE(c);
    auto host = sys::host().host_name();
    ASSERT_TRUE(host);
    artifacts::Source src;
    src.Parent = "Staged";
    src.Type = "FILE";
    src.Attributes.Separator = "\\";
    // The four patterns find five files: one hive below any directory, one .pf file, two .txt
    // files with names outside ASCII, and the empty log named without a wildcard.
    src.Attributes.Paths = {s.win + "\\*\\NTUSER.DAT", s.win + "\\Prefetch\\*.pf", s.win + "\\*.txt",
                            s.win + "\\empty.log"};
    auto files = (*c)->collectFile("Staged", src);
    ASSERT_TRUE(files) << files.error().text();
    ASSERT_EQ(files->size(), 5u);
    // The empty log is left out on purpose, since the loop deals with it before it looks here.
    std::map<std::string, std::string> content = {{"NTUSER.DAT", hive},
                                                  {"CMD.EXE-1234.pf", "MAM\x04prefetch"},
                                                  {"caf\xc3\xa9.txt", "accent"},
                                                  {"\xe6\x97\xa5\xe8\xa8\x98.txt", "kanji content"}};
    for (const auto& f : *files) {
        if (f.Name == "empty.log") {
            // An empty file gets a result with its size but no export path.
            EXPECT_TRUE(f.ExportPath.empty());
            EXPECT_EQ(f.Attributes.at("stat_size").text(), "0");
            continue;
        }
        ASSERT_TRUE(content.contains(f.Name)) << f.Name;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. It also fixes the layout: host name, then the drive letter without its colon.
        EXPECT_EQ(f.ExportPath.rfind("files/" + *host + "/C/", 0), 0u) << f.ExportPath;
        EXPECT_EQ(store.entries[f.ExportPath], content[f.Name]);
        EXPECT_EQ(f.Hashes.at("SHA-256"), crypto::sha256_hex(crypto::as_bytes(content[f.Name])));
        // The time is dereferenced in the next line, so a missing one has to end the test here.
        ASSERT_TRUE(store.times[f.ExportPath].has_value()) << "the file's time stamps its entry";
        // The bound lies far above zero, so a time that was never set, or set to a small default,
        // does not pass.
        EXPECT_GT(store.times[f.ExportPath]->sec, 1600000000);
        EXPECT_TRUE(store.records.contains(f.ID));
    }
}


// Wine shows a Unix link to a directory as a reparse point with tag 0 in its directory
// entry, follows it on every open and reads no reparse data: the view refuses to open
// through it, and the matcher neither walks it nor reads what lies behind it.
TEST(CheckedView, UnixLinksAreNotOpenedThroughNorWalked) {
    Staged s;
    write(s.win + "\\alice\\NTUSER.DAT", "hive");
    // Without a Unix name for the staged directory there are no Unix links to make, so the test is
    // skipped; the staged files are still removed.
    auto unix_root = wine_unix::unix_name(s.win);
    if (!unix_root) GTEST_SKIP() << "not Wine";
    // Lies outside the staged tree, so its content can turn up in a result only by way of the
    // link.
    std::string outside = "/tmp/qn-view-outside-" + std::to_string(GetCurrentProcessId());
    // The single quotes let the shell take spaces in a path as they are. A path that itself holds
    // a single quote would break the command.
    std::string q = "'" + *unix_root + "'", o = "'" + outside + "'";
    // The file "linked" is made last in the && chain, so once it exists both links and the outside
    // file do too. That is the condition handed to run_unix.
    ASSERT_TRUE(wine_unix::run_unix("mkdir -p " + o + " && echo secret > " + o + "/outside.txt && cd " + q +
                                        " && ln -s " + q + "/alice aliaslink && ln -s " + o +
                                        " outsidelink && : > linked",
                                    [&] { return wine_unix::exists(s.win + "\\linked"); }));
    // Declared after `s` and so destroyed before it: the links and the marker have to be gone
    // before Staged removes the directory, which works only when it is empty. Removing a link by
    // its name, without a trailing slash, leaves its target alone.
    struct Cleanup {
        std::string root, outside, win;
        ~Cleanup() {
            wine_unix::run_unix("rm -f '" + root + "/aliaslink' '" + root + "/outsidelink' '" + root +
                                    "/linked' && rm -rf '" + outside + "'",
                                [&] { return !wine_unix::exists(win + "\\linked"); });
        }
    } cleanup{*unix_root, outside, s.win};

    drives::resetDrives();
    auto [letters, read] = drives::windowsDrives();
    auto source = fs::newSourceFS(letters, read);
    auto& view = *source;
    // Two paths that lead through a link, one to a target inside the tree and one outside it, and
    // one path that ends at the link itself. All three have to be refused with the same error, so
    // it makes no difference where a link points.
    for (const char* name : {"\\aliaslink\\NTUSER.DAT", "\\outsidelink\\outside.txt", "\\aliaslink"}) {
        auto h = view.checks().openNoFollow(s.win + name, sys::kFileReadAttributes, sys::kShareAll,
                                            sys::kOptBackupIntent);
        ASSERT_FALSE(h) << name;
        EXPECT_TRUE(h.error().is(fs::errReparseOnTheWay())) << h.error().text();
    }
    auto through = view.Open(s.view + "/outsidelink/outside.txt");
    ASSERT_FALSE(through);
    // Opening by the view's own path also fails, with an error that speaks of a file that could
    // not be read.
    EXPECT_NE(through.error().text().find("could not be read"), std::string::npos) << through.error().text();

    auto list = view.ReadDir(s.view);
    ASSERT_TRUE(list) << list.error().text();
    std::map<std::string, doublestar::DirEntry> by;
    for (const auto& e : *list) by[e.name] = e;
    ASSERT_TRUE(by.contains("aliaslink"));
    // The listing still shows the link, marked as one, so it is not silently missing from what the
    // collector sees.
    EXPECT_NE(by["aliaslink"].type & doublestar::ModeSymlink, 0u);
    EXPECT_TRUE(view.IsLink(s.view + "/aliaslink", by["aliaslink"]));
    EXPECT_FALSE(view.RealPath(s.view + "/outsidelink"));
    // The counter-check: a plain directory beside the links must not be taken for one.
    EXPECT_FALSE(view.IsLink(s.view + "/alice", by["alice"]));

    auto found = doublestar::GlobReport(view, s.view + "/**/*");
    for (const auto& m : found.matches) {
        EXPECT_EQ(m.find("outside.txt"), std::string::npos) << m;
        // The slash matters: the link itself may appear among the matches, but nothing below it
        // may.
        EXPECT_EQ(m.find("aliaslink/"), std::string::npos) << m;
    }
    // Shows that the walk did go down into real directories. Without this, an empty result would
    // pass the checks above.
    EXPECT_NE(std::find(found.matches.begin(), found.matches.end(), s.view + "/alice/NTUSER.DAT"),
              found.matches.end());

    // A fresh prefix's profile folders are such links into the Unix home.
    auto user = sys::host().getenv("USERPROFILE");
    ASSERT_TRUE(user);
    auto desktop = view.checks().openNoFollow(*user + "\\Desktop", sys::kFileListDirectory, sys::kShareAll,
                                              sys::kOptBackupIntent | sys::kOptDirectory);
    // Relies on the prefix having Desktop as a link; one where it is a plain directory would fail
    // here.
    ASSERT_FALSE(desktop);
    EXPECT_TRUE(desktop.error().is(fs::errReparseOnTheWay())) << desktop.error().text();
}

}  // namespace
}  // namespace qn::collector
