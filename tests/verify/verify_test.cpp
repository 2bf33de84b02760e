// The analyst's check of an archive and the salvage of one without a directory, over
// archives written by the collector's own zip writer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/crypto.h"
#include "base/text.h"
#include "store/zip/file.h"
#include "store/zip/writer.h"
#include "verify/json_read.h"
#include "verify/verify.h"
#include "verify/zip_read.h"

namespace qn::verify {
namespace {

namespace fs = std::filesystem;

// Its length, 28 bytes, is the size that file_record writes into each record, whatever hashes the
// caller passes. The CR LF and the bare LF are among the bytes the digests cover, so the content
// has to come back unchanged for a record to match.
const std::string kContent = "evidence bytes\r\nsecond line\n";
// The part behind "files/host/" is also the origin path in file_record and the path in
// run_entries' duplicate_of. All three have to change together, or the duplicate no longer names a
// record.
const std::string kEntry = "files/host/C/Users/a/evil.ps1";

std::string temp_path(const std::string& name) {
    // The counter gives each call a directory of its own, so asking twice for "b.zip" yields two
    // different files. A caller has to keep the returned string to reach its file again; the
    // process id keeps parallel test processes apart.
    static std::atomic<int> n{0};
    fs::path dir = fs::temp_directory_path() / format("qn-verify-%d-%d", static_cast<int>(::getpid()), n++);
    fs::create_directories(dir);
    return (dir / name).string();
}

std::string hashes_json(const std::string& content) {
    // The three digests come out of one pass over the content. The layout of the text matters too:
    // the damage test cuts the SHA-256 out of it by position.
    crypto::MultiHash h;
    h.update(crypto::as_bytes(content));
    auto d = h.finish();
    return format(R"({"MD5":"%s","SHA-1":"%s","SHA-256":"%s"})", d.md5, d.sha1, d.sha256);
}

// `hashes` and `attributes` are pasted in as raw JSON, so "{}" gives an empty hashes object. An
// empty `export_path` or `attributes` leaves its member out altogether, which is how the withheld
// file's record comes to name no entry.
std::string file_record(const std::string& artifact, const std::string& export_path, const std::string& hashes,
                        const std::string& attributes = "") {
    // The text stops inside the record's outer object, so that the optional members can be
    // appended. The return adds the closing brace.
    std::string r = format(R"({"id":"file--1","artifact":"%s","type":"file","hashes":%s,"size":%d,"name":"evil.ps1",)"
                           R"("origin":{"path":"C/Users/a/evil.ps1"})",
                           artifact, hashes, kContent.size());
    if (!export_path.empty()) r += format(R"(,"export_path":"%s")", export_path);
    if (!attributes.empty()) r += R"(,"attributes":)" + attributes;
    return r + "}";
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries of a small run: a copied file, its record, a second definition's record of
// the same file (reused copy), a withheld file's record, the configuration list and the
// incomplete record.
Entries run_entries() {
    return {
        {kEntry, kContent},
        {"artifacts/PowerShellScripts/file--1.json", file_record("PowerShellScripts", kEntry, hashes_json(kContent))},
        {"artifacts/UserFiles/file--2.json",
         file_record("UserFiles", kEntry, hashes_json(kContent),
                     R"({"duplicate_of":{"artifact":"PowerShellScripts","path":"C/Users/a/evil.ps1"}})")},
        {"artifacts/UserFiles/file--3.json",
         file_record("UserFiles", "", hashes_json("not stored"), R"({"size_cap":"max_size"})")},
        {"artifacts/_config/artifacts.json", R"(["PowerShellScripts","UserFiles"])"},
        {"summary/incomplete.json", "{\n  \"reason\": \"interrupted by the console (Ctrl-C)\"\n}"},
    };
}

// Writes the entries with the archive password; `close` false leaves out the directory,
// as a killed writer does.
std::vector<std::uint8_t> archive_bytes(const Entries& entries, bool close = true) {
    std::string path = temp_path("a.zip");
    {
        // The writer and the file live in this inner block, so both are gone before the archive is
        // read back below.
        auto f = zip::create_file(path);
        EXPECT_TRUE(f.has_value());
        zip::Writer w(**f);
        for (const auto& [name, data] : entries) {
            // No modification time is given. Starting an entry also ends the one before it, so
            // only the last is still open after the loop.
            auto e = w.create_modified(name, std::nullopt);
            EXPECT_TRUE(e.has_value());
            EXPECT_TRUE((*e)->write(data).has_value());
        }
        if (close) {
            EXPECT_TRUE(w.close().has_value());
        } else {
            // Finishes the last entry but writes no directory: the salvage test gets all six
            // entries back from such an archive.
            EXPECT_TRUE(w.end_open().has_value());
        }
        // The bytes are read back through a separate stream, so the file is closed first.
        EXPECT_TRUE((*f)->close().has_value());
    }
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take every byte as it is; formatted extraction would skip whitespace
    // bytes and shift every offset the tests compute.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string write_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string path = temp_path("b.zip");
    std::ofstream out(path, std::ios::binary);
    // The stream flushes and closes when the function returns, so the caller finds the file
    // complete under the returned path.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// Gives the first match at or after `from`, or npos. Callers do arithmetic on the result, so they
// have to search for text that is known to be there. Entry names are stored unencrypted, and the
// first match of a name is in its local header, ahead of the directory.
std::size_t find(const std::vector<std::uint8_t>& bytes, const std::string& text, std::size_t from = 0) {
    auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), text.begin(), text.end());
    return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

// The last encrypted byte of the named entry: before its authentication code (10 bytes)
// and its data descriptor (16), which end where the next entry's header begins.
std::size_t last_data_byte(const std::vector<std::uint8_t>& b, const std::string& name) {
    // The search for the next header signature starts at the name, which lies behind the entry's
    // own signature, so it cannot match that one. The entry must have another one after it.
    std::size_t next = find(b, std::string("PK\x03\x04", 4), find(b, name));
    // With the next header at 500, the descriptor takes 484 to 499 and the code 474 to 483, which
    // leaves 473 as the last data byte.
    return next - 16 - 10 - 1;
}

std::string problems_text(const Report& r) { return ReportText(r); }

TEST(Verify, ARunsArchiveChecksEntriesRecordsDuplicatesAndTheIncompleteReason) {
    // A copy that failed part way keeps its part and a record without digests.
    Entries es = run_entries();
    es.emplace_back("files/host/C/Windows/System.evtx", "the part read before the copy failed");
    // The attributes are what make the empty hashes acceptable. The same empty object in a record
    // without them is a finding in EachDamageIsFoundAndNamesItsEntry.
    es.emplace_back("artifacts/EventLogs/file--4.json",
                    file_record("EventLogs", "files/host/C/Windows/System.evtx", "{}",
                                R"({"copy_failed":true,"incomplete_export":true})"));
    std::string path = write_bytes(archive_bytes(es));
    Report r = VerifyArchive(path, zip::archive_password());
    EXPECT_TRUE(r.problems.empty()) << problems_text(r);
    // Eight entries are the six of run_entries and the two added above. Four of them are records
    // of files, of which the line counts three as checked.
    EXPECT_EQ(SummaryLine(r), "8 entries, 3 records checked, 0 problems; incomplete: interrupted by the console (Ctrl-C)");
    // The analyst names the password by file.
    auto pw = PasswordFromFile(std::string(QN_TEST_DATA) + "/test-archive-password");
    ASSERT_TRUE(pw.has_value()) << pw.error().text();
    // The archive was written with the collector's own password, so a clean report here also shows
    // that the file yields the same one.
    EXPECT_TRUE(VerifyArchive(path, *pw).problems.empty());
    EXPECT_NE(ReportJson(r).find("\"ok\": true"), std::string::npos) << ReportJson(r);

    // Without the incomplete record: complete only when the size summary, written at every
    // run's end, is there.
    Entries ended, unended;
    for (const auto& e : es) {
        if (e.first == "summary/incomplete.json") continue;
        // Both lists hold the seven entries that are left; only `ended` then gets the size
        // summary, which brings it back to eight.
        ended.push_back(e);
        unended.push_back(e);
    }
    ended.emplace_back("summary/sizes.json", "{}");
    Report complete = VerifyArchive(write_bytes(archive_bytes(ended)), zip::archive_password());
    EXPECT_EQ(SummaryLine(complete), "8 entries, 3 records checked, 0 problems; complete");
    Report cut = VerifyArchive(write_bytes(archive_bytes(unended)), zip::archive_password());
    EXPECT_TRUE(cut.problems.empty()) << problems_text(cut);
    // A missing ending is not a problem in the report's sense: the list stays empty, and the state
    // shows in this flag and in the summary line.
    EXPECT_TRUE(cut.unended);
    EXPECT_EQ(SummaryLine(cut), "7 entries, 3 records checked, 0 problems; incomplete: neither summary/incomplete.json nor "
                                "summary/sizes.json is in the archive: the run stopped before it could write them (its "
                                "output volume full from the start, say)");
}

TEST(Verify, EachDamageIsFoundAndNamesItsEntry) {
    // A case does its damage in one of two places. `edit_entries` changes the content before it is
    // written, so the archive itself stays well formed and only the records disagree. `edit_bytes`
    // changes the finished file, so the encryption or the structure breaks. A nullptr skips that
    // step.
    struct Case {
        std::string what;
        std::function<void(Entries&)> edit_entries;
        std::function<void(std::vector<std::uint8_t>&)> edit_bytes;
        std::string entry, text;
    };
    const std::string record = "artifacts/PowerShellScripts/file--1.json";
    // Replaces the data of the entry with this name. A name that matches nothing changes nothing,
    // and the case would then fail for want of its finding.
    auto set = [](Entries& es, const std::string& name, const std::string& data) {
        for (auto& e : es) {
            if (e.first == name) e.second = data;
        }
    };
    // All three digests differ from those of kContent, and the case that uses them looks for the
    // MD5 in the finding's text.
    std::string other_hashes = hashes_json("other content");
    const Case cases[] = {
        {"a record's SHA-256 altered",
         [&](Entries& es) {
             auto good = hashes_json(kContent);
             // The digest starts 10 characters behind the S of SHA-256: seven for the name and
             // three for the quote, colon and quote that follow. It is 64 hex digits long.
             auto sha = good.substr(good.find("SHA-256") + 10, 64);
             auto bad = good;
             // Changes the first digit only, '0' to '1' and anything else to '0', so the value is
             // still well-formed hex but certain to differ. MD5 and SHA-1 stay right, which leaves
             // the SHA-256 as the one to be named.
             bad.replace(bad.find(sha), 1, sha[0] == '0' ? "1" : "0");
             set(es, record, file_record("PowerShellScripts", kEntry, bad));
         },
         nullptr, record, "its SHA-256"},
        {"every hash of a record altered", [&](Entries& es) { set(es, record, file_record("PowerShellScripts", kEntry, other_hashes)); },
         nullptr, record, "its MD5"},
        {"a record naming an entry that is not there",
         [&](Entries& es) { set(es, record, file_record("PowerShellScripts", "files/host/C/gone.txt", hashes_json(kContent))); },
         nullptr, record, "its export_path files/host/C/gone.txt is not in the archive"},
        {"a duplicate naming no record",
         [&](Entries& es) {
             set(es, "artifacts/UserFiles/file--2.json",
                 file_record("UserFiles", kEntry, hashes_json(kContent),
                             R"({"duplicate_of":{"artifact":"Elsewhere","path":"C/x"}})"));
         },
         nullptr, "artifacts/UserFiles/file--2.json", "its duplicate_of names Elsewhere C/x"},
        {"a record naming its entry without hashes, its copy not failed",
         [&](Entries& es) { set(es, record, file_record("PowerShellScripts", kEntry, "{}")); }, nullptr, record,
         "it names the entry files/host/C/Users/a/evil.ps1 but gives no hashes"},
        {"a record that is not JSON", [&](Entries& es) { set(es, record, "{\"type\":\"file\","); }, nullptr, record,
         "json: expected a member name"},
        {"one flipped byte in the copied file's data", nullptr,
         [&](std::vector<std::uint8_t>& b) {
             // An exclusive or with a non-zero mask always changes the byte, whatever the
             // encryption produced. The length stays the same, so only the authentication code can
             // tell.
             b[last_data_byte(b, kEntry)] ^= 0x01;
         },
         kEntry, "zip: authentication failed"},
        {"one flipped byte in a record's authentication code", nullptr,
         [&](std::vector<std::uint8_t>& b) {
             std::size_t next = find(b, "artifacts/UserFiles/file--2.json");
             // With the name found at 1000, its header starts at 970 and the descriptor before it
             // at 954, so 953 is the last byte of the first record's code.
             b[next - 30 - 16 - 1] ^= 0x80;  // the last byte before that entry's header and descriptor
         },
         record, "zip: authentication failed"},
        {"the archive cut before its directory", nullptr,
         [&](std::vector<std::uint8_t>& b) { b.resize(find(b, "summary/incomplete.json") + 200); }, "",
         "no end record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Entries es = run_entries();
        // A std::function made from nullptr is empty and tests false; calling it would throw.
        if (c.edit_entries) c.edit_entries(es);
        auto bytes = archive_bytes(es);
        if (c.edit_bytes) c.edit_bytes(bytes);
        std::string path = write_bytes(bytes);
        Report r = VerifyArchive(path, zip::archive_password());
        // A case with an empty entry concerns the archive as a whole, and such a finding carries
        // the archive's path in place of an entry name.
        std::string want_entry = c.entry.empty() ? path : c.entry;
        // One damage can lead to several findings, so the test asks only that the expected one is
        // among them.
        bool found = false;
        for (const auto& p : r.problems) {
            if (p.entry == want_entry && p.text.find(c.text) != std::string::npos) found = true;
        }
        EXPECT_TRUE(found) << problems_text(r);
    }
}

TEST(Verify, AWrongPasswordIsOneFinding) {
    std::string path = write_bytes(archive_bytes(run_entries()));
    // A password source does not return the password but passes its bytes to the callback, so they
    // need to last only as long as that call.
    zip::PasswordSource wrong = [](const std::function<void(std::span<const std::uint8_t>)>& use) {
        use(crypto::as_bytes("not the password"));
    };
    Report r = VerifyArchive(path, wrong);
    // Six entries fail to open, yet the report has to hold a single finding, set on the first
    // entry of the archive, and not one for each.
    ASSERT_EQ(r.problems.size(), 1u) << problems_text(r);
    EXPECT_EQ(r.problems[0].entry, kEntry);
    EXPECT_EQ(r.problems[0].text, "wrong password: no entry of the 6 opens with it");
}

TEST(Verify, LyingEndRecordsAreFindingsNotCrashes) {
    auto good = archive_bytes(run_entries());
    // An end record without an archive comment is 22 bytes long and closes the file. The check for
    // 'P' confirms that it starts here before the cases write at offsets from it.
    const std::size_t end = good.size() - 22;
    ASSERT_EQ(good[end], 'P');
    struct Case {
        std::size_t at;  // offset in the end record
        // Written over the field in little-endian order, `width` bytes of it.
        std::uint32_t value;
        int width;
        std::string text;
    } cases[] = {
        {10, 0xFFFE, 2, "more than"},                // entries the directory cannot hold
        {16, 0x7FFFFFF0, 4, "does not fit"},          // directory offset past the end
        {12, 0x7FFFFFF0, 4, "does not fit"},          // directory size past the end
        {10, 0xFFFF, 2, "ZIP64 locator missing"},    // a ZIP64 archive without its records
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        auto bytes = good;
        // ZIP fields are little-endian: 0xFFFE with width 2 at offset 10 puts 0xFE at end + 10 and
        // 0xFF at end + 11.
        for (int i = 0; i < c.width; ++i) bytes[end + c.at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(c.value >> (8 * i));
        Report r = VerifyArchive(write_bytes(bytes), zip::archive_password());
        // The directory cannot be used after any of these changes, so there has to be exactly one
        // finding, and none for single entries.
        ASSERT_EQ(r.problems.size(), 1u) << problems_text(r);
        EXPECT_NE(r.problems[0].text.find(c.text), std::string::npos) << r.problems[0].text;
    }
    // A directory header pointing its entry elsewhere.
    auto bytes = good;
    // The first central header describes the first entry, whose local header is at offset 0.
    std::size_t central = find(bytes, std::string("PK\x01\x02", 4));
    // Offset 42 of a central header holds the low byte of the local header's offset. Setting it to
    // 0x40 sends the reader to byte 64, inside the first entry. Only some finding is asked for,
    // not its wording.
    bytes[central + 42] = 0x40;
    Report r = VerifyArchive(write_bytes(bytes), zip::archive_password());
    EXPECT_FALSE(r.problems.empty());
}

Result<Salvaged> walk(const std::vector<std::uint8_t>& bytes) {
    // A file that cannot be opened is returned to the caller as an error. The file object ends
    // with this function, so the salvage test opens the bytes anew to copy the entries out.
    QN_TRY(auto f, ReadFile::open(write_bytes(bytes)));
    return WalkLocalHeaders(*f, zip::archive_password());
}

TEST(Salvage, AKilledWritersCompleteEntriesComeBackAndVerify) {
    Entries es = run_entries();
    // All six entries are complete here, and only the directory is missing.
    auto whole = archive_bytes(es, false);
    // Killed while writing the fifth entry: its header and part of its data are there.
    std::size_t fifth = find(whole, "artifacts/_config/artifacts.json") - 30;
    // `kept` is the number of entries the walk must bring back, and `note` a piece of text that
    // one of its notes must contain.
    struct Case {
        std::string what;
        std::vector<std::uint8_t> bytes;
        std::size_t kept;
        std::string note;
    };
    // The cut falls 120 bytes behind the fifth entry's fixed 30-byte header: its 32-byte name is
    // whole, but the end of the entry is gone. The four entries before it are untouched.
    std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(fifth + 30 + 120));
    std::vector<std::uint8_t> padded = whole;
    padded.resize(whole.size() + 100000, 0);  // room held for the directory
    // Starts from the cut bytes and not from the whole, so `kept` is 3: four complete entries less
    // the damaged one. The walk has to carry on behind the damage to reach the other three.
    std::vector<std::uint8_t> flipped = cut;
    flipped[last_data_byte(flipped, kEntry)] ^= 0x04;
    const Case cases[] = {
        {"cut inside an entry", cut, 4, "no data descriptor, its writing never finished"},
        {"every entry complete, zeros behind", padded, 6, "zeros from offset"},
        {"a damaged entry on the way", flipped, 3, "authentication failed; left out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = walk(c.bytes);
        ASSERT_TRUE(s.has_value()) << s.error().text();
        EXPECT_EQ(s->entries.size(), c.kept);
        // The notes are joined because a case does not say which of them carries its text.
        std::string notes;
        for (const auto& n : s->notes) notes += n + "\n";
        EXPECT_NE(notes.find(c.note), std::string::npos) << notes;

        // A second file with the same bytes serves as the source, so what the walk recorded must
        // hold for it as well.
        auto in = ReadFile::open(write_bytes(c.bytes));
        ASSERT_TRUE(in.has_value());
        std::string out = temp_path("salvaged.zip");
        ASSERT_TRUE(WriteSalvaged(**in, *s, out).has_value());
        Report r = VerifyArchive(out, zip::archive_password());
        // The count comes from the verifier reading the new archive, which shows that the salvaged
        // file has a directory again.
        EXPECT_EQ(r.entries, static_cast<int>(c.kept));
        // The damaged copy left out leaves its records pointing at nothing; nothing else may fail.
        for (const auto& p : r.problems) {
            // Two records, file--1 and the duplicate file--2, name the copied file, so this
            // finding may appear more than once.
            EXPECT_EQ(p.text, "its export_path " + kEntry + " is not in the archive") << problems_text(r);
        }
        // The cut case has lost both summary entries, and its problem list must still be empty: a
        // run without an ending is no problem here either.
        if (c.what != "a damaged entry on the way") {
            EXPECT_TRUE(r.problems.empty()) << problems_text(r);
        }
    }
    // A whole archive walks to its directory and salvages as itself.
    auto closed = walk(archive_bytes(es));
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->entries.size(), es.size());
    // The only note is the one on where the walk stopped: no entry was left out.
    ASSERT_EQ(closed->notes.size(), 1u);
    EXPECT_NE(closed->notes[0].find("the central directory begins"), std::string::npos);
}

TEST(JsonRead, ValuesEscapesAndMalformedInput) {
    // Member "a" appears twice on purpose, and its first value goes through simple escapes, a
    // two-byte character and a surrogate pair.
    auto v = ParseJson(R"( {"a":"x\"\\\/\n\u00e9\ud83d\ude00","b":[1,-2.5e3,true,false,null],"a":"last"} )");
    ASSERT_TRUE(v.has_value()) << v.error().text();
    // A lookup by name gives the last of two equal members, while `members` keeps both in their
    // order, which is why the next check can still reach the first.
    EXPECT_EQ(v->string_at("a"), "last");
    // The escape 00e9 becomes the UTF-8 bytes C3 A9. The pair d83d de00 is one character, 0x10000
    // + (0x3D << 10) + 0x200 = 0x1F600, and becomes F0 9F 98 80.
    EXPECT_EQ(v->members[0].second.text, "x\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
    ASSERT_EQ(v->get("b")->items.size(), 5u);
    // A number keeps the text it had in the source, so nothing is lost to rounding.
    EXPECT_EQ(v->get("b")->items[1].text, "-2.5e3");
    // Asking for a string where the member is an array gives an empty string and no error.
    EXPECT_EQ(v->string_at("b"), "");

    const char* bad[] = {"", "{", "{\"a\"}", "[1,]", "{\"a\":1} x", "\"\x01\"", "\"\\x\"", "01x", "-", "\"\\u12\"", "tru"};
    for (const char* b : bad) EXPECT_FALSE(ParseJson(b).has_value()) << b;
    // The brackets are never closed, so the parse would fail without a depth limit too. The
    // error's wording is what shows that the limit stopped it.
    std::string deep(kMaxJsonDepth + 2, '[');
    auto d = ParseJson(deep);
    ASSERT_FALSE(d.has_value());
    EXPECT_NE(d.error().text().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace qn::verify
