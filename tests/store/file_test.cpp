// The operating system's file behind the writer's File seam: positions past 4 GiB,
// reads that move the position, truncation, a full volume, and a cut-back on a real file.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>
#include <string>

#ifdef _WIN32
#include <process.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "store/test_files.h"
#include "store/zip/file.h"
#include "store/zip/writer.h"

namespace qn::zip {
namespace {

namespace fs = std::filesystem;

// Each test works in an empty directory of its own and checks a file from two sides: through the
// File that wrote it and through std::filesystem, which looks at the same path from outside. The
// File keeps a position that write, seek and tell share, so several tests depend on where an
// earlier step left it. A real shortage of space comes from SmallVolume, and a simulated one from
// a FaultyFile wrapped round a real file under a Writer. The fixture's paths are UTF-8 strings,
// turned back with utf8_path where the filesystem library needs them.
class OsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qn-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same seed and test name may have left; a missing
        // directory is no error.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // With the error code this overload does not throw, so a directory that cannot be removed
        // does not fail the test.
        fs::remove_all(dir_, ec);
    }
    // UTF-8 text of a path under the test directory.
    std::string path(const std::string& name) const {
        const auto u = (dir_ / utf8_path(name)).u8string();
        return std::string(u.begin(), u.end());
    }
    // Going through char8_t marks the bytes as UTF-8. A path made from plain char would be read in
    // the system's narrow encoding on Windows, and the accented name would change.
    static fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

    fs::path dir_;
};

// Borrows the text without copying it, so the characters must outlive the span; the terminating
// NUL of a literal is not included.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(OsFileTest, WritesReadsSeeksAndTruncatesPast4GiB) {
    auto f = create_file(path("archiv\xc3\xa9.zip"));
    ASSERT_TRUE(f) << f.error().message();
    File& file = **f;
    ASSERT_TRUE(file.write(bytes("head")).ok());
    // 5368709127, too large for 32 bits: an offset cut to 32 bits would be 1073741831, and the
    // size check after the truncation would not hold.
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

    // Cuts off "tail" but keeps "head". The size, 4294967297, would become 1 if it passed through
    // 32 bits.
    ASSERT_TRUE(file.truncate((4ll << 30) + 1));
    EXPECT_EQ(fs::file_size(dir_ / utf8_path("archiv\xc3\xa9.zip")), (4ull << 30) + 1);
    ASSERT_TRUE(file.truncate(2));
    // Truncating does not move the position, so without this seek "ll" would not land right after
    // "he" to make "hell".
    ASSERT_TRUE(file.seek(2));
    ASSERT_TRUE(file.write(bytes("ll")).ok());
    ASSERT_TRUE(file.sync());
    r = file.read_at(std::span<std::uint8_t>(buf, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hell");
    ASSERT_TRUE(file.close());
    // Closing is not repeatable: the second call reports an error, and so does a write to the
    // closed file.
    EXPECT_FALSE(file.close());
    EXPECT_FALSE(file.write(bytes("x")).ok());

    auto again = open_file(path("archiv\xc3\xa9.zip"));
    ASSERT_TRUE(again);
    r = (*again)->read_at(std::span<std::uint8_t>(buf, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "hell");
}

TEST_F(OsFileTest, ReadsAtOffsetsUpToTheEnd) {
    auto f = create_file(path("r.bin"));
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->write(bytes("0123456789")).ok());
    struct Case {
        std::int64_t offset;
        std::size_t size;
        std::string want;
    } cases[] = {
        {0, 4, "0123"}, {6, 4, "6789"}, {7, 8, "789"}, {9, 1, "9"},
        {10, 4, ""},    // at the end: nothing, and no error
        {4096, 4, ""},  // past the end
    };
    for (const auto& c : cases) {
        std::uint8_t buf[16] = {};
        IoResult r = (*f)->read_at(std::span<std::uint8_t>(buf, c.size), c.offset);
        // A short read is a success, so r.n is the only sign of it: 8 bytes asked at offset 7 of
        // 10 give n = 3.
        ASSERT_TRUE(r.ok()) << c.offset << ": " << r.err->message();
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), c.want) << c.offset;
    }
}

TEST_F(OsFileTest, TruncateChangesTheSizeButNotThePosition) {
    const std::string p = path("t.bin");
    auto f = create_file(p);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write(bytes("0123456789")).ok());
    // Shrinks below the position, grows past it, then empties the file; the position stays at 10
    // throughout. Zero comes last so that none of the old digits remain for the final read.
    for (std::int64_t size : {4, 20, 0}) {
        ASSERT_TRUE((*f)->truncate(size)) << size;
        EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(utf8_path(p))), size);
        auto on_disk = (*f)->size_on_disk();
        ASSERT_TRUE(on_disk) << on_disk.error().message();
        EXPECT_EQ(*on_disk, size);
        EXPECT_EQ(*(*f)->tell(), 10) << size;
    }
    // The file is empty but the position is still 10, so the write leaves a gap that reads as ten
    // zero bytes, 11 bytes in all.
    ASSERT_TRUE((*f)->write(bytes("x")).ok());
    std::uint8_t buf[16] = {};
    IoResult r = (*f)->read_at(std::span<std::uint8_t>(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), std::string(10, '\0') + "x");
}

#ifndef _WIN32
// Finds the file's descriptor by following the links in /proc/self/fd. Without FD_CLOEXEC a
// program started by this process would keep the archive open.
TEST_F(OsFileTest, TheFileIsNotInherited) {
    const std::string p = path("i.bin");
    auto f = create_file(p);
    ASSERT_TRUE(f);
    int found = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) != fs::path(p)) continue;
        const int fd = std::stoi(e.path().filename().string());
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
        ++found;
    }
    // Guards the loop itself: with no match the flag would never have been checked.
    EXPECT_EQ(found, 1);
}
#endif

TEST_F(OsFileTest, OpeningWhereNoDirectoryIsFails) {
    auto f = create_file(path("missing/dir/a.zip"));
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is_not_exist()) << f.error().message();
    EXPECT_NE(f.error().message().find("open "), std::string::npos);
}

// A directory on a volume of 64 KiB that a write can fill: the one QN_FULL_VOLUME
// names, else a tmpfs mounted here (needs root; under Wine through the Unix shell,
// whose root is drive Z:). `dir` stays empty, with the reason in `why_not`, when
// there is none.
class SmallVolume {
public:
    explicit SmallVolume(const std::string& tag) {
        // A directory given this way leaves mounted_ false, so the destructor neither unmounts nor
        // removes it.
        if (const char* given = std::getenv("QN_FULL_VOLUME"); given && *given) {
            dir = given;
            return;
        }
#ifdef _WIN32
        unix_dir_ = "/tmp/qn-full-" + std::to_string(_getpid()) + "-" + tag;
        if (!fs::exists("Z:\\bin\\sh")) {
            why_not = "no Unix shell at Z:\\bin\\sh (not running under Wine)";
            return;
        }
        // Wine starts Unix programs but gives no handle to wait on: the shell leaves
        // the mount's exit status beside the mount point.
        const std::string status = unix_dir_ + ".status";
        // The status is written under another name and then renamed, so the polling loop cannot
        // find the file before its content is there. It is nonzero if either mkdir or mount fails.
        sh("mkdir -p " + unix_dir_ + " && mount -t tmpfs -o size=64k tmpfs " + unix_dir_ +
           "; echo $? > " + status + ".new && mv " + status + ".new " + status);
        const std::string win_status = windows_form(status);
        // Waits at most 600 times 50 ms, 30 seconds. If the file never appears, code stays empty
        // and the reason says the shell did not report.
        for (int i = 0; i < 600 && !fs::exists(win_status); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::ifstream in(win_status);
        std::string code;
        std::getline(in, code);
        // Closed before the removal, because Windows does not normally delete a file that is still
        // open.
        in.close();
        fs::remove(win_status);
        mounted_ = code == "0";
        if (!mounted_) {
            why_not = code.empty() ? "the Unix shell did not report" : "mount failed with status " + code;
            sh("rmdir " + unix_dir_);
            return;
        }
        dir = windows_form(unix_dir_);
#else
        unix_dir_ = "/tmp/qn-full-" + std::to_string(getpid()) + "-" + tag;
        fs::create_directories(unix_dir_);
        mounted_ = std::system(("mount -t tmpfs -o size=64k tmpfs " + unix_dir_ + " 2>/dev/null").c_str()) == 0;
        if (!mounted_) {
            why_not = "cannot mount a tmpfs (not root?)";
            fs::remove(unix_dir_);
            return;
        }
        dir = unix_dir_;
#endif
    }
    ~SmallVolume() {
        if (!mounted_) return;
#ifdef _WIN32
        // The lazy unmount detaches the volume even if something on it is still in use.
        sh("umount -l " + unix_dir_ + "; rmdir " + unix_dir_);
#else
        // A directory that is still a mount point cannot be removed, so this is tried only after
        // the unmount succeeded.
        if (std::system(("umount -l " + unix_dir_).c_str()) == 0) fs::remove(unix_dir_);
#endif
    }
    // A copy would unmount and remove the same directory a second time.
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    std::string dir;
    std::string why_not;

private:
#ifdef _WIN32
    static void sh(const std::string& script) {
        // _spawnl joins its arguments with spaces and adds no quotes, so the script needs its own
        // to reach sh as one argument. It must therefore contain no double quotes itself.
        const std::string arg = "\"" + script + "\"";
        _spawnl(_P_NOWAIT, "Z:\\bin\\sh", "sh", "-c", arg.c_str(), nullptr);
    }
    static std::string windows_form(std::string unix_path) {
        for (char& c : unix_path) {
            if (c == '/') c = '\\';
        }
        return "Z:" + unix_path;
    }
#endif
    std::string unix_dir_;
    // True only when this object made the mount, and so has to undo it.
    bool mounted_ = false;
};

TEST_F(OsFileTest, AWriteOnAFullVolumeGivesTheSystemsReason) {
    SmallVolume vol(::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (vol.dir.empty()) GTEST_SKIP() << "no small volume to fill: " << vol.why_not;
    const std::string p = (fs::path(vol.dir) / "full.zip").string();
    auto f = create_file(p);
    ASSERT_TRUE(f) << f.error().message();
    // 1 MiB, sixteen times the 64 KiB of the mounted volume, so the write cannot fit there.
    const std::vector<std::uint8_t> data(1 << 20, 0x5a);
    IoResult w = (*f)->write(data);
    ASSERT_FALSE(w.ok()) << "wrote " << w.n << " bytes";
    EXPECT_LT(w.n, data.size());
    auto on_disk = (*f)->size_on_disk();
    ASSERT_TRUE(on_disk) << on_disk.error().message();
    // The count may fall short of what reached the disk but must not claim more.
    EXPECT_GE(*on_disk, static_cast<std::int64_t>(w.n));
    const std::string head = "write " + p + ": ";
    ASSERT_EQ(w.err->message().substr(0, head.size()), head);
    const std::string reason = w.err->message().substr(head.size());
#ifdef _WIN32
    // ERROR_DISK_FULL or ERROR_HANDLE_DISK_FULL, in the system's own words ("There is
    // not enough space on the disk." on Windows, "Disk full." under Wine).
    ASSERT_TRUE(w.err->win32().has_value()) << w.err->message();
    EXPECT_TRUE(*w.err->win32() == 112 || *w.err->win32() == 39) << *w.err->win32();
    EXPECT_TRUE(reason.find("space") != std::string::npos || reason.find("full") != std::string::npos) << reason;
#else
    EXPECT_EQ(reason, std::strerror(ENOSPC));
    EXPECT_FALSE(w.err->win32().has_value());
#endif
    ASSERT_TRUE((*f)->close());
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
    // Ends a.txt before good() is read, so the mark lies after a complete entry.
    ASSERT_TRUE(w.end_open());
    const std::int64_t good = w.good();
    auto b = w.create_modified("b.bin", std::nullopt);
    ASSERT_TRUE(b);
    // Leaves room for only part of b.bin, so the failure comes after some of its bytes are on
    // disk.
    faulty.capacity = good + 5000;
    std::string noise(200000, '\0');
    std::uint32_t x = 5;
    for (auto& c : noise) {
        // Pseudo-random bytes hardly compress; 200000 equal ones would deflate to far less than
        // 5000 bytes and the write would succeed. The top byte is taken because the low bits of
        // such a generator repeat quickly. The product wraps modulo 2^32, which is well defined
        // for unsigned values.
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
    // c.txt has not been ended explicitly here. If the read left the position inside a.txt, what
    // is written next would overwrite the archive's start, which the final parse would show.
    auto back = w.read("a.txt");  // moves the file position on Windows
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, "first entry");
    auto d = w.create_modified("d.txt", std::nullopt);
    ASSERT_TRUE(d && (*d)->write(std::string_view("fourth")));
    ASSERT_TRUE(w.close());
    // This succeeds although a second close fails, so closing the Writer leaves the file open for
    // its owner to close.
    ASSERT_TRUE((*f)->close());

    std::ifstream in(utf8_path(p), std::ios::binary);
    std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    auto z = testing::parse_zip(data);
    ASSERT_TRUE(z) << z.error().message();
    // a.txt, c.txt and d.txt: the entry that was cut back leaves no trace in the archive.
    ASSERT_EQ(z->entries.size(), 3u);
    EXPECT_EQ(*testing::read_zip_entry(data, "c.txt"), "third");
    EXPECT_EQ(*testing::read_zip_entry(data, "d.txt"), "fourth");
}

}  // namespace
}  // namespace qn::zip
