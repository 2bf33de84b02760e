// Cases the verifier's fuzzers led to: the reader's buffers are sized by the entry, so
// sizes that lie (too small, zero) and entries that are empty or larger than one scan
// piece must read exactly as before; and the JSON value must default-construct where
// its members' type is still incomplete.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <unistd.h>

#include "base/text.h"
#include "store/zip/file.h"
#include "store/zip/writer.h"
#include "verify/json_read.h"
#include "verify/zip_read.h"

namespace qn::verify {
namespace {

namespace fs = std::filesystem;

std::string scratch(const std::string& name) {
    static std::atomic<int> n{0};
    fs::path dir = fs::temp_directory_path() / format("qn-verify-regress-%d-%d", static_cast<int>(::getpid()), n++);
    fs::create_directories(dir);
    return (dir / name).string();
}

struct Archive {
    std::string path;
    std::int64_t good = 0;  // behind the last entry
};

// Writes the entries with the archive password; without `close` the file ends behind
// the last entry, as a killed writer leaves it.
Archive write(const std::vector<std::pair<std::string, std::string>>& entries, bool close = true) {
    Archive a{scratch("a.zip")};
    auto f = zip::create_file(a.path);
    EXPECT_TRUE(f.has_value());
    zip::Writer w(**f);
    for (const auto& [name, data] : entries) {
        auto e = w.create_modified(name, std::nullopt);
        EXPECT_TRUE(e.has_value());
        EXPECT_TRUE((*e)->write(data).has_value());
    }
    EXPECT_TRUE(w.end_open().has_value());
    a.good = w.good();
    if (close) {
        EXPECT_TRUE(w.close().has_value());
    }
    EXPECT_TRUE((*f)->close().has_value());
    return a;
}

struct Opened {
    std::unique_ptr<ReadFile> file;
    Directory dir;
};

Opened open_with_directory(const std::string& path) {
    Opened o;
    auto f = ReadFile::open(path);
    EXPECT_TRUE(f.has_value());
    o.file = std::move(*f);
    auto d = ReadDirectory(*o.file);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().text());
    if (d) o.dir = std::move(*d);
    for (auto& e : o.dir.entries) EXPECT_TRUE(ReadLocalHeader(*o.file, e, o.dir.start).has_value()) << e.name;
    return o;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

TEST(VerifyRegress, ContentLongerThanItsDeclaredSizeIsAnErrorWhateverTheSize) {
    const std::string content(5000, 'x');
    auto a = write({{"files/x", content}});
    auto o = open_with_directory(a.path);
    ASSERT_EQ(o.dir.entries.size(), 1u);
    const ZipEntry real = o.dir.entries[0];
    ASSERT_EQ(real.uncompressed, content.size());

    for (std::uint64_t declared : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4999}}) {
        ZipEntry e = real;
        e.uncompressed = declared;
        auto r = ReadEntry(*o.file, e, zip::archive_password());
        ASSERT_FALSE(r.has_value()) << declared;
        EXPECT_EQ(r.error().text(), format("its content is longer than the %d bytes its directory gives", declared));
    }
    ZipEntry longer = real;
    longer.uncompressed = content.size() + 1;
    auto r = ReadEntry(*o.file, longer, zip::archive_password());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), format("its content is %d bytes, its directory gives %d", content.size(), content.size() + 1));

    std::string kept;
    auto good = ReadEntry(*o.file, real, zip::archive_password(), &kept, content.size());
    ASSERT_TRUE(good.has_value()) << good.error().text();
    EXPECT_EQ(kept, content);
}

TEST(VerifyRegress, AnEmptyEntryReadsAsEmpty) {
    auto a = write({{"files/empty", ""}, {"files/one", "1"}});
    auto o = open_with_directory(a.path);
    ASSERT_EQ(o.dir.entries.size(), 2u);
    for (const auto& [i, want] : {std::pair<int, std::string>{0, ""}, {1, "1"}}) {
        std::string kept;
        auto r = ReadEntry(*o.file, o.dir.entries[static_cast<std::size_t>(i)], zip::archive_password(), &kept, 16);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->size, want.size());
        EXPECT_EQ(kept, want);
    }
}

// Content that does not compress puts the data descriptor more than a scan piece (a
// mebibyte) behind the entry's data; the file ends right behind it, or a little later.
TEST(VerifyRegress, SalvageFindsADescriptorBeyondTheFirstScanPiece) {
    const std::string big = random_bytes((1 << 20) + 3000, 7);
    auto a = write({{"files/small", "abc"}, {"files/big", big}}, false);
    for (std::int64_t extra : {0, 1, 8, 16, 24, 25, 4096}) {
        fs::resize_file(a.path, static_cast<std::uintmax_t>(a.good + extra));  // what follows is zeros
        auto f = ReadFile::open(a.path);
        ASSERT_TRUE(f.has_value());
        auto s = WalkLocalHeaders(**f, zip::archive_password());
        ASSERT_TRUE(s.has_value()) << s.error().text();
        ASSERT_EQ(s->entries.size(), 2u) << extra;
        EXPECT_EQ(s->entries[1].name, "files/big");
        EXPECT_EQ(s->entries[1].uncompressed, big.size());
        EXPECT_EQ(s->entries[1].end_offset, static_cast<std::uint64_t>(a.good));
        EXPECT_EQ(s->bytes, static_cast<std::uint64_t>(a.good));

        const std::string out = scratch("salvaged.zip");
        ASSERT_TRUE(WriteSalvaged(**f, *s, out).has_value());
        auto o = open_with_directory(out);
        ASSERT_EQ(o.dir.entries.size(), 2u);
        auto r = ReadEntry(*o.file, o.dir.entries[1], zip::archive_password());
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(r->size, big.size());
    }
}

// An entry cut anywhere in its last bytes, where the descriptor would be, is left out.
TEST(VerifyRegress, SalvageLeavesOutAnEntryCutInItsDescriptor) {
    auto a = write({{"files/a", "first"}, {"files/b", "second entry"}}, false);
    for (std::int64_t cut : {1, 4, 8, 15, 16, 17}) {
        fs::resize_file(a.path, static_cast<std::uintmax_t>(a.good - cut));
        auto f = ReadFile::open(a.path);
        ASSERT_TRUE(f.has_value());
        auto s = WalkLocalHeaders(**f, zip::archive_password());
        ASSERT_TRUE(s.has_value()) << s.error().text();
        ASSERT_EQ(s->entries.size(), 1u) << cut;
        EXPECT_EQ(s->entries[0].name, "files/a");
        ASSERT_FALSE(s->notes.empty());
        EXPECT_NE(s->notes.back().find("files/b"), std::string::npos) << s->notes.back();
    }
}

TEST(VerifyRegress, JsonValueDefaultsToNullAndHoldsMembers) {
    JsonValue v;
    EXPECT_EQ(v.kind, JsonValue::Kind::Null);
    EXPECT_FALSE(v.boolean);
    v.kind = JsonValue::Kind::Object;
    v.members.emplace_back("k", JsonValue{});
    v.members.back().second.kind = JsonValue::Kind::String;
    v.members.back().second.text = "v";
    JsonValue copy = v;
    EXPECT_EQ(copy.string_at("k"), "v");
    auto parsed = ParseJson(R"({"k":"v"})");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->string_at("k"), copy.string_at("k"));
}

}  // namespace
}  // namespace qn::verify
