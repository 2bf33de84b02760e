// Dispatch, the per-source catch, the FILE/DIRECTORY/PATH handlers and their records.
#include <regex>
#include <stdexcept>

#include "base/crypto.h"
#include "drives/inventory.h"
#include "fixture.h"
#include "sys/fake/fake_volumes.h"

namespace qn::testing {
namespace {

using collector::File;

class CollectTest : public CollectorFixture {};

TEST_F(CollectTest, DispatchLinesForTypesWithoutCollection) {
    auto& c = make();
    // Each line is only the start or a part of the expected log text, matched with logged(), so
    // the cases do not depend on what follows it.
    struct Case {
        std::string type;
        std::string line;
    } cases[] = {
        {"file", "Unknown artifact source file {Parent:D Type:file Attributes:{Names:[] Paths:[C:\\x] Separator:\\ "},
        {"ARTIFACT_GROUP", "Artifact groups are not collected directly"},
        {"PROCESS_MEMSCAN", "PROCESS_MEMSCAN (D) is not available in this build"},
        {"VSS_FILE", "VSS_FILE (D) is disabled in this build ("},
        {"HOME_SCAN", "HOME_SCAN (D) is disabled in this build ("},
        {"COMMAND", "No collection for D"},  // a command source without a command
    };
    for (const auto& k : cases) {
        // Without this a line logged for an earlier type could satisfy the check. The records are
        // not cleared, so the emptiness check covers all types run so far.
        log.clear();
        c.Collect("D", file_source("D", {"C:\\x"}, k.type));
        EXPECT_TRUE(logged(k.line)) << k.type << "\n" << log;
        EXPECT_TRUE(store.records.empty()) << k.type;
    }
    log.clear();
    // Type names are case-sensitive: "file" is not FILE and falls through to the unknown-type
    // line. These checks read the later part of that dump, where unset caps print as 0 bytes and
    // unset lists as [].
    c.Collect("D", file_source("D", {"C:\\x"}, "file"));
    EXPECT_TRUE(logged(" MaxSize:0 bytes MaxTotal:0 bytes MaxTotalFill:false ")) << log;
    EXPECT_TRUE(logged(" RootsFrom:} Conditions:[] SupportedOs:[] Provides:[]}")) << log;
}

TEST_F(CollectTest, HandlerErrorAndCriticalErrorEndOnlyTheirSource) {
    // The two handlers fail in different ways: this one returns an error, the next one throws. The
    // quotes in the thrown text show how each receiver gets it.
    setup.handlers.command = [](collector::Collector&, const std::string&, const artifacts::Source&)
        -> Result<collector::Process> { return fail("no such program"); };
    setup.handlers.wmi = [](collector::Collector&, const std::string&,
                            const artifacts::Source&) -> Result<collector::Process> {
        throw std::runtime_error("index \"out\" of range");
    };
    files.add_file("C:\\a.txt", "abc");
    auto& c = make();
    std::vector<std::string> panics;
    c.OnSourcePanic = [&](const std::string& v) { panics.push_back(v); };

    c.Collect("Cmd", file_source("Cmd", {}, "COMMAND"));
    EXPECT_TRUE(logged("could not collect COMMAND: no such program")) << log;

    c.Collect("Wmi", file_source("Wmi", {}, "WMI"));
    // The log quotes and escapes the message, while OnSourcePanic receives it as it was thrown.
    EXPECT_TRUE(logged("Collection for Wmi failed (\"index \\\"out\\\" of range\")")) << log;
    // The count is taken after both sources, so it also shows that the returned error of Cmd did
    // not reach the callback.
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0], "index \"out\" of range");

    c.Collect("Next", file_source("Next", {"C:\\a.txt"}));
    EXPECT_EQ(store.records_of("Next").size(), 1u);
    // Current() still names the last source after its Collect has returned.
    EXPECT_EQ(c.Current(), "Next");
}

TEST_F(CollectTest, CopiedFileRecordAndEntry) {
    const std::string content = "regf hive bytes\n";
    files.add_file("C:\\Users\\alice\\NTUSER.DAT", content, Time{1700000000, 5});
    auto& c = make();
    c.Collect("Hives", file_source("Hives", {"C:\\Users\\*\\NTUSER.DAT"}));

    // Checked before the lookups below, since operator[] would create an empty entry and hide that
    // the copy is missing.
    ASSERT_EQ(store.entries.count("files/testhost/C/Users/alice/NTUSER.DAT"), 1u);
    EXPECT_EQ(store.entries["files/testhost/C/Users/alice/NTUSER.DAT"], content);
    ASSERT_TRUE(store.times["files/testhost/C/Users/alice/NTUSER.DAT"].has_value());
    EXPECT_EQ(store.times["files/testhost/C/Users/alice/NTUSER.DAT"]->sec, 1700000000);

    auto recs = store.records_of("Hives");
    ASSERT_EQ(recs.size(), 1u);
    const std::string& json = recs.begin()->second;
    // The digests are computed here from the same 16 bytes, so the test holds for whatever content
    // is put above.
    crypto::MultiHash h;
    h.update(crypto::as_bytes(content));
    auto d = h.finish();
    // Everything after the id is compared as exact text, which fixes the order of the fields as
    // well as their values. The leading quote is the one that closes the id.
    std::string expected_tail = "\",\"artifact\":\"Hives\",\"type\":\"file\",\"hashes\":{\"MD5\":\"" + d.md5 +
                                "\",\"SHA-1\":\"" + d.sha1 + "\",\"SHA-256\":\"" + d.sha256 +
                                "\"},\"size\":16,\"name\":\"NTUSER.DAT\",\"origin\":{\"path\":\"C/Users/alice/"
                                "NTUSER.DAT\"},\"export_path\":\"files/testhost/C/Users/alice/NTUSER.DAT\","
                                "\"attributes\":{\"stat_size\":16}}";
    // The id is random, so only its form can be tested: the type, two dashes and a version 4 UUID.
    EXPECT_TRUE(std::regex_search(
        json, std::regex(R"(^\{"id":"file--[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)")))
        << json;
    EXPECT_EQ(json.substr(json.find("\",\"artifact\"")), expected_tail);
    // The entry name of the record is its id.
    EXPECT_NE(recs.begin()->first.find("/file--"), std::string::npos);
    EXPECT_TRUE(logged("Collect FILE C/Users/alice/NTUSER.DAT")) << log;
}

TEST_F(CollectTest, EmptyFileDirectoryAndMissingPaths) {
    files.add_file("C:\\x\\empty.log", "");
    files.add_file("C:\\x\\one.txt", "1");
    files.add_dir("C:\\x\\sub");
    auto& c = make();
    auto r = c.collectFile("F", file_source("F", {"C:\\x\\*"}));
    ASSERT_TRUE(r.has_value());
    // The directory gives no record for a FILE source.
    ASSERT_EQ(r->size(), 2u);
    const File& empty = (*r)[0];
    EXPECT_EQ(empty.Name, "empty.log");
    // An empty file has no content to store, so the record omits export_path and hashes altogether
    // instead of writing them empty. stat_size 0 still tells the reader why.
    EXPECT_EQ(json::compact(json::Value(empty)).find("export_path"), std::string::npos);
    EXPECT_EQ(json::compact(json::Value(empty)).find("hashes"), std::string::npos);
    EXPECT_NE(json::compact(json::Value(empty)).find("\"attributes\":{\"stat_size\":0}"), std::string::npos);
    EXPECT_FALSE(store.entries.contains("files/testhost/C/x/empty.log"));

    // Both counts are taken after the FILE source, which has already stored and opened one.txt.
    // Only a change from here on can come from the DIRECTORY source.
    const auto entries_before = store.entries.size();
    const auto opened_before = files.opened().size();
    auto d = c.collectDirectory("D", file_source("D", {"C:\\x\\one.txt", "C:\\x\\sub", "C:\\nothing"}, "DIRECTORY"));
    ASSERT_TRUE(d.has_value());
    // A DIRECTORY source describes a plain file as well as a folder. The path that does not exist
    // gives neither a record nor an error.
    ASSERT_EQ(d->size(), 2u);
    EXPECT_TRUE((*d)[0].ExportPath.empty());
    EXPECT_TRUE((*d)[0].Hashes.empty());
    EXPECT_EQ((*d)[1].Name, "sub");
    EXPECT_EQ(store.entries.size(), entries_before);
    EXPECT_EQ(files.opened().size(), opened_before);
}

TEST_F(CollectTest, CopyFailuresAreRecorded) {
    files.add_file("C:\\f\\grows.txt", "abc");
    // The listing reports 3 bytes but reading yields 5, as when a log is written to while it is
    // copied.
    files.grow("C:\\f\\grows.txt", "de");
    files.add_file("C:\\f\\locked.dat", "xyz");
    files.fail_open("C:\\f\\locked.dat",
                    Error("open C:\\f\\locked.dat: The process cannot access the file because it is being used by "
                          "another process.").with_win32(32));
    files.add_file("C:\\f\\bad.bin", std::string(100, 'b'));
    // The read fails after 10 of the 100 bytes, so part of the file has already reached the store.
    files.fail_read("C:\\f\\bad.bin", 10, Error("read: The device is not ready."));
    auto& c = make();
    auto r = c.collectFile("F", file_source("F", {"C:\\f\\grows.txt", "C:\\f\\locked.dat", "C:\\f\\bad.bin"}));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 3u);

    const File& grows = (*r)[0];
    // Size is the number of bytes copied, 3 + 2 = 5, and not the listed 3. The mismatch is noted
    // as an error, yet the digest stays because it describes exactly what was stored.
    EXPECT_EQ(grows.Size, 5);
    EXPECT_EQ(grows.Errors, std::vector<std::string>{"filesize parsed is 3, copied 5 bytes"});
    EXPECT_EQ(store.entries["files/testhost/C/f/grows.txt"], "abcde");
    EXPECT_EQ(grows.Hashes.at("SHA-256"), crypto::sha256_hex(crypto::as_bytes("abcde")));

    const File& locked = (*r)[1];
    ASSERT_EQ(locked.Errors.size(), 1u);
    EXPECT_EQ(locked.Errors[0],
              "copy failed: error opening file C/f/locked.dat: open C:\\f\\locked.dat: The process cannot access "
              "the file because it is being used by another process.");
    EXPECT_TRUE(locked.HasAttribute("copy_failed"));
    // The open failed before any byte was written, so there is no entry: the record says
    // copy_failed but has no export path and is not called incomplete.
    EXPECT_FALSE(locked.HasAttribute("incomplete_export"));
    EXPECT_TRUE(locked.ExportPath.empty());

    const File& bad = (*r)[2];
    ASSERT_EQ(bad.Errors.size(), 1u);
    EXPECT_EQ(bad.Errors[0], "copy failed: *collector.PlainWindowsView C/f/bad.bin -> store "
                             "files/testhost/C/f/bad.bin: read: The device is not ready.");
    // Here the path is kept, because the entry exists with its 10 bytes. The hashes are left out,
    // since a digest of a fragment could be mistaken for that of the file.
    EXPECT_EQ(bad.ExportPath, "files/testhost/C/f/bad.bin");
    EXPECT_TRUE(bad.HasAttribute("incomplete_export"));
    EXPECT_TRUE(bad.Hashes.empty());
    EXPECT_EQ(store.entries["files/testhost/C/f/bad.bin"], std::string(10, 'b'));
}

TEST_F(CollectTest, OwnFilesAreNeverCopied) {
    files.add_file("C:\\cases\\run.zip", "PK");
    files.add_file("C:\\cases\\run.log", "log");
    files.add_file("C:\\Temp\\kx123\\tool.exe", "MZ");
    files.add_file("C:\\cases\\other.txt", "o");
    auto& c = make();
    // The log file is given with another case and a "." segment, and must still match
    // C:\cases\run.log: own files are compared as places, not as spellings.
    c.SetOwnFiles("C:\\Temp\\kx123", {{"archive", "C:\\cases\\run.zip"}, {"log file", "C:\\Cases\\.\\RUN.log"}});
    auto r = c.collectFile("F", file_source("F", {"C:\\cases\\*", "C:\\Temp\\kx123\\*"}));
    ASSERT_TRUE(r.has_value());
    // Four records for four files: the collection's own files are still listed with the reason,
    // and only their content is left out.
    ASSERT_EQ(r->size(), 4u);
    std::map<std::string, const File*> by;
    for (const auto& f : *r) by[f.Name] = &f;
    EXPECT_EQ(by["run.zip"]->Attributes.at("own_output").text(), "\"archive\"");
    EXPECT_EQ(by["run.log"]->Attributes.at("own_output").text(), "\"log file\"");
    EXPECT_EQ(by["tool.exe"]->Attributes.at("own_output").text(), "\"temporary file\"");
    EXPECT_EQ(by["tool.exe"]->Attributes.at("content_withheld").text(),
              "\"the collection's own temporary file, which it writes while it runs: not copied into itself "
              "(review of #222)\"");
    EXPECT_TRUE(by["other.txt"]->Attributes.count("own_output") == 0);
    // Nothing under the temporary folder was even opened. The single stored entry is that of
    // other.txt.
    for (const auto& o : files.opened()) EXPECT_EQ(o.find("kx123"), std::string::npos) << o;
    EXPECT_EQ(store.entries.size(), 1u);
}

// The interrupt comes as the file's last read ends.
struct InterruptAtEnd : collector::Reader {
    std::unique_ptr<collector::Reader> inner;
    explicit InterruptAtEnd(std::unique_ptr<collector::Reader> r) : inner(std::move(r)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> b) override {
        auto n = inner->Read(b);
        // A read of zero bytes is the end of the file. All content has been handed over by then,
        // so this file's copy completes and the interrupt first takes effect at the next path.
        if (n && *n == 0) collector::Interrupt();
        return n;
    }
};

TEST_F(CollectTest, InterruptBeforeTheThirdOfFivePaths) {
    for (int i = 1; i <= 5; ++i) files.add_file("C:\\i\\" + std::to_string(i) + ".txt", "x");
    auto& c = make();
    hook->wrap = [](const std::string& p, std::unique_ptr<collector::Reader> r) -> std::unique_ptr<collector::Reader> {
        // Only the second file's reader is wrapped, the others pass through unchanged, so the
        // moment of the interrupt is fixed.
        if (p.ends_with("2.txt")) return std::make_unique<InterruptAtEnd>(std::move(r));
        return r;
    };
    std::vector<std::string> paths;
    for (int i = 1; i <= 5; ++i) paths.push_back("C:\\i\\" + std::to_string(i) + ".txt");
    c.Collect("Five", file_source("Five", paths));
    // Files 1 and 2 have their records. The interrupt is noticed before path 3, which leaves 5 - 2
    // = 3, the number in the log line.
    EXPECT_EQ(store.records_of("Five").size(), 2u);
    EXPECT_TRUE(logged("FILE Five: interrupted, 3 of 5 not collected")) << log;
    EXPECT_TRUE(c.Interrupted());
}

// The interrupt comes while the first megabyte is being read.
struct Tripwire : collector::Reader {
    std::unique_ptr<collector::Reader> inner;
    explicit Tripwire(std::unique_ptr<collector::Reader> r) : inner(std::move(r)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> b) override {
        auto n = inner->Read(b);
        // Interrupts after every read, whatever it returned, and still passes the data on. The
        // first chunk is therefore written before the copy can notice.
        collector::Interrupt();
        return n;
    }
};

TEST_F(CollectTest, InterruptDuringACopyLeavesAPartialEntry) {
    // 3 << 20 is three megabytes, more than one read takes, so the copy has to come back for more
    // and can be stopped between reads.
    files.add_file("C:\\big.bin", std::string(3 << 20, 'z'));
    auto& c = make();
    hook->wrap = [](const std::string&, std::unique_ptr<collector::Reader> r) -> std::unique_ptr<collector::Reader> {
        return std::make_unique<Tripwire>(std::move(r));
    };
    auto f = c.createFile("Big", true, "C/big.bin");
    ASSERT_TRUE(f.has_value());
    EXPECT_TRUE(f->HasAttribute("copy_failed"));
    EXPECT_TRUE(f->HasAttribute("incomplete_export"));
    EXPECT_EQ(f->ExportPath, "files/testhost/C/big.bin");
    ASSERT_EQ(f->Errors.size(), 1u);
    EXPECT_NE(f->Errors[0].find(": not run: the collection was interrupted"), std::string::npos) << f->Errors[0];
    // Exactly the first read of 1 << 20 bytes was stored. The interrupt ended the copy before a
    // second one was added.
    EXPECT_EQ(store.entries["files/testhost/C/big.bin"].size(), std::size_t(1) << 20);
}

TEST_F(CollectTest, PathSourceAndStoreFailure) {
    files.add_dir("C:\\ProgramData\\a");
    files.add_dir("C:\\ProgramData\\b");
    auto& c = make();
    auto r = c.collectPath("P", file_source("P", {"C:\\ProgramData\\a", "C:\\ProgramData\\b", "C:\\nope"}, "PATH"));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].Path, "C/ProgramData/a");
    auto recs = store.records_of("P");
    ASSERT_EQ(recs.size(), 2u);
    // regex_match has to cover the whole record, so a PATH record holds these four fields and
    // nothing else. Records are keyed by random ids, so either folder can come first, hence [ab].
    EXPECT_TRUE(std::regex_match(recs.begin()->second,
                                 std::regex(R"(\{"id":"directory--[0-9a-f-]{36}","artifact":"P","type":"directory","path":"C/ProgramData/[ab]"\})")))
        << recs.begin()->second;

    // With inserts failing, the first record ends the source: folder a is logged before its
    // insert, and b is never reached.
    store.fail_insert = true;
    log.clear();
    c.Collect("P", file_source("P", {"C:\\ProgramData\\a", "C:\\ProgramData\\b"}, "PATH"));
    EXPECT_TRUE(logged("could not collect PATH: could not insert struct: disk full")) << log;
    EXPECT_TRUE(logged("Collect Path C/ProgramData/a")) << log;
    EXPECT_FALSE(logged("Collect Path C/ProgramData/b")) << log;
}

TEST_F(CollectTest, ExportNamesReplaceColons) {
    setup.host_name = "";
    auto& c = make();
    // The colon before a stream name becomes an underscore. An empty host name drops its folder
    // from the entry name, so there is no double slash after files.
    EXPECT_EQ(c.ExportName("C/x/file.txt:Zone.Identifier"), "files/C/x/file.txt_Zone.Identifier");
    setup.host_name = "HOST";
    // setup is read when the collector is made, so the new host name needs a second make(). From
    // here on only d is used.
    auto& d = make();
    EXPECT_EQ(d.ExportName("C/Windows/System32/config/SAM"), "files/HOST/C/Windows/System32/config/SAM");
}

}  // namespace
}  // namespace qn::testing

namespace qn::testing {
namespace {

// The drive inventory decides which letters patterns expand over: a network drive is
// left out, a removable disk is read, and the inventory is the drives report.
TEST_F(CollectorFixture, TheDriveInventoryMakesTheDriveList) {
    files.drives = {"C:\\", "M:\\", "R:\\"};
    sys::fake::ScopedFiles scoped(&files);
    sys::fake::FakeVolumes vols;
    vols.drive_strings = {"C:\\", "M:\\", "R:\\"};
    vols.dos_devices["C:"] = std::string("\\Device\\HarddiskVolume1");
    vols.drive_types["C:\\"] = 3;
    vols.volume_infos["C:\\"] = sys::Volumes::VolumeInformation{"NTFS", ""};
    // M: gets no drive type and no volume information, only a device path that leads to the
    // network redirector, and that is enough to classify it.
    vols.dos_devices["M:"] = std::string("\\Device\\LanmanRedirector\\;M:0000000000012345\\server\\share");
    vols.dos_devices["R:"] = std::string("\\Device\\HarddiskVolume5");
    // 2 is the Win32 drive type for removable disks and 3, used for C:, the one for fixed disks.
    // Both end up in the prefix list.
    vols.drive_types["R:\\"] = 2;
    vols.volume_infos["R:\\"] = sys::Volumes::VolumeInformation{"FAT32", "STICK"};
    sys::fake::ScopedVolumes scoped_volumes(&vols);
    // A default Setup names no prefixes, unlike the one in CheckedSourceTest, so the collector has
    // to take its letters from the inventory.
    auto c = collector::NewCollector(store, "", {}, collector::Setup{});
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ((*c)->Prefixes(), (std::vector<std::string>{"C", "R"}));
    EXPECT_TRUE(logged("drive M: not read, network drive (DRIVE_REMOTE): shares are not read (issue #102)")) << log;
    auto report = drives::DrivesReport();
    ASSERT_TRUE(report);
    // The report also lists M:, which is absent from the prefixes: a drive that is not read is
    // still accounted for.
    EXPECT_NE(report->find("\"drive\": \"M\""), std::string::npos) << *report;
    EXPECT_NE(report->find("\"volume_label\": \"STICK\""), std::string::npos) << *report;
    EXPECT_EQ(drives::NoDriveRead(), "");
    // The inventory outlives the collector, so it is cleared here to keep these fake drives out of
    // later tests.
    drives::resetDrives();
}

}  // namespace
}  // namespace qn::testing
