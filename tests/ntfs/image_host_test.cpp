// The reader against a real volume: mkntfs makes it, an ntfs-3g mount fills it
// (make-test-volume.sh), and ntfs-3g's own ntfscat and ntfsls say what every file and
// directory must read as.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/utf.h"
#include "ntfs/ntfs.h"

namespace qn::ntfs {
namespace {

namespace fs = std::filesystem;

// A status of -1 means there was no normal exit: the pipe could not be made, or a signal ended the
// program. A program that cannot be executed shows up as 127.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a program (no shell); its stdout goes to `sink` when given, else into `out`.
ToolRun run(const std::vector<std::string>& argv, const std::function<void(const std::uint8_t*, std::size_t)>& sink = {}) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        // Only stdout is redirected. The tool's stderr stays that of the test process, so its own
        // messages land in the test log.
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        // The fixed locale makes the tools print file names as UTF-8 whatever the caller's
        // environment, and the fixed PATH includes the sbin directories, which an ordinary user's
        // PATH may lack.
        setenv("LC_ALL", "C.UTF-8", 1);
        setenv("PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the argument list by this null pointer. The pointers borrow from
        // argv, which outlives the call.
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit leaves without running the exit handlers or
        // flushing the stdio buffers that the child inherited from the test process.
        _exit(127);
    }
    // The parent has to drop its copy of the write end, since read reports end of file only once
    // every writer has closed; with it open the loop below would hang.
    close(fds[1]);
    ToolRun r;
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(fds[0], buf.data(), buf.size());
        // A signal that interrupts read is no end of output, so the read is tried again. Zero
        // bytes or another error ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (sink) {
            sink(buf.data(), static_cast<std::size_t>(n));
        } else {
            r.out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    int st = 0;
    // The wait comes after the pipe is drained. Waiting first could deadlock, with the child
    // blocked on a full pipe and the parent blocked on the child.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The volume is built once for the whole suite and shared through the static members, while each
// test gets a freshly opened Volume from SetUp and so starts without state left by another test.
class Image : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory.
        dir_ = new std::string((fs::temp_directory_path() / ("qn-ntfs-image-" + std::to_string(getpid()))).string());
        const ToolRun r = run({"bash", std::string(QN_SOURCE_DIR) + "/tests/ntfs/make-test-volume.sh", *dir_});
        status_ = r.status;
        // image_ stays null unless the script succeeded. SetUp checks status_ before it
        // dereferences the pointer, and that order has to stay.
        if (status_ == 0) image_ = new std::string(*dir_ + "/volume.img");
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        if (dir_) fs::remove_all(*dir_, ec);
        delete dir_;
        delete image_;
        dir_ = image_ = nullptr;
    }
    void SetUp() override {
        // The script's exit status 77 means that the machine lacks the tools, which is a skip;
        // another nonzero status fails the test in the next line. Either way the test body does
        // not run.
        if (status_ == 77) GTEST_SKIP() << "this machine cannot make the test volume (mkntfs, ntfs-3g, FUSE)";
        ASSERT_EQ(status_, 0) << "make-test-volume.sh failed";
        auto dev = openImageFile(*image_);
        ASSERT_TRUE(dev) << dev.error().text();
        auto vol = Volume::open(*dev);
        ASSERT_TRUE(vol) << vol.error().text();
        vol_ = *vol;
    }

    // Looks a path up and returns its record number. A failed lookup is recorded as a test failure
    // and gives 0, which is also the record number of $MFT, so later failures in the same test may
    // only be consequences of the first.
    std::uint64_t find(const std::string& path) {
        auto r = vol_->lookup(path);
        EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().text());
        return r ? *r : 0;
    }

    // Our stream against ntfscat's output, chunk by chunk; "" when equal.
    std::string compareWithNtfscat(Stream& s, const std::vector<std::string>& args) {
        // The comparison is driven by ntfscat's output: for each chunk that run hands over, the
        // same range is read from our stream. Neither side is held in memory as a whole, which
        // matters for the sparse file of more than 4 GiB.
        std::vector<std::string> argv{"ntfscat"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::uint64_t at = 0;
        std::string diff;
        std::vector<std::uint8_t> ours;
        const ToolRun r = run(argv, [&](const std::uint8_t* p, std::size_t n) {
            // After the first mismatch the remaining output is still drained but ignored. Closing
            // the pipe early would end ntfscat with a broken pipe instead of its own exit status.
            if (!diff.empty()) return;
            ours.resize(n);
            std::size_t got = 0;
            // read_at may return fewer bytes than asked for, so the chunk is filled in steps. Zero
            // bytes means our stream has ended; got then stays below n and the check after the
            // loop reports it.
            while (got < n) {
                auto k = s.read_at(at + got, std::span(ours).subspan(got));
                if (!k) {
                    diff = "our read at " + std::to_string(at + got) + " failed: " + k.error().text();
                    return;
                }
                if (*k == 0) break;
                got += *k;
            }
            if (got != n || std::memcmp(ours.data(), p, n) != 0) {
                // The scan is bounded by got, since the bytes past it were not read. If our stream
                // ends 10 bytes into a chunk that starts at 1048576, and those 10 agree, the
                // report names byte 1048586.
                std::size_t i = 0;
                while (i < got && ours[i] == p[i]) ++i;
                diff = "first difference at byte " + std::to_string(at + i);
            }
            at += n;
        });
        // The order of these checks picks the most telling message: a difference in content first,
        // then a failed tool, whose output would be too short to judge the size by.
        if (!diff.empty()) return diff;
        if (r.status != 0) return "ntfscat failed with status " + std::to_string(r.status);
        // Catches a stream of ours that is longer than ntfscat's output, which the chunk
        // comparison cannot see because it asks only for the bytes ntfscat gave.
        if (at != s.size()) return "ntfscat gave " + std::to_string(at) + " bytes, our size is " + std::to_string(s.size());
        return {};
    }

    std::vector<std::uint8_t> readAll(Stream& s) {
        std::vector<std::uint8_t> out(static_cast<std::size_t>(s.size()));
        std::size_t done = 0;
        while (done < out.size()) {
            auto k = s.read_at(done, std::span(out).subspan(done));
            // A zero-byte read before the announced size would repeat forever, so it counts as a
            // failure like an error does. The rest of the buffer then stays zero.
            if (!k || *k == 0) {
                ADD_FAILURE() << "short read at " << done;
                break;
            }
            done += *k;
        }
        return out;
    }

    // Collects the whole output in memory, so it suits the smaller files; compareWithNtfscat is
    // the one for big streams. The exit status is checked without stopping the test.
    std::vector<std::uint8_t> ntfscatBytes(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"ntfscat"};
        argv.insert(argv.end(), args.begin(), args.end());
        const ToolRun r = run(argv);
        EXPECT_EQ(r.status, 0);
        return std::vector<std::uint8_t>(r.out.begin(), r.out.end());
    }

    // An attribute split over several records appears once per extent, and lowest_vcn 0 selects
    // the first of them, the one whose sizes the tests read. The result points into attrs, so the
    // vector must be kept in a variable for as long as the pointer is used.
    const Attribute* dataOf(const std::vector<Attribute>& attrs, const std::u16string& name = {}) {
        for (const auto& a : attrs) {
            if (a.type == kAttrData && a.name == name && a.lowest_vcn == 0) return &a;
        }
        return nullptr;
    }

    static std::string* dir_;
    static std::string* image_;
    static int status_;
    std::shared_ptr<Volume> vol_;
};

std::string* Image::dir_ = nullptr;
std::string* Image::image_ = nullptr;
int Image::status_ = -1;

// The two fields must agree: a path with a ":stream" part needs the same name in stream, because
// the path goes to lookup while stream goes to openStream and ntfscat.
struct FileCase {
    const char* path;    // in the volume, "/f" or "/f:stream"
    const char* stream;  // the stream's name, "" for the unnamed one
};

const FileCase kFiles[] = {
    {"/small.txt", ""},
    {"/empty.txt", ""},
    {"/medium.bin", ""},
    {"/big.bin", ""},
    {"/MixedCase.TXT", ""},
    {"/frag.bin", ""},
    {"/listed.bin", ""},
    {"/ads.txt", ""},
    {"/ads.txt:small", "small"},
    {"/ads.txt:big", "big"},
    {"/linked.txt", ""},
    {"/sub/second-name.txt", ""},
    {"/many/entry_0007_with_a_longer_name.txt", ""},
    {"/packed/text.txt", ""},
    {"/packed/random.bin", ""},
    {"/packed/zeros.bin", ""},
    {"/packed/mixed.bin", ""},
    {"/sparse.bin", ""},
};

TEST_F(Image, EveryFileReadsAsNtfscatReadsIt) {
    for (const auto& c : kFiles) {
        SCOPED_TRACE(c.path);
        const std::uint64_t n = find(c.path);
        auto s = vol_->openStream(n, kAttrData, to_utf16(c.stream));
        ASSERT_TRUE(s) << s.error().text();
        std::string file = c.path;
        std::vector<std::string> args;
        // ntfscat takes the stream name as a separate option, so "/ads.txt:big" is split into "-n
        // big" and the plain path "/ads.txt".
        if (*c.stream != 0) {
            file.resize(file.find(':'));
            args = {"-n", c.stream};
        }
        args.push_back(*image_);
        args.push_back(file);
        EXPECT_EQ(compareWithNtfscat(**s, args), "");
    }
}

// The volume holds the shapes the comparisons above are meant to cover.
TEST_F(Image, FilesHaveTheLayoutsUnderTest) {
    // The lambda returns the attributes by value, and each result below is kept in a named vector
    // because dataOf returns a pointer into it. On failure it returns an empty vector, which makes
    // the following null check stop the test.
    auto attrs = [&](const char* path) {
        auto a = vol_->attributes(find(path));
        EXPECT_TRUE(a) << path;
        return a ? *a : std::vector<Attribute>{};
    };
    const auto small = attrs("/small.txt");
    ASSERT_NE(dataOf(small), nullptr);
    EXPECT_TRUE(dataOf(small)->resident);

    const auto frag = attrs("/frag.bin");
    ASSERT_NE(dataOf(frag), nullptr);
    EXPECT_GT(dataOf(frag)->runs.size(), 5u);

    // listed.bin: an attribute list and $DATA extents in several other records.
    const std::uint64_t listed = find("/listed.bin");
    const auto la = attrs("/listed.bin");
    // Collects the distinct records that hold a piece of the unnamed stream. At least three are
    // required, so a read of the file has to follow the attribute list into other records.
    std::set<std::uint64_t> holders;
    bool has_list = false;
    for (const auto& a : la) {
        if (a.type == kAttrAttributeList) has_list = true;
        if (a.type == kAttrData && a.name.empty()) holders.insert(a.record);
    }
    EXPECT_TRUE(has_list);
    EXPECT_GE(holders.size(), 3u);
    EXPECT_TRUE(holders.count(listed) == 0 || holders.size() > 1);
    auto base = vol_->record(listed);
    ASSERT_TRUE(base);
    // attributes() gathers the pieces from all records of the file, whereas record() looks at one
    // record. The base record therefore has to show fewer $DATA attributes than there are holders.
    std::size_t data_in_base = 0;
    for (const auto& a : base->attributes) data_in_base += a.type == kAttrData ? 1 : 0;
    EXPECT_LT(data_in_base, holders.size()) << "record() holds the base record's attributes only";

    const auto sparse = attrs("/sparse.bin");
    ASSERT_NE(dataOf(sparse), nullptr);
    // The size is beyond what 32 bits can hold, so an offset cut to 32 bits would show up when
    // this file is compared.
    EXPECT_GT(dataOf(sparse)->data_size, 4ULL << 30);
    // A run without an LCN is a hole: it has a length but no clusters on the volume.
    EXPECT_TRUE(std::any_of(dataOf(sparse)->runs.begin(), dataOf(sparse)->runs.end(),
                            [](const Attribute::Run& r) { return !r.lcn; }));

    for (const char* p : {"/packed/text.txt", "/packed/mixed.bin"}) {
        const auto packed = attrs(p);
        ASSERT_NE(dataOf(packed), nullptr) << p;
        // Bit 0x1 marks the attribute as compressed. The unit is stored as a power of two, so 4
        // means units of 2^4 = 16 clusters.
        EXPECT_EQ(dataOf(packed)->flags & 0x1, 0x1) << p;
        EXPECT_EQ(dataOf(packed)->compression_unit, 4) << p;
    }
    auto sf = vol_->standardFlags(find("/packed/text.txt"));
    ASSERT_TRUE(sf);
    // In the standard information, 0x800 is the compressed flag and 0x200 the sparse flag. They
    // are stored apart from the flags in the attribute header and so are checked separately.
    EXPECT_EQ(*sf & 0x800u, 0x800u);
    auto ss = vol_->standardFlags(find("/sparse.bin"));
    ASSERT_TRUE(ss);
    EXPECT_EQ(*ss & 0x200u, 0x200u);
}

// Reads at odd offsets and lengths, across run and compression-unit boundaries.
TEST_F(Image, ReadsAtAnyOffsetMatchTheWholeFile) {
    for (const char* path : {"/listed.bin", "/frag.bin", "/packed/text.txt", "/packed/mixed.bin", "/ads.txt:big"}) {
        SCOPED_TRACE(path);
        std::string file = path, stream;
        std::vector<std::string> args;
        if (auto c = file.find(':'); c != std::string::npos) {
            stream = file.substr(c + 1);
            file.resize(c);
            args = {"-n", stream};
        }
        args.push_back(*image_);
        args.push_back(file);
        const std::vector<std::uint8_t> want = ntfscatBytes(args);
        // The offsets below are taken modulo this size, so an empty result must stop the test
        // here. The bound also leaves room for reads of up to 69999 bytes to fall inside the
        // stream.
        ASSERT_GT(want.size(), 100000u);
        auto s = vol_->openStream(find(file), kAttrData, to_utf16(stream));
        ASSERT_TRUE(s);
        // A linear congruential generator with a fixed start gives the same 200 reads in every
        // run, so a failure can be repeated. The multiplication is meant to wrap at 64 bits.
        std::uint64_t x = 12345;
        for (int i = 0; i < 200; ++i) {
            x = x * 6364136223846793005ULL + 1442695040888963407ULL;
            const std::size_t off = static_cast<std::size_t>((x >> 20) % want.size());
            const std::size_t len = static_cast<std::size_t>((x >> 8) % 70000);
            std::vector<std::uint8_t> got(len);
            auto k = (*s)->read_at(off, got);
            ASSERT_TRUE(k) << k.error().text();
            // A read that crosses the end is cut there: with 150000 bytes, offset 120000 and
            // length 50000, exactly 30000 must come back. Unlike the loops in the helpers, this
            // demands that a single read_at delivers everything available.
            const std::size_t expect = std::min(len, want.size() - off);
            ASSERT_EQ(*k, expect) << "at " << off;
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(expect),
                                   want.begin() + static_cast<std::ptrdiff_t>(off)))
                << "at " << off << " length " << len;
        }
        std::vector<std::uint8_t> b(10);
        // Reading exactly at the end is a success with zero bytes, not an error. The loops in this
        // fixture depend on that to recognise the end.
        auto end = (*s)->read_at(want.size(), b);
        ASSERT_TRUE(end);
        EXPECT_EQ(*end, 0u);
    }
}

// $MFT as stored keeps its update sequences; with them undone record by record it is
// what ntfs-3g reads.
TEST_F(Image, MftStreamIsTheStoredMft) {
    auto s = vol_->openStream(0);
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> mft = readAll(**s);
    // With -i ntfscat selects the file by record number instead of by path; record 0 is $MFT
    // itself.
    const std::vector<std::uint8_t> want = ntfscatBytes({"-i", "0", *image_});
    ASSERT_EQ(mft.size(), want.size());
    const std::size_t rs = vol_->info().record_size;
    ASSERT_EQ(rs, 1024u);
    std::size_t records = 0;
    for (std::size_t r = 0; r + rs <= mft.size(); r += rs) {
        // Slots without the signature hold no formatted record. They are not parsed, and the final
        // comparison expects them to be equal as they stand.
        if (std::memcmp(&mft[r], "FILE", 4) != 0) continue;
        ++records;
        // The span is a view into mft, not a copy: parseRecord restores the sector ends in place,
        // and the comparison after the loop relies on those changes.
        std::span<std::uint8_t> rec(&mft[r], rs);
        auto parsed = parseRecord(rec, vol_->info().bytes_per_sector, r / rs);
        ASSERT_TRUE(parsed) << "record " << r / rs << ": " << parsed.error().text();
        ASSERT_TRUE(parsed->header_number);
        // mkntfs formats the reserved records 16-23 without their numbers.
        if (parsed->in_use()) {
            EXPECT_EQ(*parsed->header_number, r / rs);
        }
    }
    // Guards against a loop that skipped nearly everything, in which case the checks inside it
    // would prove little.
    EXPECT_GT(records, 2400u);
    EXPECT_EQ(mft, want);
}

std::vector<std::pair<std::uint64_t, std::string>> ntfslsOf(const std::string& image, const std::string& dir) {
    const ToolRun r = run({"ntfsls", "-a", "-s", "-i", "-p", dir, image});
    EXPECT_EQ(r.status, 0);
    std::vector<std::pair<std::uint64_t, std::string>> out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        // A line is optional padding, the record number, one space and the name. The split is at
        // the first space after the number, so names may contain spaces: "  38 a b.txt" gives 38
        // and "a b.txt". Lines without that shape are passed over.
        std::size_t p = line.find_first_not_of(' ');
        std::size_t sp = line.find(' ', p);
        if (p == std::string::npos || sp == std::string::npos) continue;
        std::string name = line.substr(sp + 1);
        // The entries for the directory itself and its parent are dropped; the test drops the
        // root's own "." entry from our list to match.
        if (name == "." || name == "..") continue;
        out.emplace_back(std::stoull(line.substr(p, sp - p)), name);
    }
    return out;
}

// ntfsls lists a directory node by node; we list it in index order (names compared
// upper-cased, all ASCII here).
TEST_F(Image, DirectoryEntriesAreThoseNtfslsListsInIndexOrder) {
    auto upper = [](const std::u16string& s) {
        std::u16string u = s;
        for (auto& c : u) {
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        }
        return u;
    };
    for (const char* dir : {"/", "/many", "/packed", "/holes", "/sub"}) {
        SCOPED_TRACE(dir);
        const std::uint64_t n = find(dir);
        auto entries = vol_->indexEntries(n);
        ASSERT_TRUE(entries) << entries.error().text();
        std::vector<std::pair<std::uint64_t, std::string>> ours;
        for (std::size_t i = 0; i < entries->size(); ++i) {
            const IndexEntry& e = (*entries)[i];
            // indexEntries joins the nodes of the tree into one list, and the end markers of the
            // nodes must not appear in it.
            EXPECT_FALSE(e.last);
            EXPECT_EQ(e.file_name.parent.record(), n);
            // The raw bytes carry the same fields.
            ASSERT_GE(e.bytes.size(), 82u + 2 * e.file_name.name.size());
            // The key starts 16 bytes into the entry and the name length is at 64 within the key,
            // hence 80. The name itself starts at 16 + 66 = 82.
            EXPECT_EQ(e.bytes[80], e.file_name.name.size());
            // The entry begins with the 8-byte file reference in little-endian order, so comparing
            // it with the value in memory assumes a little-endian host.
            EXPECT_EQ(std::memcmp(e.bytes.data(), &e.ref.value, 8), 0);
            if (i > 0) {
                // Strictly less, so a name returned twice fails as well as one out of order.
                EXPECT_LT(upper((*entries)[i - 1].file_name.name), upper(e.file_name.name));
            }
            const std::string name = to_utf8(e.file_name.name);
            if (name == ".") continue;
            ours.emplace_back(e.ref.record(), name);
        }
        auto want = ntfslsOf(*image_, dir);
        // The order was checked entry by entry above. Sorting both lists leaves only the question
        // of whether they hold the same numbers and names.
        std::sort(ours.begin(), ours.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ours, want);
    }
}

TEST_F(Image, ManyNamesSpreadOverSeveralIndexNodes) {
    const std::uint64_t n = find("/many");
    auto attrs = vol_->attributes(n);
    ASSERT_TRUE(attrs);
    const Attribute* alloc = nullptr;
    for (const auto& a : *attrs) {
        if (a.type == kAttrIndexAllocation) alloc = &a;
    }
    ASSERT_NE(alloc, nullptr);
    // A directory whose index fits in a few nodes would not exercise the walk through the tree, so
    // at least three index blocks are required.
    EXPECT_GE(alloc->data_size / vol_->info().index_block_size, 3u);
    auto entries = vol_->indexEntries(n);
    ASSERT_TRUE(entries);
    std::set<std::string> names;
    for (const auto& e : *entries) names.insert(to_utf8(e.file_name.name));
    // The set merges repeated names, so together with the loop below this shows that exactly the
    // 1500 expected names are there.
    ASSERT_EQ(names.size(), 1500u);
    for (int i = 0; i < 1500; ++i) {
        char want[64];
        std::snprintf(want, sizeof want, "entry_%04d_with_a_longer_name.txt", i);
        EXPECT_TRUE(names.count(want)) << want;
    }
}

TEST_F(Image, LookupFindsNamesAsNtfsComparesThem) {
    const std::uint64_t mixed = find("/MixedCase.TXT");
    EXPECT_EQ(find("/mixedcase.txt"), mixed);
    // Backslashes separate path components just as slashes do.
    EXPECT_EQ(find("\\MIXEDCASE.txt"), mixed);
    EXPECT_EQ(find("/MANY/ENTRY_0001_WITH_A_LONGER_NAME.TXT"), find("/many/entry_0001_with_a_longer_name.txt"));
    EXPECT_EQ(find("/sub/../small.txt"), find("/small.txt"));
    // The system files have fixed record numbers: 5 is the root directory, 0 is $MFT and 10 is
    // $UpCase.
    EXPECT_EQ(find("/"), 5u);
    EXPECT_EQ(find("/$MFT"), 0u);
    EXPECT_EQ(find("/$UpCase"), 10u);
    // A stream suffix does not change the result, which is the record of the file. The stream
    // still has to exist, as the ":nosuch" case below shows, and its name is matched without
    // regard to case.
    EXPECT_EQ(find("/ads.txt:big"), find("/ads.txt"));
    EXPECT_EQ(find("/ads.txt:BIG:$DATA"), find("/ads.txt"));
    // Each of these must give the not-exist error in particular: a name missing from the root, one
    // missing from a large index, a missing stream, and a path that goes on below a plain file.
    for (const char* missing : {"/no-such-file", "/many/entry_9999", "/ads.txt:nosuch", "/small.txt/below"}) {
        auto r = vol_->lookup(missing);
        ASSERT_FALSE(r) << missing;
        EXPECT_TRUE(r.error().is_not_exist()) << missing << ": " << r.error().text();
    }
}

TEST_F(Image, HardLinksAreOneRecordWithTwoNames) {
    const std::uint64_t a = find("/linked.txt");
    const std::uint64_t sub = find("/sub");
    EXPECT_EQ(find("/sub/second-name.txt"), a);
    auto names = vol_->fileNames(a);
    ASSERT_TRUE(names);
    // Each link is identified by its parent directory and name together. A set is used because the
    // order of the $FILE_NAME attributes does not matter here.
    std::set<std::pair<std::uint64_t, std::u16string>> got;
    for (const auto& fn : *names) got.emplace(fn.parent.record(), fn.name);
    const std::set<std::pair<std::uint64_t, std::u16string>> want{{5, u"linked.txt"}, {sub, u"second-name.txt"}};
    EXPECT_EQ(got, want);
    auto rec = vol_->record(a);
    ASSERT_TRUE(rec);
    EXPECT_TRUE(rec->magic_ok);
    EXPECT_TRUE(rec->in_use());
    // A zero base reference means that this is the file's base record and not an extension of
    // another one.
    EXPECT_EQ(rec->base.value, 0u);
    ASSERT_TRUE(rec->header_number);
    EXPECT_EQ(*rec->header_number, a);
    auto entries = vol_->indexEntries(5);
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
        if (e.file_name.name == u"linked.txt") {
            // The reference in the directory entry carries a sequence number as well, so it is
            // compared with one built from the record's own sequence and not by number alone.
            EXPECT_TRUE(sameRecord(e.ref, FileRef::of(a, rec->sequence)));
        }
    }
}

// A cache far smaller than the files, read from several threads at once.
TEST_F(Image, SmallSharedCacheServesConcurrentReaders) {
    // The fixture's vol_ was opened with the default cache, so this test opens its own Volume to
    // pass a small one.
    auto dev = openImageFile(*image_);
    ASSERT_TRUE(dev);
    auto vol = Volume::open(*dev, 4096, 3);
    ASSERT_TRUE(vol) << vol.error().text();
    const char* paths[] = {"/big.bin", "/listed.bin", "/packed/text.txt", "/frag.bin"};
    std::vector<std::vector<std::uint8_t>> want;
    // The expected contents are fetched before the readers start, so that run does not fork while
    // they are active.
    for (const char* p : paths) want.push_back(ntfscatBytes({*image_, p}));
    // One slot per thread, sized beforehand, lets the threads report without a lock. The
    // assertions on the slots are made by the main thread after the joins.
    std::vector<std::string> errors(std::size(paths));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(paths); ++i) {
        // i is captured by value because the loop goes on changing it. Everything else is captured
        // by reference and stays alive until the joins below.
        threads.emplace_back([&, i] {
            auto n = (*vol)->lookup(paths[i]);
            if (!n) {
                errors[i] = n.error().text();
                return;
            }
            auto s = (*vol)->openStream(*n);
            if (!s) {
                errors[i] = s.error().text();
                return;
            }
            std::vector<std::uint8_t> got(want[i].size());
            std::size_t done = 0;
            while (done < got.size()) {
                // Steps of 7777 bytes do not line up with 4096, so successive reads begin at
                // shifting places within a block. The min keeps the last step inside the buffer.
                auto k = (*s)->read_at(done, std::span(got).subspan(done, std::min<std::size_t>(7777, got.size() - done)));
                if (!k || *k == 0) {
                    errors[i] = "read failed at " + std::to_string(done);
                    return;
                }
                done += *k;
            }
            if (got != want[i]) errors[i] = "content differs";
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < std::size(paths); ++i) EXPECT_EQ(errors[i], "") << paths[i];
}

TEST_F(Image, VolumeFactsAreThoseNtfsinfoAndBlkidRead) {
    const VolumeInfo& v = vol_->info();
    const ToolRun r = run({"ntfsinfo", "-m", *image_});
    ASSERT_EQ(r.status, 0);
    auto field = [&](const std::string& name) -> std::uint64_t {
        const std::size_t at = r.out.find("\t" + name + ": ");
        if (at == std::string::npos) {
            ADD_FAILURE() << "ntfsinfo has no " << name;
            return 0;
        }
        // The number starts after the tab, the name, the colon and the space, which is name.size()
        // + 3 characters on. For "\tCluster Size: 4096" that is 12 + 3 = 15, the position of the
        // 4. stoull stops at the first character that is no digit.
        return std::stoull(r.out.substr(at + name.size() + 3));
    };
    EXPECT_EQ(v.bytes_per_sector, field("Sector Size"));
    EXPECT_EQ(v.cluster_size, field("Cluster Size"));
    EXPECT_EQ(v.record_size, field("MFT Record Size"));
    EXPECT_EQ(v.index_block_size, field("Index Block Size"));
    // The volume size is kept in sectors and ntfsinfo reports clusters. The integer division drops
    // a last partial cluster.
    EXPECT_EQ(v.total_sectors * v.bytes_per_sector / v.cluster_size, field("Volume Size in Clusters"));
    const ToolRun id = run({"blkid", "-p", "-o", "value", "-s", "UUID", *image_});
    ASSERT_EQ(id.status, 0);
    std::ostringstream serial;
    // blkid prints the serial number as 16 upper-case hex digits and a newline, so leading zeros
    // must be filled in for the strings to match.
    serial << std::hex << std::uppercase << std::setw(16) << std::setfill('0') << v.serial << "\n";
    EXPECT_EQ(serial.str(), id.out);
}

TEST_F(Image, ADirectoryHasNoDataStreamAndAFileNoIndex) {
    auto s = vol_->openStream(find("/many"));
    ASSERT_FALSE(s);
    // A missing stream has to be reported as not existing, so that a caller can tell it from a
    // read error.
    EXPECT_TRUE(s.error().is_not_exist());
    auto e = vol_->indexEntries(find("/small.txt"));
    ASSERT_FALSE(e);
}

TEST(ImageFile, MissingFileAndNonNtfsContent) {
    auto missing = openImageFile("/nonexistent/qn-volume.img");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_exist());
    const std::string path = (fs::temp_directory_path() / ("qn-not-ntfs-" + std::to_string(getpid()))).string();
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // 64 KiB of zeros is enough for a boot sector to be read in full, so opening the volume is
        // refused for its content and not for a short file.
        std::vector<char> zeros(1 << 16);
        std::fwrite(zeros.data(), 1, zeros.size(), f);
        std::fclose(f);
    }
    auto dev = openImageFile(path);
    ASSERT_TRUE(dev);
    auto vol = Volume::open(*dev);
    ASSERT_FALSE(vol);
    // The message is checked too, because a failure for some other reason would otherwise pass for
    // the right one.
    EXPECT_NE(vol.error().text().find("not an NTFS volume"), std::string::npos) << vol.error().text();
    fs::remove(path);
}

}  // namespace
}  // namespace qn::ntfs
