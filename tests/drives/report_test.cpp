/*
 * Checks what the drives module tells the rest of the program about the machine's drives: the JSON
 * report, the QN_ environment strings, the log lines and the reasons for places that are listed
 * but not read. An inventory test shapes the fixture's fake volumes, runs windowsDrives over them
 * and then asks functions that take no volumes, so the answers come from state the module keeps.
 * That state makes order matter: the queries are empty before windowsDrives and again after
 * resetDrives. The device name helpers at the end need no inventory.
 */
#include <gtest/gtest.h>

#include "drives_fixture.h"

namespace qn::testing {
namespace {

class Report : public DrivesFixture {};

constexpr const char* kGuidF = "\\\\?\\Volume{f0000000-0000-0000-0000-0000000000f1}\\";
// This GUID sorts before kGuidF, yet WholeReport expects it after: volumes are reported in the
// order of guid_paths, not by name.
constexpr const char* kGuidU = "\\\\?\\Volume{0b000000-0000-0000-0000-0000000000b1}\\";

// The environment strings keep their name and equals sign when there is nothing to say. The flag
// returned beside the letters tells "no inventory yet" from an inventory that read no drive.
TEST_F(Report, NothingBeforeAnInventory) {
    EXPECT_FALSE(drives::DrivesReport());
    EXPECT_EQ(drives::readDrivesEnv(), "QN_READ_DRIVES=");
    EXPECT_EQ(drives::listOnlyDrivesEnv(), "QN_LIST_ONLY_DRIVES=");
    EXPECT_EQ(drives::listOnlyVolumesEnv(), "QN_LIST_ONLY_VOLUMES=");
    auto [read, made] = drives::readDriveLetters();
    EXPECT_FALSE(made);
    EXPECT_TRUE(read.empty());
}

TEST_F(Report, WholeReport) {
    // The file system given for Z must not surface: the expected entry for a network drive has
    // neither file_system nor device.
    disk("Z", "\\Device\\Mup\\;Z:0\\srv\\share", 4, "NTFS");
    // A program-served volume mounted on a folder only, and a plain unlettered volume.
    vols.guid_paths = {kGuidC, kGuidF, kGuidU};
    vols.volume_infos[kGuidC] = sys::Volumes::VolumeInformation{"NTFS", ""};
    vols.dos_devices["Volume{f0000000-0000-0000-0000-0000000000f1}"] =
        std::string("\\Device\\Volume{f0000000-0000-0000-0000-0000000000f1}");
    vols.volume_infos[kGuidF] = sys::Volumes::VolumeInformation{"FUSE-sshfs", "remote"};
    vols.volume_infos[kGuidU] = sys::Volumes::VolumeInformation{"NTFS", "Recovery"};
    // The page lists a disk volume beside the served one; only the second may reach
    // user_mode_volumes.
    vols.device_directory_pages = {sys::Volumes::ObjectPage{
        0, sys::fake::FakeVolumes::object_directory_page(
               {{"HarddiskVolume1", "Device"}, {"Volume{f0000000-0000-0000-0000-0000000000f1}", "Device"}}, 0x30000000,
               sizeof(void*))}};
    auto [listed, read] = drives::windowsDrives(vols);
    EXPECT_EQ(listed, std::vector<std::string>{"C"});
    EXPECT_EQ(read, std::vector<std::string>{"C"});
    auto report = drives::DrivesReport();
    ASSERT_TRUE(report);
    // Compared as one string, so key order, indentation and left-out keys count too. The served
    // volume gets no drive key because no letter leads to it, and C's volume is absent from the
    // last list because it has a letter.
    const std::string expected = R"json({
  "drive_list": {
    "source": "GetLogicalDriveStringsW"
  },
  "drives": [
    {
      "drive": "C",
      "type": "fixed",
      "in_drive_list": true,
      "contents_read": true,
      "device": "\\Device\\HarddiskVolume1",
      "file_system": "NTFS",
      "volume_guid_path": "\\\\?\\Volume{c0000000-0000-0000-0000-000000000001}\\",
      "ntfs_data_drive": false,
      "not_ntfs_data_drive": "the system drive (WindowsNTFSMetadataFiles reads it)"
    },
    {
      "drive": "Z",
      "type": "remote",
      "in_drive_list": false,
      "contents_read": false,
      "reason": "network drive (DRIVE_REMOTE): shares are not read (issue #102)",
      "ntfs_data_drive": false,
      "not_ntfs_data_drive": "not in the drive list (network drive (DRIVE_REMOTE): shares are not read (issue #102))"
    }
  ],
  "user_mode_volumes": [
    {
      "device": "\\Device\\Volume{f0000000-0000-0000-0000-0000000000f1}",
      "note": "served by a program (WinFsp or Dokan) and on no drive of the drive list: mounted on a folder, or on a drive letter of another logon session; its files are listed only (issue #114)"
    }
  ],
  "volumes_without_drive_letter": [
    {
      "volume_guid_path": "\\\\?\\Volume{f0000000-0000-0000-0000-0000000000f1}\\",
      "file_system": "FUSE-sshfs",
      "volume_label": "remote",
      "ntfs_data_drive": false,
      "not_ntfs_data_drive": "no drive letter: %%ntfs_data_drives%% names drive letters only (a volume mounted on a folder, or not mounted, is not read for its NTFS metadata)"
    },
    {
      "volume_guid_path": "\\\\?\\Volume{0b000000-0000-0000-0000-0000000000b1}\\",
      "file_system": "NTFS",
      "volume_label": "Recovery",
      "ntfs_data_drive": false,
      "not_ntfs_data_drive": "no drive letter: %%ntfs_data_drives%% names drive letters only (a volume mounted on a folder, or not mounted, is not read for its NTFS metadata)"
    }
  ]
})json";
    EXPECT_EQ(*report, expected);

    // The program-served volume is list-only for links that lead into it.
    EXPECT_EQ(drives::listOnlyVolumesEnv(), "QN_LIST_ONLY_VOLUMES=Volume{f0000000-0000-0000-0000-0000000000f1}");
    // The lookup ignores case and whatever follows the GUID. The returned name is in lower case,
    // while the reason quotes the caller's spelling.
    auto hit = drives::listOnlyVolumeOf("\\\\?\\Volume{F0000000-0000-0000-0000-0000000000F1}\\docs\\a.txt");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->name, "volume{f0000000-0000-0000-0000-0000000000f1}");
    EXPECT_EQ(hit->reason,
              "on Volume{F0000000-0000-0000-0000-0000000000F1}, cloud or virtual drive: file system \"FUSE-sshfs\" is a "
              "FUSE file system (WinFsp's FUSE layer: rclone mount, sshfs-win, ...); listed, contents not read so as not "
              "to download them (issue #103)");
    // Having no letter is not enough to be list-only: this is a plain NTFS volume.
    EXPECT_FALSE(drives::listOnlyVolumeOf(kGuidU));
    EXPECT_TRUE(logged("volume \\\\?\\Volume{f0000000-0000-0000-0000-0000000000f1}\\: listed only, cloud or virtual drive"));
    EXPECT_TRUE(logged("volume \\Device\\Volume{f0000000-0000-0000-0000-0000000000f1}: served by a program"));
}

// Device names are matched without regard to case: G leads to Volume{d0ca...}, the directory names
// volume{D0CA...}, and the entry still gets drive G while keeping the directory's spelling.
TEST_F(Report, UserModeVolumeOfADriveAndListingError) {
    disk("G", "\\Device\\Volume{d0ca0000-0000-0000-0000-000000000001}", 3, "NTFS");
    // The first page's status 0x105 lets the listing ask again, and the second call fails. The
    // entry already collected must survive, with the error written next to it.
    vols.device_directory_pages = {sys::Volumes::ObjectPage{
        0x105, sys::fake::FakeVolumes::object_directory_page({{"volume{D0CA0000-0000-0000-0000-000000000001}", "Device"}},
                                                              0x30000000, sizeof(void*))},
                                   sys::Volumes::ObjectPage{0xC0000001, {}}};
    drives::windowsDrives(vols);
    auto report = drives::DrivesReport();
    ASSERT_TRUE(report);
    EXPECT_NE(report->find(R"json("user_mode_volumes": [
    {
      "device": "\\Device\\volume{D0CA0000-0000-0000-0000-000000000001}",
      "drive": "G",
      "note": "the volume of drive G:"
    }
  ],
  "user_mode_volumes_error": "NtQueryDirectoryObject(\\Device): NTSTATUS 0xc0000001")json"),
              std::string::npos)
        << *report;
    EXPECT_TRUE(logged("the WinFsp / Dokan volumes could not be listed (NtQueryDirectoryObject(\\Device): NTSTATUS "
                       "0xc0000001): a folder mount of one is found only through a link to it (summary/drives.json)"));
}

TEST_F(Report, EmptyUserModeListIsWritten) {
    drives::windowsDrives(vols);
    auto report = drives::DrivesReport();
    ASSERT_TRUE(report);
    // An empty array says that none were found, which a missing key would leave open.
    EXPECT_NE(report->find("\"user_mode_volumes\": []"), std::string::npos) << *report;
    EXPECT_EQ(report->find("no_drive_read"), std::string::npos);
}

TEST_F(Report, ChildEnvironmentAndViewPathQueries) {
    disk("D", "\\Device\\HarddiskVolume2", 3, "NTFS", "", "", 11);
    // F and H have the same drive type as D (3). What sets them apart is the Volume{...} device
    // and the file system name.
    disk("F", "\\Device\\Volume{f0000000-0000-0000-0000-000000000001}", 3, "FUSE-rclone");
    disk("H", "\\Device\\Volume{f0000000-0000-0000-0000-000000000002}", 3, "dokan");
    disk("Z", "\\Device\\Mup\\;Z:0\\srv\\share", 4, "NTFS");
    auto [listed, read] = drives::windowsDrives(vols);
    EXPECT_EQ(listed, (std::vector<std::string>{"C", "D", "F", "H"}));
    EXPECT_EQ(read, (std::vector<std::string>{"C", "D"}));
    EXPECT_EQ(drives::readDrivesEnv(), "QN_READ_DRIVES=C:;D:");
    // The listed letters are split between the two strings, C and D to read, F and H to list only;
    // Z is in neither.
    EXPECT_EQ(drives::listOnlyDrivesEnv(), "QN_LIST_ONLY_DRIVES=F:;H:");
    EXPECT_EQ(drives::listOnlyVolumesEnv(), "QN_LIST_ONLY_VOLUMES=");
    auto [letters, made] = drives::readDriveLetters();
    EXPECT_TRUE(made);
    EXPECT_EQ(letters, (std::vector<std::string>{"C", "D"}));

    // The first component of a view path is the drive letter, with or without a slash before it.
    auto f = drives::listOnlyDriveOf("/F/docs/a.txt");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "F");
    EXPECT_EQ(f->reason,
              "on F:, cloud or virtual drive: file system \"FUSE-rclone\" is a FUSE file system (WinFsp's FUSE layer: "
              "rclone mount, sshfs-win, ...); listed, contents not read so as not to download them (issue #103)");
    EXPECT_TRUE(drives::listOnlyDriveOf("H"));
    // C is read, Z is not in the drive list, and FF must not be taken for F by its first
    // character.
    EXPECT_FALSE(drives::listOnlyDriveOf("C/Windows"));
    EXPECT_FALSE(drives::listOnlyDriveOf("Z/x"));
    EXPECT_FALSE(drives::listOnlyDriveOf("FF/x"));
    EXPECT_TRUE(logged("drive F: listed only, cloud or virtual drive: file system \"FUSE-rclone\""));

    drives::resetDrives();
    EXPECT_FALSE(drives::DrivesReport());
    EXPECT_FALSE(drives::listOnlyDriveOf("F/x"));
    EXPECT_EQ(drives::NoDriveRead(), "");
}

TEST_F(Report, OwnPaths) {
    drives::SetOwnPaths("E:\\out", "", "C:\\tmp\\kx1");
    EXPECT_EQ(drives::ownOutputDir(), "E:\\out");
    // An empty argument replaces the earlier path, so E:\out does not linger from the first call.
    drives::SetOwnPaths("", "C:\\q.exe", "");
    EXPECT_EQ(drives::ownOutputDir(), "");
}

TEST_F(Report, PathEntriesLoggedOnce) {
    EXPECT_TRUE(drives::markPathEntryLogged("Z:\\bin"));
    EXPECT_FALSE(drives::markPathEntryLogged("Z:\\bin"));
    // The memory of logged entries goes with the rest of the drive state, so the same entry counts
    // as new afterwards.
    drives::resetDrives();
    EXPECT_TRUE(drives::markPathEntryLogged("Z:\\bin"));
}

TEST(DeviceNames, Kinds) {
    EXPECT_TRUE(drives::isDiskDevice("\\Device\\HarddiskVolume3"));
    EXPECT_TRUE(drives::isDiskDevice("\\DEVICE\\CdRom0"));
    EXPECT_TRUE(drives::isDiskDevice("\\Device\\VeraCryptVolumeK"));
    EXPECT_FALSE(drives::isDiskDevice("\\Device\\Volume{x}"));
    EXPECT_TRUE(drives::isNetworkDevice("\\Device\\Mup"));
    EXPECT_TRUE(drives::isNetworkDevice("\\Device\\WinFsp.Mup\\;x"));
    // The name must end after Mup or go on with a backslash, so a longer name that merely starts
    // the same is no network device.
    EXPECT_FALSE(drives::isNetworkDevice("\\Device\\Mupx"));
    EXPECT_TRUE(drives::isUserModeDevice("\\device\\VOLUME{1}"));
    EXPECT_EQ(drives::volumeGUIDName("\\\\?\\Volume{AB}\\x"), "volume{ab}");
    EXPECT_EQ(drives::busName(7), "usb");
    EXPECT_EQ(drives::busName(19), "ufs");
    // 19 is the last bus number with a name of its own here; the next one falls to "other".
    EXPECT_EQ(drives::busName(20), "other");
    EXPECT_EQ(drives::driveTypeName(0), "unknown");
    EXPECT_EQ(drives::driveTypeName(0x10001), "undecided");
}

}  // namespace
}  // namespace qn::testing
