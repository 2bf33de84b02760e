/*
 * Tests that a drive query which does not return cannot hold up the inventory, and that the binary
 * answers about volumes are parsed within their bounds. Each volume is asked in a task of its own;
 * the inventory waits a limited time, records which step hung, and shares a running ask with later
 * callers. A fake replaces the system calls, and it can block a query, count calls and build
 * answers in 32-bit and 64-bit layouts. A hung query has to be released and its ask waited for
 * before a new round can ask again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/utf.h"
#include "drives_fixture.h"

namespace qn::testing {
namespace {

using FV = sys::fake::FakeVolumes;

// ---- hung queries through the inventory --------------------------------------------------------------

class HungVolume : public DrivesFixture {};

TEST_F(HungVolume, VolumeInformationNeverAnswers) {
    disk("K", "\\Device\\HarddiskVolume8", 3, "NTFS", "", "", 11);
    // The hang has to be set before the inventory runs, since the query is made during that call.
    vols.hang(FV::Query::volume_information, "K:\\");
    // The fake blocks until released: were the inventory to wait for it, this would not return.
    auto [listed, read] = drives::windowsDrives(vols);
    // A hung volume still appears in the list; the missing details are explained in its record
    // instead.
    EXPECT_EQ(read, (std::vector<std::string>{"C", "K"}));
    const std::string error = "GetVolumeInformationW did not answer within 200ms: not waited for (issue #205)";
    auto k = record("K");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->volume_error, error);
    EXPECT_EQ(k->bus_type, "sata");  // learned before the hung step
    EXPECT_TRUE(logged("drive K: " + error));

    // A second inventory while the call still hangs shares the ask: no second query.
    drives::resetDrives();
    drives::windowsDrives(vols);
    EXPECT_EQ(vols.count("volume_information K:\\"), 1u);
    // One blocked call after two inventories shows that repeated runs do not pile up stuck threads
    // on the same volume.
    EXPECT_EQ(vols.blocked(FV::Query::volume_information, "K:\\"), 1u);
    ASSERT_TRUE(record("K"));
    EXPECT_EQ(record("K")->volume_error, error);

    // Once it ends, a new round asks again and gets the answer.
    vols.release_all();
    // Releasing the fake merely lets the calls return. An ask that has not ended yet would be kept
    // by the next round, and the query count below would stay at 1.
    for (auto& a : drives::startupVolumes().asks()) ASSERT_TRUE(a->wait_ended(10s));
    drives::resetDrives();
    drives::windowsDrives(vols);
    EXPECT_EQ(vols.count("volume_information K:\\"), 2u);
    EXPECT_EQ(record("K")->volume_error, "");
    EXPECT_EQ(record("K")->file_system, "NTFS");
}

// The steps for a volume run one after another, so a hung bus type query also keeps
// GetVolumeInformationW from being asked. The error has to name both, and both fields stay empty.
TEST_F(HungVolume, BusTypeNeverAnswers) {
    disk("K", "\\Device\\HarddiskVolume8", 3, "NTFS", "", "", 11);
    vols.hang(FV::Query::bus_type, "\\\\.\\K:");
    drives::windowsDrives(vols);
    auto k = record("K");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->volume_error,
              "the bus type of its disk (IOCTL_STORAGE_QUERY_PROPERTY) did not answer within 200ms: not waited for, "
              "GetVolumeInformationW not asked (issue #205)");
    EXPECT_EQ(k->bus_type, "");
    EXPECT_EQ(k->file_system, "");
}

// The backing file is asked after the bus type and before the volume information. A hang in this
// middle step therefore leaves the bus type known, and the error again names the step that was not
// reached.
TEST_F(HungVolume, BackingFileNeverAnswers) {
    vhd("V", 0x2, kGuidC, "v.vhdx");
    vols.hang(FV::Query::storage_dependency, "\\\\.\\V:");
    drives::windowsDrives(vols);
    auto v = record("V");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->volume_error,
              "the backing file of its virtual disk (GetStorageDependencyInformation) did not answer within 200ms: not "
              "waited for, GetVolumeInformationW not asked (issue #205)");
    EXPECT_EQ(v->bus_type, "file_backed_virtual");
    EXPECT_TRUE(v->contents_read);
}

// One volume is reachable by its drive letter and by its GUID path. Which of the two names is used
// for the query does not matter, so the counts for both are added and the sum has to be 1.
TEST_F(HungVolume, DriveAndMountManagerVolumeShareOneAsk) {
    vols.guid_paths = {kGuidC};
    vols.volume_infos[kGuidC] = sys::Volumes::VolumeInformation{"NTFS", ""};
    drives::windowsDrives(vols);
    // The mount-manager volume is asked first; the drive joins its ask.
    EXPECT_EQ(vols.count("volume_information C:\\") + vols.count(std::string("volume_information ") + kGuidC), 1u);
    EXPECT_EQ(vols.count("bus_type \\\\.\\C:") +
                  vols.count("bus_type \\\\?\\Volume{c0000000-0000-0000-0000-000000000001}"),
              1u);
    // The GUID volume belongs to drive C, so it must not be reported a second time as a volume
    // without a letter.
    auto report = drives::DrivesReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->find("volumes_without_drive_letter"), std::string::npos);
}

// ---- the asker itself ------------------------------------------------------------------------------

// Queries that block until the test lets them go.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> calls{0};
    // The call is counted before it blocks, so a test can see a query that is still hanging. The
    // counter is atomic because it is read without the mutex.
    void wait() {
        ++calls;
        std::unique_lock lk(mu);
        // The predicate covers a release that came before the wait as well as spurious wakeups.
        cv.wait(lk, [&] { return open; });
    }
    void release() {
        std::lock_guard lk(mu);
        // The flag is set under the mutex; otherwise a waiter could test it, miss the notification
        // and then sleep for good. It is not reset, so later calls pass straight through.
        open = true;
        cv.notify_all();
    }
};

class Asker : public DrivesFixture {};

TEST_F(Asker, NewRoundDropsEndedAsksAndKeepsRunningOnes) {
    auto asker = drives::newVolumeAsker(200ms);
    // The query holds its own reference to the gate, because its task may still be blocked in it
    // when an assertion ends the test early.
    auto gate = std::make_shared<Gate>();
    std::atomic<int> quick{0};
    // The three queries run in the order bus type, backing file, volume information. The middle
    // one is left empty here, and the ask still completes without it.
    drives::VolumeQueries hung{[gate]() -> std::optional<std::uint32_t> {
                                   gate->wait();
                                   return 3;
                               },
                               {},
                               [] { return drives::VolumeAnswer{"NTFS", "", ""}; }};
    drives::VolumeQueries fast{[&quick]() -> std::optional<std::uint32_t> {
                                   ++quick;
                                   return 11;
                               },
                               {},
                               [] { return drives::VolumeAnswer{"NTFS", "x", ""}; }};
    auto a1 = asker->start("a", hung);
    auto b1 = asker->start("b", fast);
    ASSERT_TRUE(b1->wait_ended(10s));
    EXPECT_EQ(asker->start("a", fast), a1);  // same key: the same ask, no second task
    // By now "b" has ended and "a" is blocked in the gate, so the same call treats the two keys
    // differently.
    asker->newRound();
    EXPECT_EQ(asker->start("a", fast), a1);   // still running: kept
    auto b2 = asker->start("b", fast);        // ended: asked again
    EXPECT_NE(b2, b1);
    ASSERT_TRUE(b2->wait_ended(10s));
    // The fast queries ran for the first and second ask of "b". Passing them to start for "a" ran
    // nothing, since the ask already under that key was returned.
    EXPECT_EQ(quick.load(), 2);
    EXPECT_EQ(gate->calls.load(), 1);

    drives::VolumeInfo info;
    a1->fill(info, "volume test");
    EXPECT_EQ(info.Error,
              "the bus type of its disk (IOCTL_STORAGE_QUERY_PROPERTY) did not answer within 200ms: not waited for, "
              "GetVolumeInformationW not asked (issue #205)");
    EXPECT_TRUE(logged("volume test: the bus type of its disk"));

    gate->release();
    ASSERT_TRUE(a1->wait_ended(10s));
    // A fresh VolumeInfo is used so that an empty error comes from the late answer and not from
    // anything left by the first fill.
    drives::VolumeInfo later;
    a1->fill(later, "volume test");  // the late answer stays in the ask
    EXPECT_EQ(later.Error, "");
    EXPECT_EQ(later.FileSystem, "NTFS");
    EXPECT_TRUE(later.BusAsked);
    EXPECT_EQ(later.BusType, 3u);
}

TEST_F(Asker, VolumeKeys) {
    EXPECT_EQ(drives::volumeKey("\\\\?\\Volume{ABC-1}\\", "drive C"), "volume{abc-1}");
    EXPECT_EQ(drives::volumeKey("\\??\\volume{x}\\dir", "f"), "volume{x}");
    EXPECT_EQ(drives::volumeKey("Volume{x", "drive D"), "drive D");
    EXPECT_EQ(drives::volumeKey("", "drive D"), "drive D");
    EXPECT_EQ(drives::volumeKey("\\\\.\\Volume{x}", "f"), "f");
}

TEST_F(Asker, SwitchedOffSourceTypesLogOnly) {
    drives::collectVSSFile("WindowsVSS");
    EXPECT_TRUE(logged("VSS_FILE (WindowsVSS) is disabled in this build ("));
    EXPECT_TRUE(drives::collectMemScan("MemScan").has_value());
    EXPECT_TRUE(logged("PROCESS_MEMSCAN (MemScan) is not available in this build"));
    // Given a scanner, the function runs it and passes its failure on. Without one, as above, it
    // logs and succeeds.
    auto r = drives::collectMemScan("MemScan", [] { return Status(fail("scanner failed")); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "scanner failed");
}

// Two of the five names, ntfs.sys and disk.sys, are filtered out. The first answer is then kept
// for the process: clearing the fake's list changes nothing until resetLoadedFSDrivers drops it.
TEST_F(Asker, LoadedDriversOncePerProcess) {
    vols.driver_names = {"ntfs.sys", "WinFsp-x64.sys", "dokan1.sys", "googledrivefs3512.sys", "disk.sys"};
    EXPECT_EQ(drives::loadedFSDrivers(vols),
              (std::vector<std::string>{"WinFsp-x64.sys", "dokan1.sys", "googledrivefs3512.sys"}));
    vols.driver_names.clear();
    EXPECT_EQ(drives::loadedFSDrivers(vols).size(), 3u);
    EXPECT_EQ(vols.count("device_driver_base_names 1024"), 1u);
    drives::resetLoadedFSDrivers();
    EXPECT_TRUE(drives::loadedFSDrivers(vols).empty());
}

// ---- storage dependency answers -----------------------------------------------------------------------

std::vector<std::uint8_t> dependency(std::uint32_t version, std::uint32_t entries, std::size_t size) {
    // Builds a zeroed answer with little-endian fields: version at 0, entry count at 4 and flags
    // at 8. Pointers stay null until a test writes them.
    std::vector<std::uint8_t> b(size, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    if (size >= 12) {
        put32(0, version);
        put32(4, entries);
        put32(8, 0x2);
    }
    return b;
}

// Writes the low width bytes of v, lowest first. A width of 4 drops the upper half, so tests using
// it need a base that fits in 32 bits.
void putPointer(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes UTF-16 with the low byte first and no terminator. The text ends at the zeros already in
// the buffer, or at the buffer's end if it fills the rest.
void putText(std::vector<std::uint8_t>& b, std::size_t at, const std::string& s) {
    auto u = to_utf16(s);
    for (std::size_t i = 0; i < u.size(); ++i) {
        b[at + 2 * i] = static_cast<std::uint8_t>(u[i]);
        b[at + 2 * i + 1] = static_cast<std::uint8_t>(u[i] >> 8);
    }
}

TEST(StorageDependency, RejectsShortWrongVersionAndEmpty) {
    // With 4-byte pointers the fourth slot after offset 40 ends at 40 + 4 * 4 = 56. So 55 bytes
    // are one too few, and 56 are accepted below.
    EXPECT_FALSE(drives::parseStorageDependency(dependency(2, 1, 55), 0x1000, 4).ok);
    EXPECT_FALSE(drives::parseStorageDependency(dependency(1, 1, 4096), 0x1000, 4).ok);
    EXPECT_FALSE(drives::parseStorageDependency(dependency(2, 0, 4096), 0x1000, 4).ok);
    auto d = drives::parseStorageDependency(dependency(2, 1, 56), 0x1000, 4);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.flags, 0x2u);
    EXPECT_EQ(d.backing, "");  // null pointers
}

struct PointerCase {
    const char* name;
    std::size_t width;
    std::uint64_t host_ptr;  // relative to base; ~0 for "below base"
    std::uint64_t rel_ptr;
    std::string expected;
};

class DependencyPointers : public ::testing::TestWithParam<PointerCase> {};

TEST_P(DependencyPointers, FollowedOnlyInsideAtEvenOffsets) {
    const auto& c = GetParam();
    const std::uint64_t base = 0x20000000;
    auto b = dependency(2, 1, 512);
    putText(b, 200, "\\\\?\\Volume{11}\\");
    putText(b, 300, "vhd\\x.vhdx");
    const std::size_t first = 40;
    // Pointers in the answer are absolute, so offsets are added to base. The marker ~0 yields an
    // address 16 bytes before the buffer, which a plain offset could not express.
    auto abs = [&](std::uint64_t rel) { return rel == ~0ull ? base - 16 : base + rel; };
    // Of the pointers starting at 40, the second gives the host volume and the fourth the relative
    // path: offsets 44 and 52 at width 4, 48 and 64 at width 8.
    putPointer(b, first + 1 * c.width, abs(c.host_ptr), c.width);
    putPointer(b, first + 3 * c.width, abs(c.rel_ptr), c.width);
    auto d = drives::parseStorageDependency(b, base, c.width);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.backing, c.expected);
}

// Each pointer is judged by itself, so a bad one loses its own text and leaves the other. Offset
// 512 is the first byte past the 512-byte buffer and is refused, as is the odd 201, since the text
// consists of two-byte units.
INSTANTIATE_TEST_SUITE_P(
    Drives, DependencyPointers,
    ::testing::Values(PointerCase{"both32", 4, 200, 300, "\\\\?\\Volume{11}\\vhd\\x.vhdx"},
                      PointerCase{"both64", 8, 200, 300, "\\\\?\\Volume{11}\\vhd\\x.vhdx"},
                      PointerCase{"outside", 4, 512, 300, "vhd\\x.vhdx"},
                      PointerCase{"far_outside", 8, 200, 1u << 20, "\\\\?\\Volume{11}\\"},
                      PointerCase{"odd", 4, 201, 300, "vhd\\x.vhdx"},
                      PointerCase{"below_base", 8, ~0ull, 300, "vhd\\x.vhdx"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StorageDependency, TextWithoutNulEndsAtTheBuffer) {
    auto b = dependency(2, 1, 64);
    // Four characters take 8 bytes and fill 56 to 63, leaving no room for a terminator. The parser
    // has to stop at the end of the buffer.
    putText(b, 56, "abcd");
    putPointer(b, 44, 0x1000 + 56, 4);
    EXPECT_EQ(drives::parseStorageDependency(b, 0x1000, 4).backing, "abcd");
}

TEST(StorageDependency, AnswerBuiltLikeTheSystems) {
    FV::Dependency d;
    d.flags = 0x8;
    // The two parts are joined without a separator, so the host volume has to bring its own
    // trailing backslash.
    d.host_volume = "\\\\?\\UNC\\srv\\share\\";
    d.relative_path = "disks\\w.vhdx";
    for (std::uint32_t width : {4u, 8u}) {
        auto a = FV::storage_dependency_answer({d}, 0x40000000, width);
        auto p = drives::parseStorageDependency(a.bytes, a.base, width);
        EXPECT_TRUE(p.ok);
        EXPECT_EQ(p.flags, 0x8u);
        EXPECT_EQ(p.backing, "\\\\?\\UNC\\srv\\share\\disks\\w.vhdx");
    }
}

// ---- the object directory \Device -----------------------------------------------------------------------

class DeviceDirectory : public DrivesFixture {
protected:
    static sys::Volumes::ObjectPage page(std::uint32_t status,
                                         std::vector<std::pair<std::string, std::string>> entries) {
        // The page uses the pointer width of the running process, because listDeviceObjects takes
        // no width argument. The status travels with the page, so each test decides whether the
        // listing goes on.
        return {status, FV::object_directory_page(entries, 0x30000000, sizeof(void*))};
    }
};

TEST_F(DeviceDirectory, SixtyFourPagesEndingWithSuccess) {
    // 63 pages with status 0x105 ask for more, and the page after them ends with 0. That makes
    // exactly 64 pages: one restart call and 63 next calls.
    for (int i = 1; i < 64; ++i) vols.device_directory_pages.push_back(page(0x105, {{"Obj" + std::to_string(i), "Device"}}));
    vols.device_directory_pages.push_back(page(0, {{"Volume{0d0d}", "Device"}}));
    auto listing = drives::listDeviceObjects(vols);
    EXPECT_EQ(listing.error, "");
    EXPECT_EQ(listing.names.size(), 64u);
    EXPECT_EQ(vols.count("query_device_directory restart"), 1u);
    EXPECT_EQ(vols.count("query_device_directory next"), 63u);
    EXPECT_EQ(vols.count("close_device_directory"), 1u);
    auto devices = drives::deviceObjects(vols);
    EXPECT_EQ(devices.devices, std::vector<std::string>{"\\Device\\Volume{0d0d}"});
}

TEST_F(DeviceDirectory, SixtyFourPagesAndMore) {
    // One page more than above: page 64 still announces another, so the listing stops there, keeps
    // its 64 names and reports itself as partial.
    for (int i = 1; i <= 65; ++i) vols.device_directory_pages.push_back(page(0x105, {{"Obj" + std::to_string(i), "Device"}}));
    auto listing = drives::listDeviceObjects(vols);
    EXPECT_EQ(listing.error, "\\Device has more than 64 pages of objects: listed in part");
    EXPECT_EQ(listing.names.size(), 64u);
}

TEST_F(DeviceDirectory, StatusesEndingTheListing) {
    vols.device_directory_pages = {page(0x105, {{"A", "Device"}, {"volume{x}", "Device"}})};
    auto done = drives::listDeviceObjects(vols);  // then STATUS_NO_MORE_ENTRIES
    EXPECT_EQ(done.error, "");
    EXPECT_EQ(done.names, (std::vector<std::string>{"A", "volume{x}"}));

    // The names on a page that came with a failing status are not used: B is dropped, while A from
    // the page before is kept beside the error.
    vols.device_directory_pages = {page(0x105, {{"A", "Device"}}), page(0xC0000022, {{"B", "Device"}})};
    auto failed = drives::listDeviceObjects(vols);
    EXPECT_EQ(failed.error, "NtQueryDirectoryObject(\\Device): NTSTATUS 0xc0000022");
    EXPECT_EQ(failed.names, std::vector<std::string>{"A"});

    // A failed open is reported under its own call name, so it can be told from a failed query.
    vols.device_directory_open_status = 0xC0000022;
    auto closed = drives::deviceObjects(vols);
    EXPECT_EQ(closed.error, "NtOpenDirectoryObject(\\Device): NTSTATUS 0xc0000022");
    EXPECT_TRUE(closed.devices.empty());
}

TEST(ObjectNames, BothLayoutsAndBounds) {
    // The parser is told the width, so both layouts can be tested in a single process.
    for (std::uint32_t width : {4u, 8u}) {
        auto a = FV::object_directory_page({{"HarddiskVolume1", "Device"}, {"Volume{ab}", "Device"}}, 0x50000000, width);
        EXPECT_EQ(drives::objectNames(a.bytes, a.base, width),
                  (std::vector<std::string>{"HarddiskVolume1", "Volume{ab}"}));
        // A name whose buffer lies outside the answer is skipped; the next still read.
        auto moved = a;
        // This is the address just past the last byte, the nearest one that has to be refused.
        std::uint64_t outside = a.base + a.bytes.size();
        // An entry begins with its name's UNICODE_STRING: two 16-bit lengths, padded to pointer
        // size, then the buffer pointer. The first entry's pointer therefore lies at offset width
        // in both layouts.
        putPointer(moved.bytes, width, outside, width);
        EXPECT_EQ(drives::objectNames(moved.bytes, moved.base, width), std::vector<std::string>{"Volume{ab}"});
        // An entry without a buffer ends the page.
        auto ended = a;
        // A null pointer acts as the end marker, so Volume{ab} behind it is not read either,
        // unlike after the out-of-range pointer above.
        putPointer(ended.bytes, width, 0, width);
        EXPECT_TRUE(drives::objectNames(ended.bytes, ended.base, width).empty());
    }
}

}  // namespace
}  // namespace qn::testing
