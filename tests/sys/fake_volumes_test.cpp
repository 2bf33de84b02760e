// The volume fake: its answer buffers have the layouts the parsers read, and its hanging
// queries block and release as tests need.
#include "sys/fake/fake_volumes.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/utf.h"

namespace qn::sys::fake {
namespace {

// Joins size bytes, lowest first: 34 12 gives 0x1234. Size may be at most 8, the width of the
// result, and at() throws when the read leaves the buffer.
std::uint64_t read_le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= std::uint64_t(b.at(at + i)) << (8 * i);
    return v;
}

// The NUL-terminated UTF-16 text at an address inside the answer.
std::string text_at(const Volumes::RawAnswer& a, std::uint64_t address) {
    // Pointers in an answer are absolute, so the base comes off first. An address below the base
    // wraps to a huge offset, which at() in read_le rejects.
    std::size_t at = address - a.base;
    std::u16string u;
    for (; read_le(a.bytes, at, 2) != 0; at += 2) u.push_back(static_cast<char16_t>(read_le(a.bytes, at, 2)));
    return to_utf8(u);
}

// Offsets count from the start of the answer, whose first 8 bytes hold the version and the entry
// count. An entry therefore takes first_entry_end - 8 bytes: 48 with 4-byte pointers, 64 with
// 8-byte ones.
struct DependencyLayout {
    std::uint32_t pointer_size;
    std::size_t host_volume_at, relative_path_at, first_entry_end, second_flags_at;
    std::uint64_t base;
};

class StorageDependencyLayout : public testing::TestWithParam<DependencyLayout> {};

TEST_P(StorageDependencyLayout, FieldsSitWhereTheSystemPutsThem) {
    const auto& l = GetParam();
    FakeVolumes::Dependency d;
    d.flags = 0x8;
    d.host_volume = "\\\\?\\UNC\\server\\share\\";
    d.relative_path = "vhd\\ß.vhdx";
    d.dependent_volume = "\\\\?\\Volume{1}\\";
    // The second entry differs from the first only in its flags and its missing host volume, so a
    // mix-up between entries shows in those two fields.
    FakeVolumes::Dependency d2 = d;
    d2.flags = 0x2;
    d2.host_volume.clear();  // no text: a NULL pointer
    auto a = FakeVolumes::storage_dependency_answer({d, d2}, l.base, l.pointer_size);

    EXPECT_EQ(a.bytes.size(), 4096u);
    EXPECT_EQ(a.base, l.base);
    EXPECT_EQ(a.pointer_size, l.pointer_size);
    EXPECT_EQ(read_le(a.bytes, 0, 4), 2u);  // version
    EXPECT_EQ(read_le(a.bytes, 4, 4), 2u);  // entries
    EXPECT_EQ(read_le(a.bytes, 8, 4), 0x8u);
    EXPECT_EQ(text_at(a, read_le(a.bytes, l.host_volume_at, l.pointer_size)), d.host_volume);
    EXPECT_EQ(text_at(a, read_le(a.bytes, l.relative_path_at, l.pointer_size)), d.relative_path);
    // The dependent volume's pointer sits directly before the relative path's: at 52 - 4 = 48, or
    // at 64 - 8 = 56.
    EXPECT_EQ(text_at(a, read_le(a.bytes, l.relative_path_at - l.pointer_size, l.pointer_size)), d.dependent_volume);
    EXPECT_EQ(read_le(a.bytes, l.second_flags_at, 4), 0x2u);
    // Taking off the 8 header bytes gives the field's place within an entry, which is then applied
    // to the second one: 56 + 36 = 92, or 72 + 40 = 112.
    EXPECT_EQ(read_le(a.bytes, l.second_flags_at + (l.host_volume_at - 8), l.pointer_size), 0u);
    // Every string lies after the entries, at an even offset.
    std::uint64_t host = read_le(a.bytes, l.host_volume_at, l.pointer_size);
    // Two entries end at 56 + 48 = 104 with 4-byte pointers and at 72 + 64 = 136 with 8-byte ones.
    EXPECT_GE(host - l.base, l.first_entry_end + (l.first_entry_end - 8));
    EXPECT_EQ((host - l.base) % 2, 0u);
}

// The 8-byte case has a base above 4 GiB, so a pointer cut to 32 bits would no longer lead to its
// text.
INSTANTIATE_TEST_SUITE_P(Pointers, StorageDependencyLayout,
                         testing::Values(DependencyLayout{4, 44, 52, 56, 56, 0x00A10000},
                                         DependencyLayout{8, 48, 64, 72, 72, 0x00007FF612340000}));

TEST(ObjectDirectoryPage, EntriesOfTwoCountedStringsEndedByAZeroEntry) {
    // entry is the size of one entry, type_at the place of its second counted string, and
    // buffer_at the place of the text pointer within a counted string.
    struct Case {
        std::uint32_t pointer_size;
        std::size_t entry, type_at, buffer_at;
    };
    for (auto c : {Case{8, 32, 16, 8}, Case{4, 16, 8, 4}}) {
        SCOPED_TRACE(c.pointer_size);
        const std::uint64_t base = 0x10000;
        auto a = FakeVolumes::object_directory_page({{"Volume{ab}", "Device"}, {"Harddisk0", "Directory"}}, base,
                                                    c.pointer_size);
        // The name has 10 UTF-16 units, so 20 bytes; the maximum adds 2 for the terminating NUL.
        EXPECT_EQ(read_le(a.bytes, 0, 2), 20u);      // Length in bytes
        EXPECT_EQ(read_le(a.bytes, 2, 2), 22u);      // MaximumLength
        EXPECT_EQ(text_at(a, read_le(a.bytes, c.buffer_at, c.pointer_size)), "Volume{ab}");
        EXPECT_EQ(text_at(a, read_le(a.bytes, c.type_at + c.buffer_at, c.pointer_size)), "Device");
        // The second entry's name pointer is at 32 + 8 = 40 with 8-byte pointers and at 16 + 4 =
        // 20 with 4-byte ones.
        EXPECT_EQ(text_at(a, read_le(a.bytes, c.entry + c.buffer_at, c.pointer_size)), "Harddisk0");
        EXPECT_EQ(text_at(a, read_le(a.bytes, c.entry + c.type_at + c.buffer_at, c.pointer_size)), "Directory");
        // The closing entry is the third one, so it covers bytes 64 to 95, or 32 to 47, and must
        // be zero throughout.
        for (std::size_t i = 0; i < c.entry; ++i) EXPECT_EQ(a.bytes[2 * c.entry + i], 0) << i;
    }
}

TEST(FakeVolumes, DriveStringsAnswerTheNeededSizeUntilTheyFit) {
    FakeVolumes f;
    f.drive_strings = {"C:\\", "C:\\", "odd"};
    auto small = f.logical_drive_strings(5);
    ASSERT_TRUE(small);
    // Each of the three strings takes 3 characters and a NUL, and one more NUL ends the list: 13
    // in all. A buffer of 5 gets that size and no strings.
    EXPECT_EQ(small->returned, 4u + 4u + 4u + 1u);
    EXPECT_TRUE(small->strings.empty());
    auto fits = f.logical_drive_strings(small->returned);
    ASSERT_TRUE(fits);
    // Once the list fits, the count leaves out the final NUL, so it is 12 although a buffer of 13
    // was needed. Duplicates and odd texts come back unchanged.
    EXPECT_EQ(fits->returned, 12u);
    EXPECT_EQ(fits->strings, f.drive_strings);

    FakeVolumes growing;
    // With growth set, the needed size rises between calls, so even one more than the first answer
    // asked for is too small again.
    growing.drive_strings_growth = 10;
    auto first = growing.logical_drive_strings(1);
    auto second = growing.logical_drive_strings(first->returned + 1);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->strings.empty());
    EXPECT_GT(second->returned, first->returned + 1);

    FakeVolumes none;
    none.drive_strings.clear();
    auto zero = none.logical_drive_strings(105);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().text(), "it returned 0 and set no error code");
}

TEST(FakeVolumes, DosDeviceBufferTooSmallIs122AndNamesIgnoreCase) {
    FakeVolumes f;
    f.dos_devices["C:"] = std::string("\\Device\\HarddiskVolume3");
    EXPECT_EQ(f.query_dos_device("c:", 1024).value(), "\\Device\\HarddiskVolume3");
    // The path has 23 characters and needs two more places for the NULs that end the string and
    // the list. So 24 is refused with 122, the Win32 code for a buffer that is too small, and 25
    // is just enough.
    EXPECT_EQ(f.query_dos_device("C:", 24).error().win32(), 122u);
    EXPECT_EQ(f.query_dos_device("C:", 25).value(), "\\Device\\HarddiskVolume3");
    EXPECT_EQ(f.query_dos_device("D:", 1024).error().win32(), 2u);
}

TEST(FakeVolumes, HungQueryBlocksUntilReleasedThenAnswers) {
    FakeVolumes f;
    f.volume_infos["C:\\"] = Volumes::VolumeInformation{"NTFS", "sys"};
    f.volume_infos["D:\\"] = Volumes::VolumeInformation{"FAT32", ""};
    // The root is given in lower case and queried in upper case, so hanging has to ignore case as
    // well.
    f.hang(FakeVolumes::Query::volume_information, "c:\\");
    // The policy must be async: a deferred task would not start before get(), and the loop that
    // waits for a blocked query would never end.
    auto hung = std::async(std::launch::async, [&] { return f.volume_information("C:\\"); });
    while (f.blocked(FakeVolumes::Query::volume_information, "C:\\") == 0) std::this_thread::yield();
    // Other roots and other queries of the same root answer meanwhile.
    EXPECT_EQ(f.volume_information("D:\\").value().file_system, "FAT32");
    // No bus type was set for this root, so the query fails, but it does so at once instead of
    // hanging.
    EXPECT_FALSE(f.bus_type("C:\\"));
    f.release(FakeVolumes::Query::volume_information, "C:\\");
    auto r = hung.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->label, "sys");
    EXPECT_EQ(f.count("volume_information C:\\"), 1u);
}

TEST(FakeVolumes, DestructionReleasesWhatIsStillBlocked) {
    // The future is declared outside the block because f is destroyed at its end with the query
    // still inside. The destructor has to let that query go, and the query must still deliver its
    // 7.
    std::future<Result<std::uint32_t>> hung;
    {
        FakeVolumes f;
        f.bus_types["\\\\.\\E:"] = 7u;
        f.hang(FakeVolumes::Query::bus_type, "\\\\.\\E:");
        hung = std::async(std::launch::async, [&] { return f.bus_type("\\\\.\\E:"); });
        while (f.blocked(FakeVolumes::Query::bus_type, "\\\\.\\E:") == 0) std::this_thread::yield();
    }
    auto r = hung.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7u);
}

TEST(FakeVolumes, DeviceDirectoryPagesInTurnThenNoMoreEntries) {
    FakeVolumes f;
    EXPECT_EQ(f.query_device_directory(true).status, 0xC0000008u);  // not open
    // The first page carries 0x105, the NT status for more entries to come, and the last one
    // carries 0 for success.
    f.device_directory_pages = {{0x105, FakeVolumes::object_directory_page({{"a", "Device"}}, 0x1000)},
                                {0, FakeVolumes::object_directory_page({{"b", "Device"}}, 0x1000)}};
    ASSERT_EQ(f.open_device_directory(), 0u);
    EXPECT_EQ(f.query_device_directory(true).status, 0x105u);
    EXPECT_EQ(f.query_device_directory(false).status, 0u);
    EXPECT_EQ(f.query_device_directory(false).status, 0x8000001Au);
    // Passing true starts again at the first page, even after the end was reached.
    EXPECT_EQ(f.query_device_directory(true).status, 0x105u);
    f.close_device_directory();
    EXPECT_EQ(f.query_device_directory(false).status, 0xC0000008u);
    f.device_directory_open_status = 0xC0000022;
    // A failed open leaves the directory closed, so the query after it gets the same status as one
    // made before any open.
    EXPECT_EQ(f.open_device_directory(), 0xC0000022u);
    EXPECT_EQ(f.query_device_directory(true).status, 0xC0000008u);
}

TEST(ScopedVolumes, InstallsAndRestores) {
    FakeVolumes f;
    {
        // The fake serves as volumes() only while s lives. f is declared outside the block, so it
        // is still there when s puts the former one back.
        ScopedVolumes s(&f);
        EXPECT_EQ(&volumes(), &f);
    }
    EXPECT_NE(&volumes(), &f);
}

}  // namespace
}  // namespace qn::sys::fake
