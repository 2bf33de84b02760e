// The real volume layer under Wine, and the fake's answer buffers checked against the
// system's own structure layouts.
// The structures of virtdisk.h are declared for Windows 7 and later only; this test
// program may see them (the product never includes that header).
#undef _WIN32_WINNT
// Exercises the Volumes layer on the running system, then checks that the byte buffers FakeVolumes
// builds can be read through the native structures. names_of_page links the two halves: it reads
// directory pages filled by the system and pages built by the fake, holding both to one layout.
// Where a call may be unsupported under Wine, the tests accept a failure and mostly check that it
// carries a code. Directory pages need an order of calls: open, a first query that restarts,
// further queries that continue, then close. This define must precede windows.h, which selects its
// declarations by it.
#define _WIN32_WINNT 0x0601
#include <gtest/gtest.h>
#include <windows.h>
#include <initguid.h>
#include <virtdisk.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf.h"
#include "sys/fake/fake_volumes.h"
#include "sys/volumes.h"

namespace qn::sys {
namespace {

// The top bit is clear, so this counts as success: the page is usable and more entries follow.
constexpr std::uint32_t kStatusMoreEntries = 0x105;
// The top bit is set although this only marks the end of the listing, so a plain test for
// 0x80000000 and above would take it for a failure.
constexpr std::uint32_t kStatusNoMoreEntries = 0x8000001A;

// Both lengths count bytes, not characters, and the text need not end in a NUL.
struct UnicodeString {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
};
// OBJECT_DIRECTORY_INFORMATION as ntdll fills it.
struct ObjectDirectoryInformation {
    UnicodeString Name;
    UnicodeString TypeName;
};

// The names of one page of the object directory, read through the system's structure:
// the buffers are real addresses when `base` is the bytes' own address.
std::vector<std::pair<std::string, std::string>> names_of_page(const Volumes::RawAnswer& a) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto* begin = a.bytes.data();
    const auto* end = begin + a.bytes.size();
    // Turns the stored pointer into an offset from base and requires the text to lie within the
    // page on a two-byte boundary. With base 0x1000, Buffer 0x1040 and Length 12, the offset is
    // 0x40 and the page must hold at least 0x4C bytes.
    auto inside = [&](const UnicodeString& s) {
        auto at = reinterpret_cast<std::uintptr_t>(s.Buffer) - a.base;
        return s.Buffer && at + s.Length <= a.bytes.size() && at % 2 == 0;
    };
    // Call only after inside has accepted the string, since the copy itself checks no bounds.
    // Length is halved to get UTF-16 units.
    auto text = [&](const UnicodeString& s) {
        auto at = reinterpret_cast<std::uintptr_t>(s.Buffer) - a.base;
        std::u16string u(s.Length / 2, u'\0');
        std::memcpy(u.data(), begin + at, s.Length);
        return to_utf8(u);
    };
    // The entries stand as an array at the start of the page, and the condition admits only an
    // entry that fits whole.
    for (const auto* p = begin; p + sizeof(ObjectDirectoryInformation) <= end; p += sizeof(ObjectDirectoryInformation)) {
        ObjectDirectoryInformation e;
        std::memcpy(&e, p, sizeof e);
        // An empty name ends the array. Reading on would take the string data behind it for
        // further entries.
        if (e.Name.Length == 0 || e.Name.Buffer == nullptr) break;
        // An entry whose strings fall outside the page is dropped, and the scan goes on to the
        // next.
        if (!inside(e.Name) || !inside(e.TypeName)) continue;
        out.emplace_back(text(e.Name), text(e.TypeName));
    }
    return out;
}

TEST(WinVolumes, DriveStringsListCAndZAndAgreeWithTheMask) {
    Volumes& v = volumes();
    // Room for all 26 letters: 26 times 4 characters plus the closing NUL is 105.
    auto ds = v.logical_drive_strings(105);
    ASSERT_TRUE(ds) << ds.error().text();
    ASSERT_LE(ds->returned, 105u);
    std::uint32_t from_strings = 0;
    for (const auto& s : ds->strings) {
        ASSERT_EQ(s.size(), 3u) << s;
        EXPECT_EQ(s.substr(1), ":\\") << s;
        // Bit 0 stands for A, the numbering logical_drives uses too: "C:\" sets 1 << 2, which is
        // 4, and "Z:\" sets bit 25.
        from_strings |= 1u << (s[0] - 'A');
    }
    EXPECT_TRUE(from_strings & (1u << ('C' - 'A')));
    EXPECT_TRUE(from_strings & (1u << ('Z' - 'A')));
    // The answer's length: four characters per "X:\" and its NUL.
    EXPECT_EQ(ds->returned, 4 * ds->strings.size());

    auto mask = v.logical_drives();
    ASSERT_TRUE(mask) << mask.error().text();
    EXPECT_EQ(*mask, from_strings);

    // Too small: the size needed comes back, and no strings.
    auto small = v.logical_drive_strings(3);
    ASSERT_TRUE(small) << small.error().text();
    // A short buffer is not reported as an error. The caller detects it by a returned size larger
    // than the one it passed.
    EXPECT_GT(small->returned, 3u);
    EXPECT_TRUE(small->strings.empty());
    // One character more than the reported size is enough whether or not that size counts the
    // closing NUL.
    auto again = v.logical_drive_strings(small->returned + 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->strings, ds->strings);
}

TEST(WinVolumes, DosDeviceOfCAndTooSmallABuffer) {
    Volumes& v = volumes();
    auto dev = v.query_dos_device("C:", 1024);
    ASSERT_TRUE(dev) << dev.error().text();
    EXPECT_EQ(dev->rfind("\\", 0), 0u) << *dev;
    std::cout << "QueryDosDeviceW(C:) = " << *dev << "\n";

    auto small = v.query_dos_device("C:", 4);
    ASSERT_FALSE(small);
    // 122 is ERROR_INSUFFICIENT_BUFFER, which lets a caller tell a short buffer from an unknown
    // device and retry with a larger one.
    EXPECT_EQ(small.error().win32(), 122u) << small.error().text();
    EXPECT_FALSE(small.error().text().empty());

    auto none = v.query_dos_device("Q:", 1024);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().win32().has_value()) << none.error().text();
}

TEST(WinVolumes, TypeAndVolumeOfC) {
    Volumes& v = volumes();
    // 3 is DRIVE_FIXED. The call reports a missing drive as a type value too, not as an error.
    EXPECT_EQ(v.drive_type("C:\\"), 3u);
    EXPECT_EQ(v.drive_type("Q:\\"), 1u);  // no root directory

    auto info = v.volume_information("C:\\");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->file_system, "NTFS");

    // Any path on the volume leads back to its mount point, returned with a trailing backslash.
    auto root = v.volume_path_name("C:\\windows\\system32");
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_EQ(*root, "C:\\");
}

TEST(WinVolumes, ErrorsCarryTheSystemTextAndCode) {
    Volumes& v = volumes();
    auto info = v.volume_information("Q:\\");
    ASSERT_FALSE(info);
    // Must be an ASSERT: the next line dereferences the optional code.
    ASSERT_TRUE(info.error().win32().has_value());
    EXPECT_NE(*info.error().win32(), 0u);
    // The system's text alone: callers add their own context in front.
    const std::string& t = info.error().text();
    EXPECT_FALSE(t.empty());
    EXPECT_EQ(t.find("GetVolumeInformation"), std::string::npos) << t;
    std::cout << "GetVolumeInformationW(Q:\\) -> " << *info.error().win32() << " \"" << t << "\"\n";

    auto guid = v.volume_name_for_mount_point("Q:\\");
    ASSERT_FALSE(guid);
    EXPECT_TRUE(guid.error().win32().has_value()) << guid.error().text();

    // The device form has no trailing backslash; with one, the path would name the root directory
    // instead of the volume.
    auto bus = v.bus_type("\\\\.\\Q:");
    ASSERT_FALSE(bus);
    EXPECT_TRUE(bus.error().win32().has_value()) << bus.error().text();
}

TEST(WinVolumes, VolumeGuidPathsAreListed) {
    Volumes& v = volumes();
    auto names = v.volume_guid_paths(256);
    ASSERT_TRUE(names) << names.error().text();
    ASSERT_FALSE(names->empty());
    for (const auto& n : *names) {
        EXPECT_EQ(n.rfind("\\\\?\\Volume{", 0), 0u) << n;
        EXPECT_EQ(n.back(), '\\') << n;
        std::cout << "FindFirstVolumeW/FindNextVolumeW: " << n << "\n";
    }
    // The argument caps how many names come back, so 1 yields a single name even where there are
    // more volumes.
    auto one = v.volume_guid_paths(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);

    auto c = v.volume_name_for_mount_point("C:\\");
    // Either outcome is accepted: a name must have the volume GUID form, and a failure must carry
    // a Win32 code.
    if (c) {
        std::cout << "GetVolumeNameForVolumeMountPointW(C:\\) = " << *c << "\n";
        EXPECT_EQ(c->rfind("\\\\?\\Volume{", 0), 0u) << *c;
        // Drops the 4 characters of "\\?\" in front and the backslash at the end, since
        // QueryDosDeviceW wants the bare device name. A 49-character path gives substr(4, 44).
        std::string dos = c->substr(4, c->size() - 5);  // "Volume{...}"
        auto dev = v.query_dos_device(dos, 1024);
        if (dev) std::cout << "QueryDosDeviceW(" << dos << ") = " << *dev << "\n";
    } else {
        std::cout << "GetVolumeNameForVolumeMountPointW(C:\\) -> " << c.error().win32().value_or(0) << " "
                  << c.error().text() << "\n";
        EXPECT_TRUE(c.error().win32().has_value());
    }
}

TEST(WinVolumes, DeviceQueriesAnswerOrFailWithCodes) {
    Volumes& v = volumes();
    auto bus = v.bus_type("\\\\.\\C:");
    if (bus) {
        std::cout << "bus type of \\\\.\\C: = " << *bus << "\n";
    } else {
        std::cout << "bus type of \\\\.\\C: -> " << bus.error().text() << "\n";
    }
    // Wine's GetStorageDependencyInformation is a stub.
    auto dep = v.storage_dependency("\\\\.\\C:");
    if (dep) {
        ASSERT_EQ(dep->bytes.size(), 4096u);
        // The structure holds absolute pointers into its own buffer. They can be resolved only if
        // base is the address the system filled, so the bytes must reach the caller without being
        // copied elsewhere.
        EXPECT_EQ(dep->base, reinterpret_cast<std::uintptr_t>(dep->bytes.data()));
        // The structure opens with two 32-bit fields, the version and the number of entries.
        std::uint32_t head[2];
        std::memcpy(head, dep->bytes.data(), sizeof head);
        std::cout << "GetStorageDependencyInformation(\\\\.\\C:): version " << head[0] << ", " << head[1]
                  << " entries\n";
    } else {
        std::cout << "GetStorageDependencyInformation(\\\\.\\C:) -> " << dep.error().win32().value_or(0) << " "
                  << dep.error().text() << "\n";
        EXPECT_TRUE(dep.error().win32().has_value()) << dep.error().text();
        EXPECT_FALSE(dep.error().text().empty());
    }
    for (const auto& n : v.device_driver_base_names(1024)) EXPECT_FALSE(n.empty());
}

TEST(WinVolumes, DeviceObjectDirectoryPages) {
    Volumes& v = volumes();
    std::uint32_t open = v.open_device_directory();
    std::cout << "NtOpenDirectoryObject(\\Device) = 0x" << std::hex << open << std::dec << "\n";
    // An NTSTATUS with the top bit set is a warning or an error; lower values are success or
    // information.
    if (open >= 0x80000000u) {
        // Without the directory every page is refused, and says so.
        auto page = v.query_device_directory(true);
        EXPECT_GE(page.status, 0x80000000u);
        v.close_device_directory();
        return;
    }
    std::vector<std::pair<std::string, std::string>> all;
    std::uint32_t status = 0;
    int pages = 0;
    // Only the first query restarts the listing; later ones continue where the last page stopped.
    // The limit of 64 pages ends the loop even if the system keeps reporting more.
    for (bool restart = true; pages < 64; restart = false) {
        auto page = v.query_device_directory(restart);
        ++pages;
        status = page.status;
        std::cout << "NtQueryDirectoryObject page " << pages << ": 0x" << std::hex << status << std::dec << "\n";
        ASSERT_EQ(page.answer.bytes.size(), 65536u);
        EXPECT_NE(page.answer.base, 0u);  // the address of the buffer the system filled
        EXPECT_EQ(page.answer.pointer_size, sizeof(void*));
        // Other statuses leave before the page is read, as its content then means nothing. Status
        // 0 marks the last page, whose entries are still collected before the loop ends.
        if (status != 0 && status != kStatusMoreEntries) break;
        for (auto& e : names_of_page(page.answer)) all.push_back(std::move(e));
        if (status == 0) break;
    }
    v.close_device_directory();
    // After the close, a page is refused.
    EXPECT_EQ(v.query_device_directory(false).status, 0xC0000008u);
    // The end-of-listing status is let through, because it closes a normal listing.
    if (status >= 0x80000000u && status != kStatusNoMoreEntries) {
        // Wine 8 answers pages of more than one entry with STATUS_NOT_IMPLEMENTED: the
        // failure comes back as a status, on the first page.
        EXPECT_EQ(pages, 1);
        EXPECT_TRUE(all.empty());
        return;
    }
    ASSERT_FALSE(all.empty());
    std::cout << all.size() << " objects in \\Device, the first: " << all.front().first << " ("
              << all.front().second << ")\n";
    for (const auto& [name, type] : all) {
        EXPECT_FALSE(type.empty()) << name;
    }
}

TEST(WinVolumes, NoFollowDirectoryOpen) {
    Volumes& v = volumes();
    EXPECT_TRUE(v.open_directory_no_follow("C:\\"));
    auto win = v.open_directory_no_follow("C:\\windows\\system32");
    EXPECT_TRUE(win) << win.error().text();

    auto file = v.open_directory_no_follow("C:\\windows\\system32\\kernel32.dll");
    ASSERT_FALSE(file);
    // 267 is ERROR_DIRECTORY: the path exists but names a file.
    EXPECT_EQ(file.error().win32(), 267u) << file.error().text();

    // The parent folder is missing as well, which Windows reports as path not found rather than
    // file not found. is_not_exist has to cover that code too.
    auto missing = v.open_directory_no_follow("C:\\windows\\no such folder\\below");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_exist()) << missing.error().text();
    EXPECT_TRUE(missing.error().win32().has_value());
}

TEST(WinVolumes, ErrorPopupsOffKeepsTheOtherBits) {
    // SetErrorMode returns the previous mode, so the current one is read by setting 0 and putting
    // the result straight back.
    UINT before = SetErrorMode(0);
    SetErrorMode(before);
    volumes().error_popups_off();
    // The second call shows that repeating it loses no bits.
    volumes().error_popups_off();
    UINT after = SetErrorMode(0);
    SetErrorMode(after);
    // 0x8001 joins SEM_FAILCRITICALERRORS (0x0001) and SEM_NOOPENFILEERRORBOX (0x8000).
    EXPECT_EQ(after & 0x8001u, 0x8001u);
    EXPECT_EQ(after & before, before);
}

// The fake's buffers must read like the system's through the system's structures.
TEST(FakeVolumesLayout, ObjectDirectoryPageReadsThroughTheNativeStructure) {
    // "Ñame" is 5 bytes in UTF-8 but 4 UTF-16 units, so its Length must be 8; a length taken from
    // the UTF-8 text would show up here.
    std::vector<std::pair<std::string, std::string>> entries = {
        {"HarddiskVolume1", "Device"}, {"Volume{0b9a3c1e-1111-2222-3333-444455556666}", "Device"}, {"Ñame", "Type"}};
    // A base equal to the buffer's own address turns the stored offsets into pointers.
    auto page = fake::FakeVolumes::object_directory_page(entries, 0, sizeof(void*));
    auto real = fake::FakeVolumes::object_directory_page(
        entries, reinterpret_cast<std::uintptr_t>(page.bytes.data()), sizeof(void*));
    // The pointers in real were computed for page's buffer, so its bytes have to be moved there
    // before they can be followed. The first build served only to obtain that address.
    std::memcpy(page.bytes.data(), real.bytes.data(), page.bytes.size());
    page.base = real.base;
    EXPECT_EQ(names_of_page(page), entries);
}

TEST(FakeVolumesLayout, StorageDependencyAnswerReadsThroughTheNativeStructure) {
    fake::FakeVolumes::Dependency d;
    d.flags = 0x8 | 0x2;
    d.provider_flags = 7;
    d.device_id = 3;
    d.ancestor_level = 1;
    d.dependency_device = "\\\\.\\PhysicalDrive2";
    d.host_volume = "\\\\?\\UNC\\server\\share\\";
    d.dependent_volume = "\\\\?\\Volume{0b9a3c1e-1111-2222-3333-444455556666}\\";
    d.relative_path = "disks\\v.vhdx";
    // Built with base 0 just to learn the size, so that buf can be allocated and its address known
    // before the real build. Two entries are used so that the distance between them is tested as
    // well.
    auto probe = fake::FakeVolumes::storage_dependency_answer({d, d}, 0, sizeof(void*));
    std::vector<std::uint8_t> buf(probe.bytes.size());
    auto a = fake::FakeVolumes::storage_dependency_answer({d, d}, reinterpret_cast<std::uintptr_t>(buf.data()),
                                                          sizeof(void*));
    ASSERT_EQ(a.bytes.size(), 4096u);
    // The pointers inside a refer to buf, so they resolve only once the bytes are there.
    std::memcpy(buf.data(), a.bytes.data(), buf.size());
    const auto* info = reinterpret_cast<const STORAGE_DEPENDENCY_INFO*>(buf.data());
    ASSERT_EQ(info->Version, STORAGE_DEPENDENCY_INFO_VERSION_2);
    ASSERT_EQ(info->NumberEntries, 2u);
    for (int i = 0; i < 2; ++i) {
        // The second entry is found by the native structure's size, so wrong padding in the fake
        // would garble every field of it.
        const auto& e = info->Version2Entries[i];
        EXPECT_EQ(static_cast<std::uint32_t>(e.DependencyTypeFlags), d.flags);
        EXPECT_EQ(e.ProviderSpecificFlags, d.provider_flags);
        EXPECT_EQ(e.VirtualStorageType.DeviceId, d.device_id);
        EXPECT_TRUE(IsEqualGUID(e.VirtualStorageType.VendorId, VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT));
        EXPECT_EQ(e.AncestorLevel, d.ancestor_level);
        // from_wide reads up to the NUL, so these four checks cover the terminators as well as the
        // pointers.
        EXPECT_EQ(from_wide(e.DependencyDeviceName), d.dependency_device);
        EXPECT_EQ(from_wide(e.HostVolumeName), d.host_volume);
        EXPECT_EQ(from_wide(e.DependentVolumeName), d.dependent_volume);
        EXPECT_EQ(from_wide(e.DependentVolumeRelativePath), d.relative_path);
    }
    // The bytes the portable parser reads with native pointers.
    std::size_t host_at = offsetof(STORAGE_DEPENDENCY_INFO, Version2Entries) +
                          offsetof(STORAGE_DEPENDENCY_INFO_TYPE_2, HostVolumeName);
    // The header takes 8 bytes and the entry's fields before its first pointer take 32.
    // DependencyDeviceName comes next, so HostVolumeName is at 8 + 32 + 8 = 48 with 64-bit
    // pointers and at 8 + 32 + 4 = 44 with 32-bit ones.
    EXPECT_EQ(host_at, sizeof(void*) == 8 ? 48u : 44u);
}

}  // namespace
}  // namespace qn::sys
