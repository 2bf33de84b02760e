// The operating system's file behind the writer's File seam: positions past 4 GiB,
// reads that move the position, truncation, and a cut-back on a real file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include "store/test_files.h"
#include "store/zip/file.h"
#include "store/zip/writer.h"

namespace qn::zip {
namespace {

namespace fs = std::filesystem;

class OsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qn-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // UTF-8 text of a path under the test directory.
    std::string path(const std::string& name) const {
        const auto u = (dir_ / utf8_path(name)).u8string();
        return std::string(u.begin(), u.end());
    }
    static fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

    fs::path dir_;
};

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(OsFileTest, WritesReadsSeeksAndTruncatesPast4GiB) {
    auto f = create_file(path("archiv\xc3\xa9.zip"));
    ASSERT_TRUE(f) << f.error().message();
    File& file = **f;
    ASSERT_TRUE(file.write(bytes("head")).ok());
    const std::int64_t far = (5ll << 30) + 7;
    ASSERT_TRUE(file.seek(far));
    IoResult w = file.write(bytes("tail"));
    ASSERT_TRUE(w.ok()) << w.err->message();
    EXPECT_EQ(w.n, 4u);
    EXPECT_EQ(*file.tell(), far + 4);

    std::uint8_t buf[8] = {};
    IoResult r = file.read_at(std::span<std::uint8_t>(buf, 4), far);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.n, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "tail");
    r = file.read_at(std::span<std::uint8_t>(buf, 8), far + 2);  // short at the end
    EXPECT_EQ(r.n, 2u);
    r = file.read_at(std::span<std::uint8_t>(buf, 4), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "head");

    ASSERT_TRUE(file.truncate((4ll << 30) + 1));
    EXPECT_EQ(fs::file_size(dir_ / utf8_path("archiv\xc3\xa9.zip")), (4ull << 30) + 1);
    ASSERT_TRUE(file.truncate(2));
    ASSERT_TRUE(file.seek(2));
    ASSERT_TRUE(file.write(bytes("ll")).ok());
    ASSERT_TRUE(file.sync());
    r = file.read_at(std::span<std::uint8_t>(buf, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hell");
    ASSERT_TRUE(file.close());
    EXPECT_FALSE(file.close());
    EXPECT_FALSE(file.write(bytes("x")).ok());

    auto again = open_file(path("archiv\xc3\xa9.zip"));
    ASSERT_TRUE(again);
    r = (*again)->read_at(std::span<std::uint8_t>(buf, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hell");
}

TEST_F(OsFileTest, OpeningWhereNoDirectoryIsFails) {
    auto f = create_file(path("missing/dir/a.zip"));
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is_not_exist()) << f.error().message();
    EXPECT_NE(f.error().message().find("open "), std::string::npos);
}

// The writer on a real file: a failed write is cut back on disk, reading back restores
// the write position, and the archive reads complete afterwards.
TEST_F(OsFileTest, CutBackOnARealFile) {
    const std::string p = path("a.zip");
    auto f = create_file(p);
    ASSERT_TRUE(f);
    testing::FaultyFile faulty(**f);
    Writer w(faulty);
    auto a = w.create_modified("a.txt", std::nullopt);
    ASSERT_TRUE(a && (*a)->write(std::string_view("first entry")));
    ASSERT_TRUE(w.end_open());
    const std::int64_t good = w.good();
    auto b = w.create_modified("b.bin", std::nullopt);
    ASSERT_TRUE(b);
    faulty.capacity = good + 5000;
    std::string noise(200000, '\0');
    std::uint32_t x = 5;
    for (auto& c : noise) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    EXPECT_FALSE((*b)->write(noise));
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(utf8_path(p))), good + 5000);
    auto rec = w.recover();
    ASSERT_TRUE(rec.cut) << rec.cut.error().message();
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(utf8_path(p))), good);
    faulty.capacity.reset();

    auto c = w.create_modified("c.txt", std::nullopt);
    ASSERT_TRUE(c && (*c)->write(std::string_view("third")));
    auto back = w.read("a.txt");  // moves the file position on Windows
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "first entry");
    auto d = w.create_modified("d.txt", std::nullopt);
    ASSERT_TRUE(d && (*d)->write(std::string_view("fourth")));
    ASSERT_TRUE(w.close());
    ASSERT_TRUE((*f)->close());

    std::ifstream in(utf8_path(p), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    auto z = testing::parse_zip(data);
    ASSERT_TRUE(z) << z.error().message();
    ASSERT_EQ(z->entries.size(), 3u);
    EXPECT_EQ(*testing::read_zip_entry(data, "c.txt"), "third");
    EXPECT_EQ(*testing::read_zip_entry(data, "d.txt"), "fourth");
}

}  // namespace
}  // namespace qn::zip
