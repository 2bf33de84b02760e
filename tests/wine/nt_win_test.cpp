// The real native calls behind sys::Nt under Wine: opens relative to a root handle,
// attributes, identities, directory entries as the system lays them out, final paths,
// reads and the statuses the no-follow walk decides on; the same calls served on their
// own thread; and what Wine makes of Unix symbolic links inside a drive.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/utf.h"
#include "sys/host.h"
#include "sys/nt.h"
#include "sys/win/nt_win.h"
#include "sys/win/win_error.h"
#include "wine/wine_unix.h"

namespace qn::sys {
namespace {

using wine_unix::exists;
using wine_unix::run_unix;
using wine_unix::unix_name;

// Enough to ask a handle for attributes, identity and final path, but not for data. kSynchronize
// is part of both masks because the option sets below open for synchronous I/O, which NtCreateFile
// grants only together with that right.
constexpr std::uint32_t kAttrsSync = kFileReadAttributes | kSynchronize;
// Serves files as well as directories: listing a directory and reading a file's data are the same
// access bit in Windows, so a handle opened with this mask can go to query_directory or to read.
constexpr std::uint32_t kReadSync = kFileListDirectory | kFileReadAttributes | kSynchronize;
// Opens a directory as itself, even where it is a reparse point. kFileOptions below leaves
// kOptOpenReparsePoint out, so a file open follows links unless a test adds the bit.
constexpr std::uint32_t kDirOptions = kOptOpenReparsePoint | kOptBackupIntent | kOptDirectory | kOptSynchronousNonAlert;
constexpr std::uint32_t kFileOptions = kOptBackupIntent | kOptNonDirectory | kOptSynchronousNonAlert;
// A warning status, not an error: the buffer holds valid but incomplete data, so the bytes
// returned with it are still worth reading.
constexpr std::uint32_t kStatusBufferOverflow = 0x80000005;
// The last fixed field starts at 64 and takes 4 bytes, so the name starts at 64 + 4 = 68.
constexpr std::size_t kEntryFixedBytes = 68;

// A failed ASSERT in here leaves only this helper; the calling SetUp goes on to its next step.
void write_file(const std::string& path, const std::string& content) {
    HANDLE h = CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    DWORD n = 0;
    // Empty content skips the write: CREATE_ALWAYS has already left a file of zero bytes, which is
    // what the first file of the list directory needs.
    if (!content.empty()) WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
    CloseHandle(h);
}

// Removes a staged tree; links are removed as themselves, never entered.
void remove_tree(const std::wstring& dir) {
    // A directory that doesn't exist fails the search, falls through to the last RemoveDirectoryW
    // and fails there quietly, so SetUp may call this before anything has been staged.
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            std::wstring n = fd.cFileName;
            // Following "." would enter the same directory again without end, and ".." would climb
            // out of the staged tree.
            if (n == L"." || n == L"..") continue;
            std::wstring p = dir + L"\\" + n;
            DWORD a = fd.dwFileAttributes;
            // Only a real directory is entered. A directory link goes to DeleteFileW, which
            // refuses directories, and then to RemoveDirectoryW, which takes away the link and
            // leaves its target's content alone.
            if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
                remove_tree(p);
            } else if (!DeleteFileW(p.c_str())) {
                RemoveDirectoryW(p.c_str());
            }
        } while (FindNextFileW(f, &fd));
        // The search handle has to be closed before the directory is removed, since an open handle
        // can keep it in place.
        FindClose(f);
    }
    RemoveDirectoryW(dir.c_str());
}

// Copies the bytes instead of casting the pointer, so the offset needs no alignment. Nothing
// checks the range: the caller must know that at + sizeof(T) lies within the buffer. The bytes are
// taken in the machine's own order, little-endian on Windows.
template <class T>
T le(const std::vector<std::uint8_t>& b, std::size_t at) {
    T v{};
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// One FileFullDirectoryInformation entry, read at the offsets the system uses.
struct Entry {
    // Distance in bytes from the start of this entry to the start of the next one; 0 marks the
    // last entry in the buffer.
    std::uint32_t next = 0;
    std::int64_t created = 0, accessed = 0, modified = 0, changed = 0, size = 0;
    // name_bytes counts bytes, not characters: "file.txt" has 8 UTF-16 units and so 16 bytes.
    // ea_or_tag is the size of the extended attributes, or the reparse tag when the entry is a
    // reparse point.
    std::uint32_t attributes = 0, name_bytes = 0, ea_or_tag = 0;
    std::string name;
};

// Follows the chain of entries through one buffer returned by query_directory. An empty buffer
// gives an empty list, so callers may pass the bytes of a failed query and simply find no entries.
std::vector<Entry> entries_of(const std::vector<std::uint8_t>& b) {
    std::vector<Entry> out;
    // The condition keeps the fixed part of an entry inside the buffer, which makes the unchecked
    // le reads in the body valid.
    for (std::size_t at = 0; at + kEntryFixedBytes <= b.size();) {
        Entry e;
        e.next = le<std::uint32_t>(b, at);
        e.created = le<std::int64_t>(b, at + 8);
        e.accessed = le<std::int64_t>(b, at + 16);
        e.modified = le<std::int64_t>(b, at + 24);
        e.changed = le<std::int64_t>(b, at + 32);
        e.size = le<std::int64_t>(b, at + 40);
        // The offsets jump from 40 to 56 because the 8 bytes at 48 hold the allocation size, which
        // no test here compares.
        e.attributes = le<std::uint32_t>(b, at + 56);
        e.name_bytes = le<std::uint32_t>(b, at + 60);
        e.ea_or_tag = le<std::uint32_t>(b, at + 64);
        // An entry whose name runs past the end is dropped rather than returned cut short. With 72
        // bytes and a 44-byte name, 68 + 44 = 112 > 72, so the result is empty.
        if (at + kEntryFixedBytes + e.name_bytes > b.size()) break;
        // Two bytes make one UTF-16 unit; the name has no terminator, so its length comes from
        // name_bytes alone.
        std::u16string u(e.name_bytes / 2, u'\0');
        std::memcpy(u.data(), b.data() + at + kEntryFixedBytes, e.name_bytes);
        e.name = to_utf8_wtf(u);
        out.push_back(e);
        // Without this stop an offset of 0 would decode the same entry forever.
        if (e.next == 0) break;
        at += e.next;
    }
    return out;
}



// A small tree in the prefix's temporary directory:
//   dir\file.txt  dir\sub\deep.txt  list\f00 .. list\f11
class NtWin : public testing::Test {
protected:
    // Each test gets a directory of its own, named after the process id and the test, so that
    // processes running at the same time don't share a tree.
    void SetUp() override {
        std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
        // isalnum is undefined for negative values other than EOF, hence the cast. Parameterized
        // tests have a slash in their names: "AnswersTheStatusAndNoHandle/MissingName" has to
        // become "AnswersTheStatusAndNoHandle-MissingName" to be a single directory name.
        auto odd = [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); };
        std::replace_if(test.begin(), test.end(), odd, '-');
        root_ = host().temp_directory() + "\\qn-nt-" + std::to_string(GetCurrentProcessId()) + "-" + test;
        // Process ids are reused, so a tree left by an earlier run can have this very name;
        // CreateDirectoryW below would then fail.
        remove_tree(to_wide(root_));
        ASSERT_TRUE(CreateDirectoryW(to_wide(root_).c_str(), nullptr)) << root_;
        for (const char* d : {"\\dir", "\\dir\\sub", "\\list"}) CreateDirectoryW(to_wide(root_ + d).c_str(), nullptr);
        // The lengths matter: the tests expect 26 bytes here and 4 in deep.txt, and check how
        // reads split them.
        write_file(root_ + "\\dir\\file.txt", "hello from the native side");
        write_file(root_ + "\\dir\\sub\\deep.txt", "deep");
        // File number i holds i bytes, so a size identifies its entry. Each name has 22 units, or
        // 44 bytes, long enough that a small buffer needs several calls to list them all.
        for (int i = 0; i < 12; ++i) {
            char n[32];
            std::snprintf(n, sizeof n, "\\list\\f%02d-with-a-longer-name", i);
            write_file(root_ + n, std::string(static_cast<std::size_t>(i), 'x'));
        }
    }
    void TearDown() override {
        // Handles are closed before the tree is removed, as open ones could hold files in place.
        // This calls nt_ directly because the fixture's own close would erase from open_ while the
        // loop walks it.
        for (NtHandle h : open_) nt_->close(h);
        remove_tree(to_wide(root_));
    }

    // Opens and remembers the handle for closing; the status is checked by the caller.
    Nt::Opened open(NtHandle root, const std::string& name, std::uint32_t access, std::uint32_t options,
                    std::uint32_t object_attributes = 0, std::uint32_t share = kShareAll) {
        // create takes share before options, while this helper takes share last so that it can
        // have a default. All of these are 32-bit integers, so swapping them would compile without
        // complaint.
        auto o = nt_->create(root, name, access, share, options, object_attributes);
        // A handle of 0 means the open failed and leaves nothing to close.
        if (o.handle) open_.push_back(o.handle);
        return o;
    }
    NtHandle open_root() {
        auto o = open(0, "\\??\\" + root_, kAttrsSync, kDirOptions);
        // The function returns a value, so a fatal ASSERT can't be used here; after a failure the
        // test goes on with the handle it was given.
        EXPECT_EQ(o.status, kStatusSuccess) << root_;
        EXPECT_NE(o.handle, 0u);
        return o.handle;
    }
    // Directories under the root whose "\\?\" final path has `units` units: the path
    // relative to the root and the whole DOS path.
    std::pair<std::string, std::string> directory_with_final_path_of(std::size_t units) {
        std::string rel, path = root_;
        // The 4 is the length of the "\\?\" prefix. The subtraction is unsigned, so units must be
        // at least root_.size() + 4; bytes equal UTF-16 units here only while root_ is ASCII.
        std::size_t left = units - 4 - root_.size();
        // The letter follows from the length: 267 gives 'h' (267 % 26 = 7) and 268 gives 'i'. Two
        // lengths staged in one test may both begin with a 200-unit component, and with the same
        // letter the second CreateDirectoryW would find it already there.
        char fill = static_cast<char>('a' + units % 26);
        while (left > 1) {
            std::size_t n = std::min<std::size_t>(left - 1, 200);
            // With left = 202, n would be 200 and leave 1 unit, enough only for a separator, and
            // the path would end one short. Taking 199 leaves 2, which the next round fills with a
            // separator and one letter.
            if (left - 1 - n == 1) --n;  // never leave room for a separator alone
            std::string part(n, fill);
            rel += (rel.empty() ? "" : "\\") + part;
            path += "\\" + part;
            // The "\\?\" prefix lifts the MAX_PATH limit that the plain path would run into.
            // Failure returns an empty pair, which callers detect by asserting that rel isn't
            // empty.
            if (!CreateDirectoryW(to_wide("\\\\?\\" + path).c_str(), nullptr)) return {};
            left -= n + 1;
        }
        // Catches a request that can't be met, such as one that leaves a single unit after root_.
        if (path.size() + 4 != units) return {};
        return {rel, path};
    }
    // The handle has to leave open_ as well: TearDown would otherwise close the value again, and
    // by then the system may have given it to another object.
    void close(NtHandle h) {
        nt_->close(h);
        open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end());
    }

    // Starts at the process-wide instance. A test may point it at served_, and from then on open,
    // close and TearDown all go through that one.
    Nt* nt_ = &nt();
    std::unique_ptr<Nt> served_;  // outlives TearDown's closes
    std::string root_;
    std::vector<NtHandle> open_;
};

TEST_F(NtWin, OffersTheCallsOfThisSystem) {
    EXPECT_TRUE(nt_->has_create_file());
    EXPECT_TRUE(nt_->has_query_directory());
    EXPECT_TRUE(nt_->has_final_path());
    EXPECT_GT(nt_->windows_build(), 0u);
    EXPECT_FALSE(nt_->is_wow64());
    EXPECT_TRUE(nt_->native_thread_ready());
    EXPECT_EQ(nt_->error_text(ERROR_FILE_NOT_FOUND), win::error_text(ERROR_FILE_NOT_FOUND));
    // The text must be a real message from the system, not a fallback that only repeats the
    // number.
    EXPECT_NE(nt_->error_text(ERROR_FILE_NOT_FOUND), "Windows error 2");
}

TEST_F(NtWin, WineIsNotTakenAtItsWordOnDontReparse) {
    // Wine accepts OBJ_DONT_REPARSE and ignores it (see the links below), whatever
    // Windows version it plays.
    if (!unix_name(root_)) GTEST_SKIP() << "not Wine";
    EXPECT_EQ(nt_->windows_build(), 7601u) << "Wine 8 plays Windows 7 SP1 unless told otherwise";
    EXPECT_FALSE(nt_->dont_reparse_supported());
}

TEST_F(NtWin, OpensComponentByComponentThroughRootHandles) {
    NtHandle h = open_root();
    // Each step opens one name relative to the handle of the step before, so no open names more
    // than a single component.
    for (const char* step : {"dir", "sub"}) {
        auto o = open(h, step, kAttrsSync, kDirOptions);
        ASSERT_EQ(o.status, kStatusSuccess) << step;
        ASSERT_NE(o.handle, 0u);
        auto at = nt_->attribute_tag(o.handle);
        ASSERT_TRUE(at) << step;
        // Masking both bits and comparing with one of them checks two things at once: the
        // directory bit is set and the reparse bit is clear.
        EXPECT_EQ(at->attributes & (kAttrDirectory | kAttrReparsePoint), kAttrDirectory) << step;
        EXPECT_EQ(at->tag, 0u);
        // The child handle stands on its own, so the parent can go as soon as the child is open.
        // After the loop h is the handle of "sub".
        close(h);
        h = o.handle;
    }
    auto f = open(h, "deep.txt", kReadSync, kFileOptions | kOptOpenReparsePoint | kOptSequentialOnly);
    ASSERT_EQ(f.status, kStatusSuccess);
    auto at = nt_->attribute_tag(f.handle);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->attributes & kAttrDirectory, 0u);

    // Three bytes are fewer than the four in the file, so the content arrives as 3, then 1, then 0
    // bytes, and the 0 ends the loop.
    std::vector<std::uint8_t> buf(3);
    std::string got;
    for (;;) {
        auto n = nt_->read(f.handle, buf);
        ASSERT_TRUE(n) << n.error().text();
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "deep");

    // The directory handle is a directory: reading it as a file is refused with a code.
    auto r = nt_->read(h, buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().win32().has_value()) << r.error().text();
}

TEST_F(NtWin, TheIdentityOfAFileIsStableAcrossOpens) {
    NtHandle root = open_root();
    auto a = open(root, "dir\\file.txt", kAttrsSync, kFileOptions);
    // Spelled in other case on purpose: it must reach the same file and report the same identity.
    auto b = open(root, "DIR\\FILE.TXT", kAttrsSync, kFileOptions);
    auto c = open(root, "dir\\sub\\deep.txt", kAttrsSync, kFileOptions);
    ASSERT_EQ(a.status, kStatusSuccess);
    ASSERT_EQ(b.status, kStatusSuccess);
    ASSERT_EQ(c.status, kStatusSuccess);
    auto ia = nt_->file_information(a.handle), ib = nt_->file_information(b.handle);
    auto ic = nt_->file_information(c.handle);
    ASSERT_TRUE(ia && ib && ic);
    // A file index is unique only within its volume, so identity is the pair of serial and index.
    // The third file is on the same volume, which makes comparing its index alone meaningful.
    EXPECT_EQ(ia->volume_serial, ib->volume_serial);
    EXPECT_EQ(ia->file_index, ib->file_index);
    EXPECT_NE(ia->file_index, ic->file_index);
    EXPECT_EQ(ia->size, 26);
    EXPECT_EQ(ic->size, 4);
    EXPECT_EQ(ia->links, 1u);
    EXPECT_EQ(ia->attributes & kAttrDirectory, 0u);
    EXPECT_GT(ia->modified, 0);
}

TEST_F(NtWin, ADirectoryEntrySitsWhereTheWalkReadsIt) {
    NtHandle root = open_root();
    auto dir = open(root, "dir", kReadSync, kDirOptions);
    ASSERT_EQ(dir.status, kStatusSuccess);
    auto file = open(dir.handle, "file.txt", kAttrsSync, kFileOptions);
    ASSERT_EQ(file.status, kStatusSuccess);
    // The answer through the file's own handle is the reference against which the fields of its
    // directory entry are compared below.
    auto info = nt_->file_information(file.handle);
    ASSERT_TRUE(info);

    // The filter compares ignoring case; the entry carries the stored name.
    auto page = nt_->query_directory(dir.handle, "FILE.txt", true, true, 4096);
    ASSERT_EQ(page.status, kStatusSuccess);
    auto es = entries_of(page.bytes);
    ASSERT_EQ(es.size(), 1u);
    const Entry& e = es[0];
    EXPECT_EQ(e.next, 0u);
    EXPECT_EQ(e.name, "file.txt");
    EXPECT_EQ(e.name_bytes, 16u);
    // The returned bytes are trimmed to what was filled: 68 + 16 = 84, not the 4096 that were
    // offered.
    EXPECT_EQ(page.bytes.size(), kEntryFixedBytes + e.name_bytes);
    EXPECT_EQ(e.size, info->size);
    EXPECT_EQ(e.attributes, info->attributes);
    EXPECT_EQ(e.created, info->created);
    EXPECT_EQ(e.accessed, info->accessed);
    EXPECT_EQ(e.modified, info->modified);
    // The change time also moves when only metadata is altered, so it may be later than the
    // modification time but not earlier.
    EXPECT_GE(e.changed, e.modified);
    EXPECT_EQ(e.ea_or_tag, 0u);

    // A handle keeps the filter of its first query, restart or not: each name is asked
    // on a handle of its own.
    page = nt_->query_directory(dir.handle, "sub", true, true, 4096);
    ASSERT_EQ(page.status, kStatusSuccess);
    ASSERT_EQ(entries_of(page.bytes).size(), 1u);
    EXPECT_EQ(entries_of(page.bytes)[0].name, "file.txt");

    // An empty name relative to a directory handle opens that same directory again, giving a new
    // handle with no filter and a scan of its own.
    auto again = open(dir.handle, "", kReadSync, kDirOptions);
    ASSERT_EQ(again.status, kStatusSuccess);
    page = nt_->query_directory(again.handle, "sub", true, true, 4096);
    ASSERT_EQ(page.status, kStatusSuccess);
    es = entries_of(page.bytes);
    ASSERT_EQ(es.size(), 1u);
    EXPECT_EQ(es[0].name, "sub");
    EXPECT_EQ(es[0].attributes & (kAttrDirectory | kAttrReparsePoint), kAttrDirectory);
    EXPECT_EQ(es[0].ea_or_tag, 0u);

    // No such entry.
    auto third = open(dir.handle, "", kReadSync, kDirOptions);
    ASSERT_EQ(third.status, kStatusSuccess);
    page = nt_->query_directory(third.handle, "absent.txt", true, true, 4096);
    // A first query that matches nothing answers "no such file"; running out of entries later in a
    // scan answers "no more files", as the listing test expects.
    EXPECT_EQ(page.status, kStatusNoSuchFile);
    EXPECT_TRUE(page.bytes.empty());
}

TEST_F(NtWin, ListsADirectoryOverSeveralCalls) {
    NtHandle root = open_root();
    auto dir = open(root, "list", kReadSync, kDirOptions);
    ASSERT_EQ(dir.status, kStatusSuccess);
    std::multiset<std::string> names;
    std::map<std::string, std::int64_t> sizes;
    int calls = 0;
    std::uint32_t status = 0;
    std::string first;
    // Only the first call restarts the scan. Restarting each time would return the first entries
    // over and over.
    for (bool restart = true;; restart = false) {
        // The arguments after the handle are the filter, whether to return a single entry, whether
        // to restart, and the buffer size. A staged file takes 68 + 44 = 112 bytes, so 256 bytes
        // hold at most two of them.
        auto page = nt_->query_directory(dir.handle, "", false, restart, 256);
        ++calls;
        status = page.status;
        if (page.status != kStatusSuccess) {
            EXPECT_TRUE(page.bytes.empty());
            break;
        }
        ASSERT_FALSE(page.bytes.empty());
        // Kept for the restarted query at the end, which must begin with the same entry.
        if (first.empty()) first = entries_of(page.bytes).at(0).name;
        for (const auto& e : entries_of(page.bytes)) {
            // A multiset keeps duplicates, so an entry returned by two successive calls makes the
            // final comparison fail.
            names.insert(e.name);
            sizes[e.name] = e.size;
        }
        // Turns a scan that never finishes into a failure instead of a hang.
        ASSERT_LT(calls, 100);
    }
    EXPECT_EQ(status, kStatusNoMoreFiles);
    EXPECT_GT(calls, 3) << "a 256-byte buffer holds only a few entries";
    std::multiset<std::string> want{".", ".."};
    for (int i = 0; i < 12; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "f%02d-with-a-longer-name", i);
        want.insert(n);
        // Looking up an unseen name yields 0, which is also the size of f00; the comparison of
        // names below is what shows that f00 was listed.
        EXPECT_EQ(sizes[n], i);
    }
    EXPECT_EQ(names, want);

    // Restarting gives the first entries again.
    auto again = nt_->query_directory(dir.handle, "", true, true, 4096);
    ASSERT_EQ(again.status, kStatusSuccess);
    ASSERT_EQ(entries_of(again.bytes).size(), 1u);
    EXPECT_EQ(entries_of(again.bytes)[0].name, first);
}

TEST_F(NtWin, ABufferTooSmallForOneEntryAnswersWhatItFilled) {
    NtHandle root = open_root();
    auto dir = open(root, "list", kReadSync, kDirOptions);
    ASSERT_EQ(dir.status, kStatusSuccess);
    auto page = nt_->query_directory(dir.handle, "f03-with-a-longer-name", true, true, kEntryFixedBytes + 4);
    EXPECT_EQ(page.status, kStatusBufferOverflow);
    ASSERT_EQ(page.bytes.size(), kEntryFixedBytes + 4);
    // The fixed part arrives whole and still gives the full 44 bytes of the name, though only 4 of
    // them fit. The fields are read one by one here because entries_of drops an entry with a cut
    // name.
    EXPECT_EQ(le<std::uint32_t>(page.bytes, 60), 44u) << "the whole name's length";
    EXPECT_EQ(le<std::int64_t>(page.bytes, 40), 3);
    // The 4 bytes past the fixed part hold the first two UTF-16 units of "f03-with-a-longer-name",
    // at 68 and 70.
    EXPECT_EQ(le<std::uint16_t>(page.bytes, 68), u'f');
    EXPECT_EQ(le<std::uint16_t>(page.bytes, 70), u'0');
}

TEST_F(NtWin, FinalPathsInBothForms) {
    NtHandle root = open_root();
    auto f = open(root, "dir\\sub\\deep.txt", kAttrsSync, kFileOptions);
    ASSERT_EQ(f.status, kStatusSuccess);
    // The second argument picks the form of the volume in the path, as in
    // GetFinalPathNameByHandle: 0 for the drive letter, 2 for the native device name.
    auto dos = nt_->final_path(f.handle, 0);
    ASSERT_TRUE(dos) << dos.error().text();
    EXPECT_EQ(*dos, "\\\\?\\" + root_ + "\\dir\\sub\\deep.txt");
    auto ntp = nt_->final_path(f.handle, 2);
    ASSERT_TRUE(ntp) << ntp.error().text();
    // substr(2) drops the drive letter and its colon, so "C:\x" is expected as
    // "\Device\HarddiskVolume1\x". This relies on the temporary directory being on the drive
    // behind that volume.
    EXPECT_EQ(*ntp, "\\Device\\HarddiskVolume1" + root_.substr(2) + "\\dir\\sub\\deep.txt");
}

TEST_F(NtWin, AFinalPathLongerThanTheFirstBufferIsAskedAgain) {
    // 264 units in the "\\?\C:\..." form: more than the first 260, within what Wine serves.
    auto [rel, path] = directory_with_final_path_of(264);
    ASSERT_FALSE(rel.empty());
    NtHandle root = open_root();
    auto d = open(root, rel, kAttrsSync, kDirOptions);
    ASSERT_EQ(d.status, kStatusSuccess);
    auto dos = nt_->final_path(d.handle, 0);
    ASSERT_TRUE(dos) << dos.error().text();
    EXPECT_EQ(dos->size(), 264u);
    EXPECT_EQ(*dos, "\\\\?\\" + path);
}

TEST_F(NtWin, WineServesNoFinalPathLongerThan267Units) {
    // Measured on Wine 8: every buffer size answers ERROR_MORE_DATA past 267 units.
    if (!unix_name(root_)) GTEST_SKIP() << "not Wine";
    // The two lengths on either side of the limit: the first must still be answered in full, the
    // second must fail.
    for (std::size_t units : {267u, 268u}) {
        auto [rel, path] = directory_with_final_path_of(units);
        ASSERT_FALSE(rel.empty());
        NtHandle root = open_root();
        auto d = open(root, rel, kAttrsSync, kDirOptions);
        ASSERT_EQ(d.status, kStatusSuccess);
        auto dos = nt_->final_path(d.handle, 0);
        if (units == 267) {
            ASSERT_TRUE(dos) << dos.error().text();
            EXPECT_EQ(*dos, "\\\\?\\" + path);
        } else {
            ASSERT_FALSE(dos) << *dos;
            EXPECT_EQ(dos.error().win32(), std::optional<std::uint32_t>(ERROR_MORE_DATA));
        }
    }
}

TEST_F(NtWin, ReadsAFileInPieces) {
    NtHandle root = open_root();
    auto f = open(root, "dir\\file.txt", kReadSync, kFileOptions | kOptSequentialOnly);
    ASSERT_EQ(f.status, kStatusSuccess);
    // The file's 26 bytes don't divide evenly by 10, so the test sees full reads, a short one, and
    // the 0 that marks the end: 10, 10, 6, 0.
    std::vector<std::uint8_t> buf(10);
    std::vector<std::size_t> sizes;
    std::string got;
    for (;;) {
        auto n = nt_->read(f.handle, buf);
        ASSERT_TRUE(n) << n.error().text();
        sizes.push_back(*n);
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, "hello from the native side");
    EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 6, 0}));
}

// One refused open, relative to the staged root. The field what becomes the suffix of the test's
// name, so it may hold only characters that gtest allows there.
struct FailedOpen {
    const char* what;
    const char* name;
    std::uint32_t options;
    std::uint32_t status;
};

class NtWinFailedOpen : public NtWin, public testing::WithParamInterface<FailedOpen> {};

TEST_P(NtWinFailedOpen, AnswersTheStatusAndNoHandle) {
    NtHandle root = open_root();
    auto o = open(root, GetParam().name, kAttrsSync, GetParam().options);
    EXPECT_EQ(o.status, GetParam().status) << std::hex << o.status;
    EXPECT_EQ(o.handle, 0u);
}

// A missing last component answers "name not found", while a missing or non-directory component
// before it answers "path not found". The two type mismatches turn on the options alone:
// kDirOptions insists on a directory and kFileOptions on anything else.
INSTANTIATE_TEST_SUITE_P(
    Statuses, NtWinFailedOpen,
    testing::Values(FailedOpen{"MissingName", "dir\\absent.txt", kFileOptions, kStatusObjectNameNotFound},
                    FailedOpen{"MissingDirectoryOnTheWay", "nodir\\x.txt", kFileOptions, kStatusObjectPathNotFound},
                    FailedOpen{"FileUsedAsADirectory", "dir\\file.txt\\x", kFileOptions, kStatusObjectPathNotFound},
                    FailedOpen{"FileOpenedAsADirectory", "dir\\file.txt", kDirOptions, kStatusNotADirectory},
                    FailedOpen{"DirectoryOpenedAsAFile", "dir\\sub", kFileOptions, kStatusFileIsADirectory},
                    // Invalid UTF-8 has no UTF-16 form: refused before the system sees it.
                    FailedOpen{"NameThatDoesNotConvert", "dir\\bad\xff.txt", kFileOptions,
                               kStatusObjectNameInvalid},
                    FailedOpen{"SurrogatesInUtf8Pairs", "dir\\\xed\xa0\x80\xed\xb0\x80.txt", kFileOptions,
                               kStatusObjectNameInvalid},
                    // A lone surrogate, as names read from the system carry it, converts.
                    FailedOpen{"LoneSurrogateConverts", "dir\\\xed\xa0\x80.txt", kFileOptions,
                               kStatusObjectNameNotFound}),
    [](const auto& p) { return std::string(p.param.what); });

TEST_F(NtWin, NamesLongerThanTheSystemTakesAreRefusedBeforeTheCall) {
    NtHandle root = open_root();
    // 32766 units and the terminator: the longest name; many short components, so that
    // the system answers for the path, not for one overlong name.
    std::string longest;
    while (longest.size() + 3 <= 32766) longest += "a\\";
    // The loop stops at 32764 units, since 32764 + 3 exceeds 32766, and the remaining 2 units make
    // a last component "aa" with no trailing backslash.
    longest += std::string(32766 - longest.size(), 'a');
    ASSERT_EQ(longest.size(), 32766u);
    auto o = open(root, longest, kAttrsSync, kFileOptions);
    EXPECT_EQ(o.status, kStatusObjectPathNotFound) << std::hex << o.status;
    // A native string counts its bytes in 16 bits. 32766 units and a terminator take 65534 bytes
    // and fit; one unit more takes 65536 and does not. The change of status shows which side of
    // that limit the name fell on.
    o = open(root, longest + "a", kAttrsSync, kFileOptions);
    EXPECT_EQ(o.status, kStatusObjectNameInvalid) << std::hex << o.status;
    EXPECT_EQ(o.handle, 0u);
}

TEST_F(NtWin, AFileHeldWithoutSharingAnswersASharingViolation) {
    std::string path = root_ + "\\dir\\file.txt";
    // A share mode of 0 denies every other open for data while this handle lives, whatever sharing
    // the second open offers.
    HANDLE held = CreateFileW(to_wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    NtHandle root = open_root();
    // kReadSync is needed to provoke the conflict: Windows doesn't apply share modes to an open
    // that asks only for attributes.
    auto o = open(root, "dir\\file.txt", kReadSync, kFileOptions);
    EXPECT_EQ(o.status, kStatusSharingViolation) << std::hex << o.status;
    EXPECT_EQ(o.handle, 0u);
    CloseHandle(held);
    // The same open succeeds once the handle is gone, which shows that the holder was the cause.
    o = open(root, "dir\\file.txt", kReadSync, kFileOptions);
    EXPECT_EQ(o.status, kStatusSuccess) << std::hex << o.status;
}

TEST(NtWinStatus, ConvertsToWindowsErrors) {
    struct Case {
        std::uint32_t status, error;
    };
    // The conversion isn't reversible: both "name not found" and "no such file" become 2, so code
    // that must tell them apart has to look at the status.
    for (auto c : {Case{kStatusSuccess, 0}, Case{kStatusObjectNameNotFound, 2}, Case{kStatusObjectPathNotFound, 3},
                   Case{kStatusAccessDenied, 5}, Case{kStatusSharingViolation, 32},
                   Case{kStatusObjectNameInvalid, 123}, Case{kStatusNotADirectory, 267},
                   Case{kStatusNoSuchFile, 2}}) {
        EXPECT_EQ(nt().status_to_dos_error(c.status), c.error) << std::hex << c.status;
    }
}

TEST_F(NtWin, AFileWithoutReparseDataSaysSo) {
    NtHandle root = open_root();
    auto f = open(root, "dir\\file.txt", kAttrsSync, kFileOptions | kOptOpenReparsePoint);
    ASSERT_EQ(f.status, kStatusSuccess);
    auto r = nt_->reparse_data(f.handle);
    ASSERT_FALSE(r);
    // This code separates an ordinary file from a query that failed for some other reason.
    EXPECT_EQ(r.error().win32(), std::optional<std::uint32_t>(ERROR_NOT_A_REPARSE_POINT));
}

TEST_F(NtWin, ServedOnTheirOwnThreadTheCallsAnswerAlike) {
    int setups = 0;
    DWORD setup_thread = 0;
    // The callback runs on the serving thread but writes to locals of this test. served_ lives in
    // the fixture and outlasts them, so the callback must be finished before the body ends.
    served_ = win::make_served_nt([&] {
        ++setups;
        setup_thread = GetCurrentThreadId();
        return true;
    });
    // From here the fixture's helpers use the served instance too, so every open and close below
    // crosses to the other thread.
    nt_ = served_.get();
    EXPECT_TRUE(nt_->native_thread_ready());

    NtHandle root = open_root();
    auto dir = open(root, "dir", kReadSync, kDirOptions);
    ASSERT_EQ(dir.status, kStatusSuccess);
    auto f = open(dir.handle, "file.txt", kReadSync, kFileOptions);
    ASSERT_EQ(f.status, kStatusSuccess);
    auto at = nt_->attribute_tag(dir.handle);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->attributes & kAttrDirectory, kAttrDirectory);
    auto info = nt_->file_information(f.handle);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, 26);
    auto page = nt_->query_directory(dir.handle, "file.txt", true, true, 4096);
    ASSERT_EQ(page.status, kStatusSuccess);
    ASSERT_EQ(entries_of(page.bytes).size(), 1u);
    EXPECT_EQ(entries_of(page.bytes)[0].size, 26);
    auto path = nt_->final_path(f.handle, 0);
    ASSERT_TRUE(path) << path.error().text();
    EXPECT_EQ(*path, "\\\\?\\" + root_ + "\\dir\\file.txt");
    std::vector<std::uint8_t> buf(64);
    auto n = nt_->read(f.handle, buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 26u);
    auto r = nt_->reparse_data(f.handle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().win32(), std::optional<std::uint32_t>(ERROR_NOT_A_REPARSE_POINT));
    auto missing = open(dir.handle, "absent", kAttrsSync, kFileOptions);
    EXPECT_EQ(missing.status, kStatusObjectNameNotFound);

    // One setup serves the whole run of calls. No thread has the id 0, so the nonzero id shows
    // that the callback ran, and the inequality shows that it ran on another thread.
    EXPECT_EQ(setups, 1);
    EXPECT_NE(setup_thread, 0u);
    EXPECT_NE(setup_thread, GetCurrentThreadId());
}

TEST_F(NtWin, WithoutItsServingThreadNothingIsTouched) {
    // Opened directly, then handed to the calls that have no thread to run on.
    NtHandle root = open_root();
    auto f = open(root, "dir\\file.txt", kReadSync, kFileOptions);
    ASSERT_EQ(f.status, kStatusSuccess);
    int setups = 0;
    // A setup that returns false leaves the instance without a serving thread.
    served_ = win::make_served_nt([&] {
        ++setups;
        return false;
    });
    // nt_ stays on the shared instance, so TearDown can still close the handles opened above.
    Nt& refused = *served_;
    EXPECT_FALSE(refused.native_thread_ready());

    // The root handle and the name are both good, as the direct open above showed, so the missing
    // thread is the only possible reason for the refusal.
    auto o = refused.create(root, "dir\\file.txt", kReadSync, kShareAll, kFileOptions, 0);
    EXPECT_EQ(o.status, kStatusNoNativeThread);
    EXPECT_EQ(o.handle, 0u);
    EXPECT_FALSE(refused.attribute_tag(f.handle));
    EXPECT_FALSE(refused.file_information(f.handle));
    auto page = refused.query_directory(root, "dir", true, true, 4096);
    EXPECT_EQ(page.status, kStatusNoNativeThread);
    EXPECT_TRUE(page.bytes.empty());
    auto r = refused.reparse_data(f.handle);
    ASSERT_FALSE(r);
    // The refusal is carried as a native status rather than a Win32 code, so callers must look at
    // ntstatus() to recognize it.
    EXPECT_EQ(r.error().ntstatus(), std::optional<std::uint32_t>(kStatusNoNativeThread));
    auto p = refused.final_path(f.handle, 0);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().ntstatus(), std::optional<std::uint32_t>(kStatusNoNativeThread));
    std::vector<std::uint8_t> buf(8);
    auto n = refused.read(f.handle, buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().ntstatus(), std::optional<std::uint32_t>(kStatusNoNativeThread));
    // Without a thread even close has no effect. The handle stays in open_ and TearDown closes it
    // through the shared instance.
    refused.close(f.handle);

    // The handle was not touched: it still reads from the start.
    auto direct = nt().read(f.handle, buf);
    ASSERT_TRUE(direct);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *direct), "hello fr");
    // Questions that touch no path still answer.
    EXPECT_TRUE(refused.has_create_file());
    EXPECT_EQ(refused.status_to_dos_error(kStatusObjectNameNotFound), 2u);
    // A refused setup is final: none of the calls above tried it again.
    EXPECT_EQ(setups, 1);
}

// ---- Unix symbolic links inside a drive, as Wine shows them ----------------------------

// Wine 8 has no reparse points; a Unix symbolic link inside a drive is what a prefix
// has instead (the user-profile folders are such links). What the native calls make of
// one, as measured; a Wine that changes it fails here.
struct UnixLink {
    // Names the staged link and also the test, through the generator at the instantiation.
    const char* name;
    std::uint32_t entry_attributes;  // 0: not listed
    std::uint32_t open_status;       // every open of the link itself, followed or not
    const char* target;              // staged name whose identity and final path it has
    std::uint32_t on_the_way;        // "<link>\file.txt"
};

class NtWinLinks : public NtWin {
protected:
    // Links made from the Unix side: dirlink and rellink to dir (absolute and relative),
    // filelink to dir\file.txt, dangling to nothing, outside to a directory under /tmp,
    // outside every Windows drive but Z:.
    void stage() {
        // An ASSERT that fails in here returns only from stage, so the tests check HasFatalFailure
        // right after calling it.
        auto unix_root = unix_name(root_);
        ASSERT_TRUE(unix_root);
        // For a root_ ending in "\qn-nt-12-T" this gives "/tmp/qn-nt-12-T-outside", and the
        // Windows name becomes "Z:\tmp\qn-nt-12-T-outside", as Z: shows the Unix root directory.
        outside_unix_ = "/tmp/" + root_.substr(root_.rfind('\\') + 1) + "-outside";
        outside_ = "Z:" + outside_unix_;
        std::replace(outside_.begin(), outside_.end(), '/', '\\');
        // The path goes into a shell command between single quotes, so a quote or a backslash in
        // it would change the command. The check comes before unix_root_ is set, so after a
        // failure TearDown runs no removal either.
        ASSERT_EQ(unix_root->find_first_of("'\"\\"), std::string::npos) << *unix_root;
        unix_root_ = *unix_root;
        std::string q = "'" + unix_root_ + "'", o = "'" + outside_unix_ + "'";
        // The marker is created last in a chain joined by "&&", so its appearance means that every
        // earlier step succeeded.
        std::string staged = root_ + "\\staged";
        ASSERT_TRUE(run_unix("mkdir -p " + o + " && : > " + o + "/file.txt && cd " + q + " && ln -s " + q +
                                 "/dir dirlink && ln -s dir rellink && ln -s " + q +
                                 "/dir/file.txt filelink && ln -s " + q + "/nowhere dangling && ln -s " + o +
                                 " outside && : > staged",
                             [&] { return exists(staged); }));
    }
    // Windows cannot remove what Wine shows of a link: the Unix side removes it all.
    void TearDown() override {
        // The base class goes first because it closes the handles; what it can't remove is left to
        // the Unix side.
        NtWin::TearDown();
        // unix_root_ is empty when the test was skipped or staging failed early. The search for
        // the fixture's own prefix keeps "rm -rf" from running on an empty or unexpected path.
        if (unix_root_.find("/qn-nt-") == std::string::npos) return;
        std::string root = root_, outside = outside_;
        EXPECT_TRUE(run_unix("rm -rf '" + unix_root_ + "' '" + outside_unix_ + "'",
                             [&] { return !exists(root) && !exists(outside); }));
    }
    // Joins volume and index, since neither is enough alone. Two unreadable handles would both
    // give "none" and compare equal, so check the handles before relying on a match.
    std::string identity(NtHandle h) {
        auto i = nt_->file_information(h);
        if (!i) return "none";
        return std::to_string(i->volume_serial) + ":" + std::to_string(i->file_index);
    }
    // The staged thing a link leads to, opened as itself.
    NtHandle target(NtHandle root, const std::string& name) {
        // Any name other than "outside" and "dir" means the staged file, which is how the table's
        // "file" gets here. The outside directory is opened by its absolute Z: name, so the root
        // handle isn't used for it.
        auto o = name == "outside" ? open(0, "\\??\\" + outside_, kAttrsSync, kDirOptions)
                 : name == "dir"   ? open(root, "dir", kAttrsSync, kDirOptions)
                                   : open(root, "dir\\file.txt", kAttrsSync, kFileOptions);
        EXPECT_EQ(o.status, kStatusSuccess) << name;
        return o.handle;
    }
    // Takes the same names as target and must be kept in step with it, including the fallback to
    // the file.
    std::string final_of(const std::string& name) {
        return name == "outside" ? "\\\\?\\" + outside_
               : name == "dir"   ? "\\\\?\\" + root_ + "\\dir"
                                 : "\\\\?\\" + root_ + "\\dir\\file.txt";
    }

    std::string unix_root_, outside_, outside_unix_;
};

class NtWinUnixLink : public NtWinLinks, public testing::WithParamInterface<UnixLink> {};

TEST_P(NtWinUnixLink, IsSeenAsWineShowsIt) {
    if (!unix_name(root_)) GTEST_SKIP() << "not Wine";
    stage();
    if (HasFatalFailure()) return;
    const UnixLink& c = GetParam();
    NtHandle root = open_root();

    // Its entry in its directory; the field at 64 holds the tag of a reparse point.
    auto listing = open(root, "", kReadSync, kDirOptions);
    auto page = nt_->query_directory(listing.handle, c.name, true, true, 4096);
    auto es = entries_of(page.bytes);
    // A dangling link is hidden from the listing. The status is "no more files", unlike the "no
    // such file" that a plainly absent name gets in the entry test.
    if (c.entry_attributes == 0) {
        EXPECT_EQ(page.status, kStatusNoMoreFiles) << std::hex << page.status;
        EXPECT_TRUE(es.empty());
    } else {
        ASSERT_EQ(page.status, kStatusSuccess) << std::hex << page.status;
        ASSERT_EQ(es.size(), 1u);
        EXPECT_EQ(es[0].name, c.name);
        // 0x410 is the directory bit 0x10 together with the reparse-point bit 0x400. The entry
        // carries that bit although its tag field stays 0, so the tag alone can't reveal the link.
        EXPECT_EQ(es[0].attributes, c.entry_attributes) << std::hex << es[0].attributes;
        EXPECT_EQ(es[0].ea_or_tag, 0u);
    }

    // Opened as itself (FILE_OPEN_REPARSE_POINT), followed, and with OBJ_DONT_REPARSE:
    // all alike, and all the target.
    constexpr std::uint32_t kAny = kOptBackupIntent | kOptSynchronousNonAlert;
    struct Way {
        const char* what;
        std::uint32_t options, object_attributes;
    };
    // None of the ways asks for a directory or a non-directory, so the same options fit links to
    // either kind.
    for (auto w : {Way{"as itself", kAny | kOptOpenReparsePoint, 0}, Way{"followed", kAny, 0},
                   Way{"followed, don't reparse", kAny, kObjDontReparse},
                   Way{"as itself, don't reparse", kAny | kOptOpenReparsePoint, kObjDontReparse}}) {
        SCOPED_TRACE(w.what);
        auto o = open(root, c.name, kAttrsSync, w.options, w.object_attributes);
        ASSERT_EQ(o.status, c.open_status) << std::hex << o.status;
        // A dangling link has been refused by now, so there is no handle to compare.
        if (!c.target) continue;
        NtHandle t = target(root, c.target);
        auto at = nt_->attribute_tag(o.handle), target_at = nt_->attribute_tag(t);
        ASSERT_TRUE(at && target_at);
        // The opened handle shows only the target's attributes: the reparse bit seen in the
        // directory entry is gone. Code that checks just the handle can't tell that a link was
        // crossed.
        EXPECT_EQ(at->attributes, target_at->attributes) << "no reparse attribute on the handle";
        EXPECT_EQ(at->tag, 0u);
        EXPECT_EQ(identity(o.handle), identity(t));
        auto fp = nt_->final_path(o.handle, 0);
        ASSERT_TRUE(fp) << fp.error().text();
        EXPECT_EQ(*fp, final_of(c.target));
        auto ntp = nt_->final_path(o.handle, 2), target_ntp = nt_->final_path(t, 2);
        ASSERT_TRUE(ntp && target_ntp);
        // Compared with the target's own answer instead of a fixed text, because the outside
        // directory lies on another volume than the rest.
        EXPECT_EQ(*ntp, *target_ntp);
        auto rd = nt_->reparse_data(o.handle);
        ASSERT_FALSE(rd);
        EXPECT_EQ(rd.error().win32(), std::optional<std::uint32_t>(ERROR_NOT_A_REPARSE_POINT));
    }

    // On the way to a name, with or without OBJ_DONT_REPARSE.
    for (std::uint32_t oa : {0u, kObjDontReparse}) {
        // The three directory links lead to a file.txt in their target. The file link fails
        // because a file stands where a directory is needed, and the dangling one because nothing
        // is there.
        auto o = open(root, std::string(c.name) + "\\file.txt", kAttrsSync, kFileOptions, oa);
        EXPECT_EQ(o.status, c.on_the_way) << std::hex << o.status << " object attributes " << oa;
    }
}

// Each row gives the name, the attributes in the listing, the status of opening the link, what it
// leads to, and the status of going through it. In the dangling row the nullptr stops the
// comparisons with a target.
INSTANTIATE_TEST_SUITE_P(
    Wine8, NtWinUnixLink,
    testing::Values(UnixLink{"dirlink", 0x410, kStatusSuccess, "dir", kStatusSuccess},
                    UnixLink{"rellink", 0x410, kStatusSuccess, "dir", kStatusSuccess},
                    UnixLink{"filelink", 0x20, kStatusSuccess, "file", kStatusObjectPathNotFound},
                    UnixLink{"dangling", 0, kStatusNoSuchFile, nullptr, kStatusObjectNameNotFound},
                    UnixLink{"outside", 0x410, kStatusSuccess, "outside", kStatusSuccess}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(NtWinLinks, AListingShowsEveryLinkButADanglingOne) {
    if (!unix_name(root_)) GTEST_SKIP() << "not Wine";
    stage();
    if (HasFatalFailure()) return;
    NtHandle root = open_root();
    auto listing = open(root, "", kReadSync, kDirOptions);
    std::map<std::string, std::uint32_t> seen;
    // The empty filter lists everything, and the scan restarts on the first call only, so later
    // calls continue where the last one stopped.
    for (bool restart = true;; restart = false) {
        auto page = nt_->query_directory(listing.handle, "", false, restart, 4096);
        if (page.status != kStatusSuccess) {
            EXPECT_EQ(page.status, kStatusNoMoreFiles);
            break;
        }
        for (const auto& e : entries_of(page.bytes)) {
            seen[e.name] = e.attributes;
            EXPECT_EQ(e.ea_or_tag, 0u) << e.name;
        }
    }
    // The full expected listing: 0x10 is a directory, 0x20 a file with the archive bit. "dangling"
    // is left out because Wine doesn't list it, and "staged" is the marker written by stage.
    std::map<std::string, std::uint32_t> want{{".", 0x10},       {"..", 0x10},      {"dir", 0x10},
                                              {"list", 0x10},    {"staged", 0x20},  {"dirlink", 0x410},
                                              {"rellink", 0x410}, {"filelink", 0x20}, {"outside", 0x410}};
    EXPECT_EQ(seen, want);
}

TEST_F(NtWinLinks, TheProfileFoldersOfAFreshPrefixAreSuchLinks) {
    if (!unix_name(root_)) GTEST_SKIP() << "not Wine";
    auto profile = host().getenv("USERPROFILE");
    ASSERT_TRUE(profile);
    auto p = open(0, "\\??\\" + *profile, kReadSync, kDirOptions);
    ASSERT_EQ(p.status, kStatusSuccess) << *profile;
    struct Folder {
        // AppData and Contacts are real directories on C: and serve as the contrast: no reparse
        // bit in the entry and a final path that stays on the drive.
        const char* name;
        std::uint32_t entry_attributes;
        const char* final_prefix;
    };
    // Linked to the Unix home directory (or its desktop and documents folders), which
    // Wine shows on Z:.
    std::vector<Folder> folders{{"Desktop", 0x410, "\\\\?\\Z:\\"},   {"Documents", 0x410, "\\\\?\\Z:\\"},
                                {"Downloads", 0x410, "\\\\?\\Z:\\"}, {"Music", 0x410, "\\\\?\\Z:\\"},
                                {"Pictures", 0x410, "\\\\?\\Z:\\"},  {"Videos", 0x410, "\\\\?\\Z:\\"},
                                {"AppData", 0x10, "\\\\?\\C:\\"},    {"Contacts", 0x10, "\\\\?\\C:\\"}};
    for (const auto& f : folders) {
        SCOPED_TRACE(f.name);
        // A new handle for each folder, since a handle keeps the filter of its first query.
        auto listing = open(p.handle, "", kReadSync, kDirOptions);
        auto page = nt_->query_directory(listing.handle, f.name, true, true, 4096);
        ASSERT_EQ(page.status, kStatusSuccess);
        auto es = entries_of(page.bytes);
        ASSERT_EQ(es.size(), 1u);
        EXPECT_EQ(es[0].attributes, f.entry_attributes) << std::hex << es[0].attributes;
        EXPECT_EQ(es[0].ea_or_tag, 0u);
        auto o = open(p.handle, f.name, kAttrsSync, kDirOptions);
        ASSERT_EQ(o.status, kStatusSuccess);
        auto at = nt_->attribute_tag(o.handle);
        ASSERT_TRUE(at);
        // As with the staged links, opening the folder gives a handle without the reparse bit;
        // only the entry above and the final path below show the link.
        EXPECT_EQ(at->attributes & (kAttrDirectory | kAttrReparsePoint), kAttrDirectory);
        EXPECT_EQ(at->tag, 0u);
        auto fp = nt_->final_path(o.handle, 0);
        ASSERT_TRUE(fp) << fp.error().text();
        // rfind with position 0 tests the beginning only, because the rest of the path depends on
        // the home directory of the user running the tests.
        EXPECT_EQ(fp->rfind(f.final_prefix, 0), 0u) << *fp;
    }
}

TEST_F(NtWin, UnderWineADevicePathIsAskedThroughItsDriveLetter) {
    if (!unix_name(root_)) GTEST_SKIP() << "not Wine";
    // Wine itself opens "\Device\HarddiskVolume1\" as the device (no attributes, no names
    // below it); asked through C: it is the drive's root directory.
    for (const char* root : {"\\Device\\HarddiskVolume1\\", "\\??\\C:\\"}) {
        SCOPED_TRACE(root);
        auto d = open(0, root, kAttrsSync, kDirOptions);
        ASSERT_EQ(d.status, kStatusSuccess);
        auto at = nt_->attribute_tag(d.handle);
        ASSERT_TRUE(at);
        EXPECT_EQ(at->attributes & kAttrDirectory, kAttrDirectory);
        // Opening a name below the handle shows that it is a real directory; the bare device
        // object would have no names under it.
        EXPECT_EQ(open(d.handle, "users", kAttrsSync, kDirOptions).status, kStatusSuccess);
        auto fp = nt_->final_path(d.handle, 0);
        ASSERT_TRUE(fp);
        // Both spellings must end at the same path, which shows that the device name was led
        // through the drive letter.
        EXPECT_EQ(*fp, "\\\\?\\C:\\");
    }
    EXPECT_EQ(open(0, "\\Device\\HarddiskVolume1\\users", kAttrsSync, kDirOptions).status, kStatusSuccess);
    // The device itself (no root directory named) stays Wine's device object.
    auto dev = open(0, "\\Device\\HarddiskVolume1", kAttrsSync, kDirOptions);
    ASSERT_EQ(dev.status, kStatusSuccess);
    // The open succeeds, but no attributes can be had from the handle, so a successful status
    // alone doesn't prove that a directory was reached.
    EXPECT_FALSE(nt_->attribute_tag(dev.handle));
}

TEST_F(NtWin, DrivesHaveVolumesAndSerialsOfTheirOwn) {
    if (!unix_name(root_)) GTEST_SKIP() << "not Wine";
    // A Unix link out of C: leads to Z:, another volume: its identity says so.
    auto z = open(0, "\\??\\Z:\\", kAttrsSync, kDirOptions);
    ASSERT_EQ(z.status, kStatusSuccess);
    NtHandle root = open_root();
    auto zi = nt_->file_information(z.handle), ci = nt_->file_information(root);
    ASSERT_TRUE(zi && ci);
    // Wine makes a serial of the drive letter when the drive has none of its own.
    EXPECT_EQ(zi->volume_serial, 0x5a000000u);
    EXPECT_EQ(ci->volume_serial, 0x43000000u);
    auto zp = nt_->final_path(z.handle, 2);
    ASSERT_TRUE(zp);
    // C: is volume 1 in the tests above, so Z: comes out as a separate volume in the native form
    // too. The path keeps its trailing backslash because it names the root directory.
    EXPECT_EQ(*zp, "\\Device\\HarddiskVolume2\\");
}

}  // namespace
}  // namespace qn::sys
