// Hashes of files a cap withheld: the ceiling and the run's budget are checked before the
// open and held during the read, a file that changes is said to have changed, and a read
// that meets a lock is retried from the raw volume.
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "collector/hash_withheld.h"
#include "fixture.h"
#include "fs/checks.h"

namespace qn::testing {
namespace {

using collector::HashAccess;
using collector::WithheldHash;

// Drives HashWithheldFile through a HashAccess whose callbacks are lambdas, so a test decides what
// a file holds, what a second stat says and when a read fails. The readers serve a string from
// memory and can fail at a byte offset: with fail_at at 10, a 40-byte string gives 10 bytes and
// the next Read returns the error. The caller's run total is checked after the calls, because
// bytes read count against the budget even when no hash comes out. The last test goes through
// collectFile instead and checks the result, the records and the log.
struct StringReader final : collector::Reader {
    std::string data;
    std::size_t pos = 0;
    std::optional<std::pair<std::size_t, Error>> fail_at;
    std::string via;
    Result<std::size_t> Read(std::span<std::uint8_t> b) override {
        if (fail_at && pos >= fail_at->first) return fail(fail_at->second);
        std::size_t n = std::min(b.size(), data.size() - pos);
        if (fail_at) n = std::min(n, fail_at->first - pos);
        std::copy_n(data.data() + pos, n, b.data());
        pos += n;
        return n;
    }
    std::string ReadVia() const override { return via; }
    std::string ReadViaCheck() const override { return via.empty() ? "" : "ntfs_name"; }
};

std::string sha(const std::string& s) { return crypto::sha256_hex(crypto::as_bytes(s)); }

// 33 is the Windows error code for a lock violation, the failure that sends a read on to the raw
// volume.
const Error kLock = Error("The process cannot access the file because another process has locked a portion of the file.")
                        .with_win32(33);

// Each row is one call with a ceiling of 100 bytes and a budget of 250. With limits this small,
// strings of 50 to 101 characters are enough to meet or cross them; a row that starts with 200
// bytes already used has 50 left.
TEST(HashWithheld, LimitsChangesAndFailures) {
    const Time t{1700000000, 0};
    struct Row {
        std::string name;
        std::int64_t stat_size;
        std::string content;
        std::int64_t run_before;
        std::optional<Error> open_error;
        std::optional<doublestar::FileInfo> restat;  // none: the same size and time
        std::string status, reason;
        std::int64_t bytes;
        bool hashed;
        int opens;
    };
    // Same size as the row's stat and nine seconds later than t, so the modification time alone
    // has to be enough to report a change.
    doublestar::FileInfo touched;
    touched.size = 50;
    touched.mod_time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000009));
    // This row and the "open fails" row both fail in open and differ only in the error, yet one
    // must end as not_read and the other as failed.
    const Error cloud = Error("cloud-only file: reading it would download it").with_payload(fs::CloudOnly{"cloud"});
    const Row rows[] = {
        {"whole file", 50, std::string(50, 'a'), 0, {}, {}, "hashed", "", 50, true, 1},
        {"over the ceiling: never opened", 150, "", 0, {}, {}, "over_ceiling",
         "larger than the hash_withheld ceiling 100 bytes: not read (issue #184)", 0, false, 0},
        {"over what is left of the budget: never opened", 60, "", 200, {}, {}, "budget_reached",
         "the collection's hash_withheld budget 250 bytes has 50 bytes left: not read (issue #184)", 0, false, 0},
        {"exactly what is left", 50, std::string(50, 'e'), 200, {}, {}, "hashed", "", 50, true, 1},
        {"grew by a byte", 50, std::string(51, 'g'), 0, {}, {}, "changed_while_hashed",
         "51 bytes were read of a file of 50 bytes by its stat: the file changed during the read, the hash is of the "
         "bytes read",
         51, true, 1},
        {"grew past the ceiling", 100, std::string(101, 'c'), 0, {}, {}, "over_ceiling",
         "the file grew past the hash_withheld ceiling 100 bytes during the read: no hash (issue #184)", 101, false, 1},
        {"grew past the budget", 50, std::string(60, 'b'), 200, {}, {}, "budget_reached",
         "the collection's hash_withheld budget 250 bytes was reached during the read (the file grew, or was read "
         "twice after a lock violation): no hash (issue #184)",
         51, false, 1},
        {"touched during the read", 50, std::string(50, 't'), 0, {}, touched, "changed_while_hashed",
         "size 50 and modification time 2023-11-14T22:13:20Z before the read, 50 and 2023-11-14T22:13:29Z after: the "
         "hash is of the bytes read",
         50, true, 1},
        {"cloud placeholder", 50, "", 0, cloud, {}, "not_read", cloud.text(), 0, false, 1},
        {"open fails", 50, "", 0, Error("Access is denied."), {}, "failed", "Access is denied.", 0, false, 1},
    };
    for (const auto& row : rows) {
        // Counted afresh for each row: 0 proves that a file was refused on its stat size alone,
        // before any handle was asked for.
        int opens = 0;
        HashAccess access;
        access.open = [&]() -> Result<std::unique_ptr<collector::Reader>> {
            ++opens;
            if (row.open_error) return fail(*row.open_error);
            auto r = std::make_unique<StringReader>();
            r->data = row.content;
            return std::unique_ptr<collector::Reader>(std::move(r));
        };
        // Unless the row says otherwise, the second stat repeats the first. In "grew by a byte" it
        // still answers 50, so the change can be noticed only from the 51 bytes that were read.
        access.restat = [&]() -> Result<doublestar::FileInfo> {
            if (row.restat) return *row.restat;
            doublestar::FileInfo same;
            same.size = row.stat_size;
            same.mod_time = std::chrono::system_clock::time_point(std::chrono::seconds(t.sec));
            return same;
        };
        std::int64_t run = row.run_before;
        WithheldHash h = collector::HashWithheldFile("C/x", row.stat_size, t, run, access, 100, 250);
        EXPECT_EQ(h.status, row.status) << row.name;
        EXPECT_EQ(h.reason, row.reason) << row.name;
        EXPECT_EQ(h.bytes, row.bytes) << row.name;
        // The expected hash covers the whole content, so a file that grew from 50 to 51 bytes is
        // hashed over all 51. Where no hash is due, the sum must be empty and not the hash of a
        // part.
        EXPECT_EQ(h.sum, row.hashed ? sha(row.content) : "") << row.name;
        // Bytes are charged for what was read, hash or not: "grew past the ceiling" moves the
        // total from 0 to 101, one byte over the limit being enough to stop.
        EXPECT_EQ(run, row.run_before + row.bytes) << row.name;
        EXPECT_EQ(opens, row.opens) << row.name;
    }
}

// Leaves out the last two arguments, so the default limits apply. Sizes are given by stat only,
// which lets the test use gigabytes without any content.
TEST(HashWithheld, TheRealCeilingAndBudgetAreCheckedBeforeTheOpen) {
    HashAccess access;
    // Fails the test if it is called at all; the error it returns is there only to satisfy the
    // return type.
    access.open = []() -> Result<std::unique_ptr<collector::Reader>> {
        ADD_FAILURE() << "opened";
        return fail("opened");
    };
    std::int64_t run = 0;
    // 3 GB against a ceiling of 2 GB. The shift is done in 64 bits because the result does not fit
    // in a 32-bit int.
    auto h = collector::HashWithheldFile("C/big.vhdx", std::int64_t{3} << 30, Time{}, run, access);
    EXPECT_EQ(h.status, "over_ceiling");
    EXPECT_EQ(h.reason, "larger than the hash_withheld ceiling 2 GB (2147483648 bytes): not read (issue #184)");
    // 3.5 GB already used of 4 GB leaves 536870912 bytes. The next file, at 1 GB, is under the
    // ceiling but over that rest, so the budget must be what refuses it.
    run = (std::int64_t{7} << 30) / 2;
    h = collector::HashWithheldFile("C/one.vhdx", std::int64_t{1} << 30, Time{}, run, access);
    EXPECT_EQ(h.status, "budget_reached");
    EXPECT_EQ(h.reason,
              "the collection's hash_withheld budget 4 GB (4294967296 bytes) has 536870912 bytes left: not read (issue "
              "#184)");
    // A file refused before the open costs nothing: the total stays as it was.
    EXPECT_EQ(run, (std::int64_t{7} << 30) / 2);
}

TEST(HashWithheld, AReadThatMeetsALockIsRetriedFromTheRawVolume) {
    logging::reset_logging();
    std::string log;
    logging::set_streams({[](std::string_view) {}, [&](std::string_view s) { log += s; }});
    const std::string content(40, 'h');
    // The first pass lets the raw volume open and the second makes it fail; the ordinary open
    // meets the lock in both.
    for (bool raw_opens : {true, false}) {
        log.clear();
        HashAccess access;
        access.open = [&]() -> Result<std::unique_ptr<collector::Reader>> {
            auto r = std::make_unique<StringReader>();
            r->data = content;
            // The first Read returns 10 bytes and the second the lock error, so the lock is met in
            // the middle of the file and not at the open.
            r->fail_at = std::make_pair(std::size_t{10}, kLock);
            return std::unique_ptr<collector::Reader>(std::move(r));
        };
        access.open_raw = [&]() -> Result<std::unique_ptr<collector::Reader>> {
            if (!raw_opens) return fail("no NTFS here");
            auto r = std::make_unique<StringReader>();
            r->data = content;
            // A non-empty via also makes ReadViaCheck return "ntfs_name", which is where the check
            // expected below comes from.
            r->via = "raw_ntfs";
            return std::unique_ptr<collector::Reader>(std::move(r));
        };
        std::int64_t run = 0;
        auto h = collector::HashWithheldFile("C/Windows/System32/config/SYSTEM", 40, Time{}, run, access, 100, 1000);
        EXPECT_NE(log.find("read C/Windows/System32/config/SYSTEM for hash_withheld failed because of a lock violation"),
                  std::string::npos)
            << log;
        if (raw_opens) {
            EXPECT_EQ(h.status, "hashed");
            // The retry starts the hash again: the 10 bytes of the failed attempt are in the byte
            // count (10 + 40) but must not be in the sum.
            EXPECT_EQ(h.sum, sha(content));
            EXPECT_EQ(h.via, "raw_ntfs");
            EXPECT_EQ(h.check, "ntfs_name");
            EXPECT_EQ(h.bytes, 50);  // both attempts count
        } else {
            EXPECT_EQ(h.status, "failed");
            // The lock error stays first and the raw volume's error is added to it, so neither
            // cause is lost.
            EXPECT_EQ(h.reason, kLock.text() + " (and from the raw volume: no NTFS here)");
            EXPECT_EQ(h.bytes, 10);
        }
        EXPECT_EQ(run, h.bytes);
    }
    logging::reset_logging();
    // The log lambda refers to a local string, so the streams are replaced before that string goes
    // away. The checks above are EXPECT and do not return early, so a failed one still gets here.
    logging::set_streams({});
}

class HashWithheldSource : public CollectorFixture {};

// 5000 bytes against a MaxSize of 1024: the content is withheld from the store, while the hash
// still covers the whole file.
TEST_F(HashWithheldSource, AWithheldFileCarriesItsOwnHashAndTheCapCountsIt) {
    const std::string content(5000, 'q');
    files.add_file("C:\\vm\\disk.img", content);
    make();
    auto s = file_source("Images", {"C:\\vm\\disk.img"});
    s.Attributes.MaxSize = 1024;
    s.Attributes.HashWithheld = true;
    auto r = col->collectFile("Images", s);
    ASSERT_TRUE(r && r->size() == 1);
    const auto& f = (*r)[0];
    EXPECT_TRUE(f.ExportPath.empty());
    EXPECT_EQ(f.Attributes.at("hash_withheld").text(),
              R"({"status":"hashed","bytes_hashed":5000,"sha256":")" + sha(content) + R"("})");
    EXPECT_TRUE(store.entries.empty());
    EXPECT_TRUE(logged("C/vm/disk.img: hash_withheld hashed, 5000 bytes read, nothing stored: sha256 " + sha(content)));
    // Without this flag the loop would pass when no size_cap record was written at all.
    bool found = false;
    for (const auto& [name, json] : store.records_of("Images")) {
        if (json.find("\"type\":\"size_cap\"") == std::string::npos) continue;
        found = true;
        EXPECT_NE(json.find(R"("hash_withheld":{"hashed":1,)"), std::string::npos) << json;
        EXPECT_NE(json.find(R"("bytes_read":5000,)"), std::string::npos) << json;
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace qn::testing
