// Real readers as oracles: 7-Zip and bsdtar open the archives the writer and the store
// make, extract the same content, and refuse an archive whose ciphertext or
// authentication code was touched. Tests named ...Large write more than 4 GiB of entry
// data; skip them with --gtest_filter=-*Large.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "store/test_files.h"
#include "store/zip/file.h"
#include "store/zip/writer.h"
#include "store/zip_store.h"

namespace qn::zip {
namespace {

namespace fs = std::filesystem;
using testing::FaultyFile;
using testing::parse_zip;

// The status stays -1 when the program could not be started through a pipe or was ended by a
// signal, so a check against 0 fails for both. An exit status of 127 means that exec failed, for
// instance because the tool is not installed.
struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a program (no shell) in a UTF-8 locale; stdout and stderr together, or stdout
// alone streamed to `sink` when given.
Outcome run(const std::vector<std::string>& argv, const std::function<void(const char*, std::size_t)>& sink = {}) {
    // The child writes into fds[1] and the parent reads from fds[0].
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        // With a sink, stderr stays on the test's own stderr, so tool messages cannot slip into
        // the byte stream the sink counts and checks.
        if (!sink) dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> args;
        // execvp wants mutable char pointers, but the strings are not changed. They belong to
        // argv, which outlives the call, and the list must end with a null pointer.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit leaves without running the exit handlers or
        // flushing the stdio buffers copied from the parent, which would print test output twice.
        _exit(127);
    }
    // The parent must give up its write end, or read would never report end of file and the loop
    // below would hang after the child exits.
    close(fds[1]);
    Outcome r;
    std::vector<char> buf(1 << 20);
    // The pipe is drained before waitpid. In the other order, a child with more output than the
    // pipe holds would block on its write while the parent waited for it to exit.
    for (;;) {
        const ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        if (sink) {
            sink(buf.data(), static_cast<std::size_t>(n));
        } else {
            r.out.append(buf.data(), static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Gives each test a fresh temporary directory and the test password, plus helpers that run both
// readers on an archive and return what they extracted as a map from relative path to content.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl
        // holds the real directory name afterwards. A fatal failure in SetUp keeps the test body
        // from running.
        std::string tmpl = (fs::temp_directory_path() / "qn-zip-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        pw_ = testing::test_password();
        ASSERT_EQ(pw_.size(), 40u);
    }
    void TearDown() override {
        // The error_code overload does not throw on a file system error, so a leftover directory
        // does not turn a passing test into a failing one.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The t command makes 7-Zip decrypt and check the entries without writing files. The password
    // is joined to -p in one argument and needs no quoting, since no shell is involved.
    Outcome seven_test(const std::string& zip) { return run({"7z", "t", "-p" + pw_, zip}); }

    // The files extracted by a reader, by relative path.
    std::map<std::string, std::string> extracted(const fs::path& root) {
        std::map<std::string, std::string> m;
        // An archive without entries may leave no output directory. That counts as an empty map,
        // which is what the empty.zip case expects.
        if (!fs::exists(root)) return m;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            // generic_string gives forward slashes, so the keys compare directly with the entry
            // names in the archive.
            m[fs::relative(e.path(), root).generic_string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return m;
    }

    std::map<std::string, std::string> extract_7z(const std::string& zip, const std::string& into) {
        // With -y 7-Zip answers its own prompts instead of waiting for input. It creates the
        // output directory itself.
        Outcome r = run({"7z", "x", "-y", "-p" + pw_, "-o" + path(into), zip});
        EXPECT_EQ(r.status, 0) << r.out;
        return extracted(path(into));
    }

    std::map<std::string, std::string> extract_bsdtar(const std::string& zip, const std::string& into) {
        // bsdtar changes into the -C directory and fails if it is missing, so it has to exist
        // first.
        fs::create_directories(path(into));
        Outcome r = run({"bsdtar", "-x", "--passphrase", pw_, "-f", zip, "-C", path(into)});
        EXPECT_EQ(r.status, 0) << r.out;
        return extracted(path(into));
    }

    void expect_readers_agree(const std::string& zip, const std::map<std::string, std::string>& want) {
        // The output directories carry the archive's stem, such as x7z-one and xbsd-one for
        // one.zip, so several archives checked in one test do not mix their files.
        Outcome t = seven_test(zip);
        EXPECT_EQ(t.status, 0) << t.out;
        EXPECT_EQ(extract_7z(zip, "x7z-" + fs::path(zip).stem().string()), want);
        EXPECT_EQ(extract_bsdtar(zip, "xbsd-" + fs::path(zip).stem().string()), want);
    }

    fs::path dir_;
    std::string pw_;
};

// A repeatable pseudo-random string that deflate can hardly shrink, so the compressed size stays
// close to n. The top byte is taken because the low bits of such a generator repeat quickly. Seed
// 1 becomes 1103527590, whose top byte is 65, so the first character is 'A'.
std::string noise(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (auto& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

// Writes `entries` in order with the zip writer into a new file.
void write_archive(const std::string& p, const std::vector<std::pair<std::string, std::string>>& entries) {
    // A failed ASSERT in this helper returns from the helper only. The calling test carries on and
    // then fails on the archive it reads.
    auto f = create_file(p);
    ASSERT_TRUE(f) << f.error().message();
    Writer w(**f);
    // No entry is ended explicitly: creating the next one or closing the writer does that. Empty
    // content makes no write call at all, which covers an entry that is opened and never written
    // to.
    for (const auto& [name, content] : entries) {
        auto e = w.create_modified(name, std::nullopt);
        ASSERT_TRUE(e) << e.error().message();
        // In pieces, as copies arrive.
        for (std::size_t off = 0; off < content.size(); off += 1 << 20)
            ASSERT_TRUE((*e)->write(std::string_view(content).substr(off, 1 << 20)));
    }
    // The writer closes first because it still has the directory and end records to write through
    // the file.
    ASSERT_TRUE(w.close());
    ASSERT_TRUE((*f)->close());
}

TEST_F(HostTest, ReadersExtractWhatWasWritten) {
    // The cases cover no entries, a zero-length entry followed by another, names and content
    // outside ASCII, and sizes spanning several writes. exact.bin is 32768 bytes, the size of the
    // deflate window.
    struct Case {
        std::string file;
        std::vector<std::pair<std::string, std::string>> entries;
    } cases[] = {
        {"empty.zip", {}},
        {"one.zip", {{"hello.txt", "hello world\n"}}},
        {"empty-entry.zip", {{"empty.txt", ""}, {"after.txt", "x"}}},
        {"utf8.zip",
         {{"dossier/caf\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9"},
          {"\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt", "nihon"},
          {"ascii/plain.txt", "plain"}}},
        {"sizes.zip",
         {{"noise.bin", noise(3 << 20, 1)},
          {"text.txt", [] {
               // Numbered lines that compress well, in contrast to the noise. They come to
               // 2,288,890 bytes, so write_archive passes them on in three pieces.
               std::string s;
               for (int i = 0; i < 200000; ++i) s += "line " + std::to_string(i) + "\n";
               return s;
           }()},
          {"exact.bin", noise(32768, 2)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string zip = path(c.file);
        write_archive(zip, c.entries);
        // The map drops the writing order, which extraction to a directory cannot show either.
        // Entry names must be unique within a case, as a repeated name would keep only its first
        // content here.
        std::map<std::string, std::string> want(c.entries.begin(), c.entries.end());
        expect_readers_agree(zip, want);
        if (c.entries.empty()) {
            // An archive without entries is just the end of central directory record, which takes
            // 22 bytes when it has no comment.
            EXPECT_EQ(fs::file_size(zip), 22u);
        }
    }
}

TEST_F(HostTest, ListingShowsAes256AndTheCutComment) {
    const std::string zip = path("cut.zip");
    {
        auto f = create_file(zip);
        ASSERT_TRUE(f);
        auto st = store::ZipStore::create(**f);
        auto a = st->store_file("files/done.txt");
        ASSERT_TRUE(a && a->writer->write("done"));
        // This entry is still open when cut() is called below, which makes it the unfinished one.
        auto b = st->store_file("files/open.txt");
        ASSERT_TRUE(b && b->writer->write("half of it"));
        auto cut = st->cut();
        // A cut reports an error and also hands back a store. That store must still be closed to
        // give a readable archive.
        ASSERT_TRUE(cut.err && cut.store);
        EXPECT_TRUE(cut.unfinished.kept);
        ASSERT_TRUE(cut.store->close());
        ASSERT_TRUE((*f)->close());
    }
    Outcome l = run({"7z", "l", "-slt", "-p" + pw_, zip});
    ASSERT_EQ(l.status, 0) << l.out;
    // The -slt listing prints one "name = value" line per property, so method, path and comment
    // can be searched for as text.
    EXPECT_NE(l.out.find("Method = AES-256 Deflate"), std::string::npos);
    EXPECT_NE(l.out.find("Path = files/open.txt"), std::string::npos);
    EXPECT_NE(l.out.find(std::string("Comment = ") + store::ZipStore::kCutComment), std::string::npos);
    const auto got = extract_7z(zip, "x");
    EXPECT_EQ(got.at("files/open.txt"), "half of it");
    EXPECT_EQ(got.at("files/done.txt"), "done");
    // The test writes no log line itself. The store adds the summary line and counts the log entry
    // too: two files and one log make 3.
    EXPECT_TRUE(got.at("logs/collect.log").starts_with("quarrion: archive entries: 3 (files=2 logs=1;"));
}

TEST_F(HostTest, TamperedCiphertextOrCodeIsRefusedByEveryReader) {
    const std::string zip = path("tamper.zip");
    // The noise half keeps the ciphertext longer than 15,000 bytes, so the middle offset used
    // below lies inside it. The run of 's' compresses to very little.
    const std::string secret = noise(20000, 3) + std::string(20000, 's');
    auto f = create_file(zip);
    ASSERT_TRUE(f);
    Writer w(**f);
    auto e = w.create_modified("secret.bin", std::nullopt);
    ASSERT_TRUE(e && (*e)->write(secret));
    auto o = w.create_modified("other.txt", std::nullopt);
    ASSERT_TRUE(o && (*o)->write("untouched"));
    // Ends the last entry but leaves the archive open, so the entries can be read back before the
    // directory exists.
    ASSERT_TRUE(w.end_open());

    // Where the entry's ciphertext and code lie, from the local header.
    std::ifstream in(zip, std::ios::binary);
    std::string head(30, '\0');
    in.read(head.data(), 30);
    // A local header has 30 fixed bytes, with the name length at 26 and the extra field length at
    // 28, both little-endian. The casts keep bytes of 0x80 and above from being sign-extended.
    const std::size_t nl = static_cast<unsigned char>(head[26]) | (static_cast<unsigned char>(head[27]) << 8);
    const std::size_t xl = static_cast<unsigned char>(head[28]) | (static_cast<unsigned char>(head[29]) << 8);
    // AES-256 entry data starts with a 16-byte salt and a 2-byte password check value, then the
    // ciphertext. For the 10-byte name secret.bin this gives 58 plus the extra field length.
    const std::uint64_t cipher = 30 + nl + xl + 18;

    // Our own read-back, while the writer is still open.
    auto good = w.read("secret.bin");
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_TRUE(*good == secret);
    testing::flip_byte(zip, cipher + 5);
    auto bad = w.read("secret.bin");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "zip: authentication failed");
    // Flipping the same byte again restores it, so the archive is closed in its original state.
    testing::flip_byte(zip, cipher + 5);
    ASSERT_TRUE(w.close());
    ASSERT_TRUE((*f)->close());
    // The control case: the unchanged archive passes, so the refusals below come from the flipped
    // byte alone.
    ASSERT_EQ(seven_test(zip).status, 0);

    // The callback returns the bytes at an offset and a shorter string at the end of the file, cut
    // to what was really read.
    auto z = parse_zip([&](std::uint64_t off, std::size_t n) {
        std::ifstream r(zip, std::ios::binary);
        r.seekg(static_cast<std::streamoff>(off));
        std::string s(n, '\0');
        r.read(s.data(), static_cast<std::streamsize>(n));
        s.resize(static_cast<std::size_t>(r.gcount()));
        return s;
    }, fs::file_size(zip));
    ASSERT_TRUE(z) << z.error().message();
    // csize covers salt, check value, ciphertext and authentication code. The entry data starts at
    // cipher - 18, so adding csize - 1 gives the last byte of the code.
    const std::uint64_t mac_last = cipher - 18 + z->entries[0].csize - 1;

    struct Case {
        const char* what;
        std::uint64_t at;
    } cases[] = {{"first ciphertext byte", cipher}, {"middle ciphertext byte", cipher + 15000}, {"code byte", mac_last}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string copy = path(std::string("t-") + std::to_string(c.at) + ".zip");
        // Each case damages its own copy, named after the offset, so the flips do not add up.
        fs::copy_file(zip, copy);
        testing::flip_byte(copy, c.at);
        Outcome t = seven_test(copy);
        EXPECT_NE(t.status, 0) << t.out;
        fs::create_directories(path("b" + std::to_string(c.at)));
        // Only secret.bin is asked for, so a failing status belongs to the damaged entry.
        Outcome b = run({"bsdtar", "-x", "--passphrase", pw_, "-f", copy, "-C", path("b" + std::to_string(c.at)), "secret.bin"});
        EXPECT_NE(b.status, 0) << b.out;
        // The untouched entry still reads.
        Outcome x = run({"7z", "x", "-so", "-p" + pw_, copy, "other.txt"});
        EXPECT_EQ(x.status, 0);
        EXPECT_NE(x.out.find("untouched"), std::string::npos);
    }
}

// The 65,536-entry archive: ZIP64 end records. Listing and picked entries by both tools;
// the Large variant has 7-Zip decrypt and check every entry.
void write_many(const std::string& zip, int n) {
    // 65536 is one more than the 16-bit entry count can hold. Each entry contains its own number,
    // so extracted text shows which entry it came from: 32767 is stored as d32/32767.
    auto f = create_file(zip);
    ASSERT_TRUE(f);
    Writer w(**f);
    for (int i = 0; i < n; ++i) {
        auto e = w.create_modified("d" + std::to_string(i / 1000) + "/" + std::to_string(i), std::nullopt);
        ASSERT_TRUE(e);
        ASSERT_TRUE((*e)->write(std::to_string(i)));
    }
    ASSERT_TRUE(w.close());
    ASSERT_TRUE((*f)->close());
}

TEST_F(HostTest, SixtyFiveThousandEntries) {
    const std::string zip = path("many.zip");
    write_many(zip, 65536);
    Outcome l7 = run({"7z", "l", "-p" + pw_, zip});
    ASSERT_EQ(l7.status, 0) << l7.out.substr(0, 2000);
    // The leading space keeps a longer number ending in 65536 from matching.
    EXPECT_NE(l7.out.find(" 65536 files"), std::string::npos) << l7.out.substr(l7.out.size() - 300);
    Outcome x7 = run({"7z", "x", "-so", "-p" + pw_, zip, "d0/0", "d32/32767", "d65/65535"});
    EXPECT_EQ(x7.status, 0);
    // The contents 0, 32767 and 65535 run together without separators.
    EXPECT_EQ(x7.out, "03276765535");
    // Listing needs no password because entry names are not encrypted. bsdtar prints one line per
    // entry, which is what the newline count relies on.
    Outcome lb = run({"bsdtar", "-t", "-f", zip});
    ASSERT_EQ(lb.status, 0);
    EXPECT_EQ(std::count(lb.out.begin(), lb.out.end(), '\n'), 65536);
    Outcome xb = run({"bsdtar", "-x", "-O", "--passphrase", pw_, "-f", zip, "d65/65535", "d0/0", "d65/65534"});
    EXPECT_EQ(xb.status, 0) << xb.out;
    EXPECT_EQ(xb.out, "06553465535");  // archive order
}

TEST_F(HostTest, SixtyFiveThousandEntriesAllCheckedLarge) {
    const std::string zip = path("many.zip");
    write_many(zip, 65536);
    Outcome t = seven_test(zip);
    ASSERT_EQ(t.status, 0) << t.out.substr(0, 2000);
    EXPECT_NE(t.out.find("Files: 65536"), std::string::npos) << t.out.substr(t.out.size() - 300);
}

// A disk that fills mid-entry, through the File seam over a real file: 7-Zip opens what
// the store closed, with every complete entry and without the failed one.
TEST_F(HostTest, ArchiveClosedAfterADiskFullHoldsTheCompleteEntries) {
    const std::string zip = path("full.zip");
    auto f = create_file(zip);
    ASSERT_TRUE(f);
    // The store writes through the wrapper, so its capacity limit applies to everything the store
    // sends to the real file.
    FaultyFile faulty(**f);
    store::ZipStore::Options o;
    std::vector<std::string> logged;
    o.log = [&](const std::string& line) { logged.push_back(line); };
    auto st = store::ZipStore::create(faulty, o);
    const std::string one = noise(100000, 5), two = "second file\n";
    auto a = st->store_file("files/h/C/one.bin");
    ASSERT_TRUE(a && a->writer->write(one));
    ASSERT_TRUE(st->insert_struct("Def", "file--1", json::Object().add("n", 1)));
    auto b = st->store_file("files/h/C/two.txt");
    ASSERT_TRUE(b && b->writer->write(two));
    // The open entry is ended first so that the file size taken next includes it and the capacity
    // is measured from a known point.
    ASSERT_TRUE(st->end_open_entry());

    faulty.capacity = static_cast<std::int64_t>(fs::file_size(zip)) + 500000;
    auto big = st->store_file("files/h/C/big.bin");
    ASSERT_TRUE(big);
    const std::string mib = noise(1 << 20, 6);
    Status w = ok();
    // Up to 4 MiB of noise meets 500,000 bytes of room, so the disk must fill. The loop allows for
    // buffering, as the error may surface on a later write than the one that caused it.
    for (int i = 0; w && i < 4; ++i) w = big->writer->write(mib);
    ASSERT_FALSE(w);
    ASSERT_NE(w.error().find<store::ArchiveError>(), nullptr);
    EXPECT_TRUE(w.error().find<store::ArchiveError>()->entry_left_out());
    // After the failure further collected files are refused, while the summary and the log are
    // still accepted. The capacity is not raised again, so they and the directory have to fit
    // under the same limit.
    auto refused = st->store_file("files/h/C/three.txt");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("was not written"), std::string::npos);
    auto summary = st->store_file("summary/incomplete.json");
    ASSERT_TRUE(summary && summary->writer->write("{\"reason\":\"archive\"}"));
    ASSERT_TRUE(st->write_log("a line of the log\n"));
    ASSERT_TRUE(st->close());
    ASSERT_TRUE((*f)->close());
    // The failure is logged once; the refused file adds no second line.
    EXPECT_EQ(logged.size(), 1u);

    const auto got = extract_7z(zip, "x");
    // Two files, one artifact, the summary and the log; big.bin and three.txt are absent. The
    // store's own count in the log must agree: 1 + 2 + 1 + 1 = 5.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_TRUE(got.at("files/h/C/one.bin") == one);
    EXPECT_EQ(got.at("files/h/C/two.txt"), two);
    EXPECT_EQ(got.at("artifacts/Def/file--1.json"), "{\"n\":1}");
    EXPECT_EQ(got.at("summary/incomplete.json"), "{\"reason\":\"archive\"}");
    EXPECT_EQ(got.at("logs/collect.log"), "a line of the log\nquarrion: archive entries: 5 (artifacts=1 files=2 logs=1 "
                                          "summary=1; this log entry included)\n");
    EXPECT_EQ(seven_test(zip).status, 0);
    EXPECT_EQ(extract_bsdtar(zip, "xb"), got);
}

// Parses an archive on disk by reading just the ranges asked for, so files beyond 4 GiB need not
// be loaded whole.
Result<testing::ZipInfo> parse_file(const std::string& zip) {
    return parse_zip(
        [&](std::uint64_t off, std::size_t n) {
            std::ifstream r(zip, std::ios::binary);
            r.seekg(static_cast<std::streamoff>(off));
            std::string s(n, '\0');
            r.read(s.data(), static_cast<std::streamsize>(n));
            s.resize(static_cast<std::size_t>(r.gcount()));
            return s;
        },
        fs::file_size(zip));
}

// More than 4 GiB in one entry (zeros, so it is quick to make): ZIP64 sizes in the data
// descriptor and the directory.
TEST_F(HostTest, EntryOver4GiBLarge) {
    const std::string zip = path("big.zip");
    // This is 4,298,113,041 bytes: 4099 full writes of 1 MiB and a last one of 17 bytes, so the
    // size is not a multiple of the piece length.
    const std::uint64_t zeros = (4ull << 30) + (3ull << 20) + 17;
    {
        auto f = create_file(zip);
        ASSERT_TRUE(f);
        Writer w(**f);
        auto a = w.create_modified("before.txt", std::nullopt);
        ASSERT_TRUE(a && (*a)->write("before"));
        auto z = w.create_modified("zeros.bin", std::nullopt);
        ASSERT_TRUE(z);
        const std::string mib(1 << 20, '\0');
        for (std::uint64_t left = zeros; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, mib.size()));
            ASSERT_TRUE((*z)->write(std::string_view(mib).substr(0, n)));
            left -= n;
        }
        auto c = w.create_modified("after.txt", std::nullopt);
        ASSERT_TRUE(c && (*c)->write("after"));
        // The entry just written is read back without a call to end_open first.
        auto back = w.read("after.txt");
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, "after");
        ASSERT_TRUE(w.close());
        ASSERT_TRUE((*f)->close());
    }
    auto info = parse_file(zip);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_EQ(info->entries.size(), 3u);
    const auto& big = info->entries[1];
    EXPECT_EQ(big.usize, zeros);
    EXPECT_TRUE(big.zip64_field);
    // 0xFFFFFFFF in a 32-bit field tells readers to take the value from the ZIP64 field instead.
    EXPECT_EQ(big.usize32, 0xFFFFFFFFu);
    // Signature and CRC take 4 bytes each and the two sizes 8 bytes each. With 32-bit sizes the
    // descriptor would be 16 bytes long.
    EXPECT_EQ(big.desc_len, 24u);
    EXPECT_EQ(big.desc_usize, zeros);
    // 51 stands for version 5.1, which AES encryption requires. It is higher than the 4.5 that
    // ZIP64 alone needs.
    EXPECT_EQ(big.version_needed, 51);
    // The ZIP64 field carries the offset too, so its 32-bit field must say so.
    EXPECT_EQ(big.offset32, 0xFFFFFFFFu);
    EXPECT_GT(big.offset, 0u);
    EXPECT_LT(big.offset, 1000u);  // read from the ZIP64 field: just behind the small first entry
    // The zeros compress to a few megabytes, so the entry behind them still has an offset that
    // fits in 32 bits and needs no ZIP64 field.
    EXPECT_FALSE(info->entries[2].zip64_field);

    Outcome t = seven_test(zip);
    ASSERT_EQ(t.status, 0) << t.out;
    // 7-Zip exits 0 on a "Headers Error" warning: an analyst still sees it.
    EXPECT_EQ(t.out.find("Warning"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("Headers Error"), std::string::npos) << t.out;
    EXPECT_EQ(t.out.find("ERROR"), std::string::npos) << t.out;
    for (const auto& argv : {std::vector<std::string>{"7z", "x", "-so", "-p" + pw_, zip, "zeros.bin"},
                             std::vector<std::string>{"bsdtar", "-x", "-O", "--passphrase", pw_, "-f", zip, "zeros.bin"}}) {
        SCOPED_TRACE(argv[0]);
        std::uint64_t count = 0;
        bool all_zero = true;
        // The sink checks each block as it arrives, so the 4 GiB are never held in memory. The
        // scan stops at the first non-zero byte, but the count goes on to the end.
        Outcome x = run(argv, [&](const char* p, std::size_t n) {
            count += n;
            for (std::size_t i = 0; i < n && all_zero; ++i) all_zero = p[i] == 0;
        });
        EXPECT_EQ(x.status, 0);
        EXPECT_EQ(count, zeros);
        EXPECT_TRUE(all_zero);
    }
    Outcome a = run({"bsdtar", "-x", "-O", "--passphrase", pw_, "-f", zip, "after.txt"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, "after");
}

// Offsets past 4 GiB: the zip data starts behind a 4 GiB hole (a sparse file), as an
// archive appended to other data does, so every offset needs the ZIP64 fields without
// writing 4 GiB. bsdtar reads such archives; 7-Zip refuses any zip behind a stub of a
// gigabyte or more, whatever its format, so it is no oracle here.
TEST_F(HostTest, OffsetsPast4GiB) {
    const std::string zip = path("shifted.zip");
    // The hole is 4,294,979,641 bytes, already above the largest 32-bit offset, so even the first
    // entry needs a 64-bit one.
    const std::int64_t hole = (4ll << 30) + 12345;
    const std::string text = noise(300000, 9);
    {
        auto f = create_file(zip);
        ASSERT_TRUE(f);
        // Seeking past the end and then writing leaves the gap unallocated where the file system
        // supports sparse files. The writer gets the same position as its start offset, and the
        // two must match for its offsets to be right.
        ASSERT_TRUE((*f)->seek(hole));
        Writer w(**f, archive_password(), hole);
        for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
                 {"one.txt", "one"}, {"noise.bin", text}, {"three.txt", "three"}}) {
            auto e = w.create_modified(name, std::nullopt);
            ASSERT_TRUE(e && (*e)->write(content));
        }
        auto back = w.read("noise.bin");
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == text);
        ASSERT_TRUE(w.close());
        ASSERT_TRUE((*f)->close());
    }
    auto info = parse_file(zip);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->zip64_end);
    // The marker value sends readers to the ZIP64 end record for the directory's real position.
    EXPECT_EQ(info->end_dir_offset, 0xFFFFFFFFu);
    for (const auto& e : info->entries) {
        EXPECT_TRUE(e.zip64_field) << e.name;
        EXPECT_EQ(e.offset32, 0xFFFFFFFFu) << e.name;
        // Offsets count from the start of the file, hole included, not from the start of the zip
        // data.
        EXPECT_GE(e.offset, 4ull << 30) << e.name;
    }
    const auto got = extract_bsdtar(zip, "xb");
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at("one.txt"), "one");
    EXPECT_TRUE(got.at("noise.bin") == text);
    EXPECT_EQ(got.at("three.txt"), "three");
}

}  // namespace
}  // namespace qn::zip
