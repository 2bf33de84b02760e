/*
 * Checks what is decided for each drive: its type, whether it is in the drive list, whether its
 * contents are read, and whether it counts as an NTFS data drive, with the text that explains each
 * decision. A table of cases scripts one drive each, runs windowsDrives and compares the whole
 * record. The tests after the table look at log lines, at which queries were made or held back,
 * and at virtualDriveReason called directly. The texts are compared in full, so a change of
 * wording in the drive code has to be made here as well.
 */
#include <gtest/gtest.h>

#include <functional>

#include "drives_fixture.h"

namespace qn::testing {
namespace {

using drives::driveRecord;

constexpr const char* kGuidD = "\\\\?\\Volume{d0000000-0000-0000-0000-000000000002}\\";
constexpr const char* kGuidR = "\\\\?\\Volume{e0000000-0000-0000-0000-000000000005}\\";
// Ends the reason of a list-only drive; cloud() puts it together with the opening words.
constexpr const char* kCloud = "; listed, contents not read so as not to download them (issue #103)";
constexpr const char* kProgram =
    "a volume of a file system served by a program (WinFsp or Dokan, which Google Drive for desktop is built on)";
constexpr const char* kNetworkReason = "network drive (DRIVE_REMOTE): shares are not read (issue #102)";
constexpr const char* kNotLocalReason =
    "not a device known to be local (its DOS device names none of the local kinds, or could not be told; "
    "GetDriveTypeW is not asked, it may ask a server): not read (issue #138)";

// For a drive that is left out, the data drive verdict repeats the reason in brackets, so the two
// texts cannot differ. A list-only drive uses "not read (...)" in the same way.
std::string notInList(const std::string& reason) { return "not in the drive list (" + reason + ")"; }
std::string cloud(const std::string& reason) { return "cloud or virtual drive: " + reason + kCloud; }

// One drive and its expected record. In the table, reason is filled only when the drive is not
// read and note only when it is, while not_ntfs is empty exactly when ntfs is true. A drive that
// is in the list but not read is list-only.
struct VerdictCase {
    const char* name;
    // Takes the base fixture because Verdicts is defined further down and itself needs this
    // struct; the cases cast the reference back to Verdicts.
    std::function<void(DrivesFixture&)> setup;
    const char* drive;
    std::string type;
    bool in_list;
    bool read;
    std::string reason;
    std::string note;
    bool ntfs;
    std::string not_ntfs;
};

// Makes the fixture's protected helpers public, and its volumes through v(), because the setup
// functions of the table are plain lambdas and not members. Their cast from DrivesFixture holds
// only because the test below passes itself, which derives from this class.
class Verdicts : public DrivesFixture, public ::testing::WithParamInterface<VerdictCase> {
public:
    using DrivesFixture::disk;
    using DrivesFixture::vhd;
    sys::fake::FakeVolumes& v() { return vols; }
};

TEST_P(Verdicts, RecordOfTheDrive) {
    const auto& c = GetParam();
    // Runs after SetUp, so C: is already scripted and a case adds to it or replaces it. It has to
    // come before windowsDrives, which queries the fake.
    c.setup(*this);
    drives::windowsDrives(vols);
    auto r = record(c.drive);
    // Stops here when there is no record, since the lines below dereference it.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->type, c.type);
    EXPECT_EQ(r->in_drive_list, c.in_list);
    EXPECT_EQ(r->contents_read, c.read);
    EXPECT_EQ(r->reason, c.reason);
    EXPECT_EQ(r->note, c.note);
    EXPECT_EQ(r->ntfs_data_drive, c.ntfs);
    EXPECT_EQ(r->not_ntfs_data_drive, c.not_ntfs);
}

// These strings are built at start-up and copied into kCases. Within one source file such objects
// are initialised in the order they are defined, so they have to stay above the table.
const std::string kFuseReason =
    "file system \"FUSE-rclone\" is a FUSE file system (WinFsp's FUSE layer: rclone mount, sshfs-win, ...)";
const std::string kDokanUnknown = std::string("its device \\Device\\Volume{d0ca0000-0000-0000-0000-000000000001} is ") +
                                  kProgram + " that the mount manager does not know, file system \"NTFS\"";
const std::string kDokanDriver = std::string("its device \\Device\\Volume{d0ca0000-0000-0000-0000-000000000002} is ") +
                                 kProgram + ", and the driver dokan2.sys is loaded, file system \"NTFS\"";
const std::string kGoogle =
    "label \"Google Drive\" (Google Drive for desktop) on the device \\Device\\Volume{90000000-0000-0000-0000-0000000000aa}, "
    "which is not a disk, file system \"FAT32\"";
const std::string kShareFlags = "virtual disk whose backing file is on a share (\\\\?\\Volume{aaaa0000-0000-0000-0000-000000000001}\\vhd\\v.vhdx): shares are not read (issue #102)";
const std::string kShareUnc = "virtual disk whose backing file is on a share (\\\\?\\UNC\\srv\\share\\disks\\w.vhdx): shares are not read (issue #102)";
const std::string kSystemFuse = "cloud or virtual drive: file system \"FUSE\" is a FUSE file system (WinFsp's FUSE layer: rclone mount, sshfs-win, ...)" + std::string(kCloud);

// The first two cases are the baseline: a fixed NTFS disk is a data drive, and C: is read but is
// not one, because another reader covers the system drive.
const VerdictCase kCases[] = {
    {"local NTFS data disk", [](DrivesFixture& f) { static_cast<Verdicts&>(f).disk("D", "\\Device\\HarddiskVolume2", 3, "NTFS", "Data", kGuidD, 11); },
     "D", "fixed", true, true, "", "", true, ""},
    {"system drive", [](DrivesFixture&) {}, "C", "fixed", true, true, "", "", false,
     "the system drive (WindowsNTFSMetadataFiles reads it)"},
    {"network drive", [](DrivesFixture& f) {
         // The device name alone makes this remote; the reason says DRIVE_REMOTE although
         // GetDriveTypeW is not asked.
         static_cast<Verdicts&>(f).disk("Z", "\\Device\\LanmanRedirector\\;Z:0000000000012345\\server\\share", 4, "NTFS");
     },
     "Z", "remote", false, false, kNetworkReason, "", false, notInList(kNetworkReason)},
    {"redirector connection name", [](DrivesFixture& f) {
         // The redirector's name is not a familiar one, so it is the ";P:" connection part of the
         // device that marks a network drive.
         static_cast<Verdicts&>(f).disk("P", "\\Device\\CustomRedir\\;P:0000\\srv\\x", 4, "NTFS");
     },
     "P", "remote", false, false, kNetworkReason, "", false, notInList(kNetworkReason)},
    {"subst chain ending on a share", [](DrivesFixture& f) {
         // S: leads to T:, T: to Y:, and Y: to a share. T: and Y: exist only as DOS devices and
         // are not listed drives. The scripted type 3, fixed, has no effect, because the end of
         // the chain decides.
         auto& t = static_cast<Verdicts&>(f);
         t.disk("S", "\\??\\T:\\cases", 3, "NTFS");
         t.v().dos_devices["T:"] = std::string("\\??\\Y:\\sub");
         t.v().dos_devices["Y:"] = std::string("\\Device\\Mup\\;Y:000\\srv\\share");
     },
     "S", "remote", false, false, kNetworkReason, "", false, notInList(kNetworkReason)},
    {"subst chain too long", [](DrivesFixture& f) {
         // Five substs, S: to E: to F: to G: to H: to I:, come before the device. That device is
         // the same disk as C:, so it is the length of the chain that makes the drive not local.
         auto& t = static_cast<Verdicts&>(f);
         t.disk("S", "\\??\\E:\\a", 3, "NTFS");
         t.v().dos_devices["E:"] = std::string("\\??\\F:\\b");
         t.v().dos_devices["F:"] = std::string("\\??\\G:\\c");
         t.v().dos_devices["G:"] = std::string("\\??\\H:\\d");
         t.v().dos_devices["H:"] = std::string("\\??\\I:\\e");
         t.v().dos_devices["I:"] = std::string("\\Device\\HarddiskVolume1");
     },
     "S", "not_local", false, false, kNotLocalReason, "", false, notInList(kNotLocalReason)},
    {"subst of a folder on C:", [](DrivesFixture& f) {
         // The drive is read and takes its type from C:, but it is no data drive, being a folder
         // of a volume and not a volume of its own.
         auto& t = static_cast<Verdicts&>(f);
         t.disk("S", "\\??\\C:\\Cases", 2, "FAT");  // its own type and volume are never asked
     },
     "S", "fixed", true, true, "", "", false, "a subst drive (a folder of C:)"},
    {"subst of a junction on C:", [](DrivesFixture& f) {
         auto& t = static_cast<Verdicts&>(f);
         t.disk("S", "\\??\\C:\\Link", 3, "NTFS");
         // The target is on C:, but it cannot be reached without following a link, and a link may
         // lead off the machine. The drive is therefore left out, unlike the plain folder in the
         // case before.
         t.v().no_follow_failures.emplace("\\??\\C:\\Link", Error("a reparse point is on the way"));
     },
     "S", "not_local", false, false, kNotLocalReason, "", false, notInList(kNotLocalReason)},
    {"WinFsp FUSE drive", [](DrivesFixture& f) {
         // Stays in the drive list but its contents are not read: the file system name starts with
         // FUSE and the device is not a disk.
         static_cast<Verdicts&>(f).disk("F", "\\Device\\Volume{f0000000-0000-0000-0000-000000000001}", 3, "FUSE-rclone");
     },
     "F", "fixed", true, false, cloud(kFuseReason), "", false, "not read (" + cloud(kFuseReason) + ")"},
    {"Dokan device the mount manager does not know", [](DrivesFixture& f) {
         // No GUID is passed, so the mount manager does not know the volume. That is enough to
         // make it list-only, even though it calls itself NTFS.
         static_cast<Verdicts&>(f).disk("G", "\\Device\\Volume{d0ca0000-0000-0000-0000-000000000001}", 3, "NTFS");
     },
     "G", "fixed", true, false, cloud(kDokanUnknown), "", false, "not read (" + cloud(kDokanUnknown) + ")"},
    {"Dokan device with its driver loaded", [](DrivesFixture& f) {
         auto& t = static_cast<Verdicts&>(f);
         // Here the mount manager does know the volume, so the loaded driver is what decides. The
         // next case has the same kind of device without such a driver and is read.
         t.disk("G", "\\Device\\Volume{d0ca0000-0000-0000-0000-000000000002}", 3, "NTFS", "",
                "\\\\?\\Volume{d0ca0000-0000-0000-0000-000000000002}\\");
         t.v().driver_names = {"ntfs.sys", "dokan2.sys"};
     },
     "G", "fixed", true, false, cloud(kDokanDriver), "", false, "not read (" + cloud(kDokanDriver) + ")"},
    {"program volume the mount manager knows, no driver", [](DrivesFixture& f) {
         // Same shape as the Dokan cases, but with a known GUID and no matching driver: it is
         // read, stays a data drive, and the note records why.
         static_cast<Verdicts&>(f).disk("M", "\\Device\\Volume{0e000000-0000-0000-0000-000000000001}", 3, "NTFS", "",
                                        "\\\\?\\Volume{0e000000-0000-0000-0000-000000000001}\\");
     },
     "M", "fixed", true, true, "",
     "file system \"NTFS\" on \\Device\\Volume{0e000000-0000-0000-0000-000000000001}, a volume the mount manager knows "
     "(\\\\?\\Volume{0e000000-0000-0000-0000-000000000001}\\) and no WinFsp / Dokan driver is loaded: read as a local disk",
     true, ""},
    {"Google Drive label", [](DrivesFixture& f) {
         // Neither a driver nor a missing GUID speaks against this volume; the label on a device
         // that is not a disk is what makes it list-only.
         static_cast<Verdicts&>(f).disk("H", "\\Device\\Volume{90000000-0000-0000-0000-0000000000aa}", 3, "FAT32",
                                        "Google Drive", "\\\\?\\Volume{90000000-0000-0000-0000-0000000000aa}\\");
     },
     "H", "fixed", true, false, cloud(kGoogle), "", false, "not read (" + cloud(kGoogle) + ")"},
    {"FUSE name on a disk device", [](DrivesFixture& f) {
         // The FUSE rule ignores case, so "fuseblk" matches it, but a disk device overrides the
         // rule. The drive is read, and the overruled reason is kept in the note.
         static_cast<Verdicts&>(f).disk("K", "\\Device\\HarddiskVolume4", 3, "fuseblk");
     },
     "K", "fixed", true, true, "",
     "a rule would make it list-only (file system \"fuseblk\" is a FUSE file system (WinFsp's FUSE layer: rclone mount, "
     "sshfs-win, ...)), but its device \\Device\\HarddiskVolume4 is a disk: read",
     false, "not NTFS (fuseblk)"},
    {"virtual disk on a share by its flags", [](DrivesFixture& f) {
         // The backing path looks local, so flag 0x8 alone must put the file on a share.
         static_cast<Verdicts&>(f).vhd("V", 0x8, "\\\\?\\Volume{aaaa0000-0000-0000-0000-000000000001}\\", "vhd\\v.vhdx");
     },
     "V", "fixed", false, false, kShareFlags, "", false, notInList(kShareFlags)},
    {"virtual disk on a share by its path", [](DrivesFixture& f) {
         // The other way round: the flags do not say share, but the UNC path does. With the same
         // flags and a path on C:, as in the case after this, the disk is read.
         static_cast<Verdicts&>(f).vhd("W", 0x2, "\\\\?\\UNC\\srv\\share\\", "disks\\w.vhdx");
     },
     "W", "fixed", false, false, kShareUnc, "", false, notInList(kShareUnc)},
    {"virtual disk backed locally", [](DrivesFixture& f) {
         static_cast<Verdicts&>(f).vhd("L", 0x2, kGuidC, "vhd\\l.vhdx");
     },
     "L", "fixed", true, true, "", "", true, ""},
    {"USB disk reporting fixed", [](DrivesFixture& f) {
         // Differs from the first case in its bus, 7 instead of 11: it is still read but is not a
         // data drive.
         static_cast<Verdicts&>(f).disk("E", "\\Device\\HarddiskVolume3", 3, "NTFS", "", "", 7);
     },
     "E", "fixed", true, true, "", "", false,
     "on a removable bus (usb): a removable disk that reports itself as fixed, such as the responder's own"},
    {"removable drive", [](DrivesFixture& f) {
         // The type is checked before the file system, so the verdict names "removable" and not
         // exFAT.
         static_cast<Verdicts&>(f).disk("E", "\\Device\\HarddiskVolume3", 2, "exFAT", "", "", 7);
     },
     "E", "removable", true, true, "", "", false, "not a fixed disk (removable)"},
    {"FAT32 fixed disk", [](DrivesFixture& f) {
         static_cast<Verdicts&>(f).disk("D", "\\Device\\HarddiskVolume2", 3, "FAT32", "", kGuidD, 11);
     },
     "D", "fixed", true, true, "", "", false, "not NTFS (FAT32)"},
    {"the responder's own disk", [](DrivesFixture& f) {
         // By its disk alone this would be a data drive like D: in the first case; the output
         // directory on it rules it out. The program is on R: too, but the reason names the output
         // directory.
         static_cast<Verdicts&>(f).disk("R", "\\Device\\HarddiskVolume6", 3, "NTFS", "", kGuidR, 11);
         drives::SetOwnPaths("R:\\cases\\out", "R:\\tools\\quarrion.exe", "");
     },
     "R", "fixed", true, true, "", "", false,
     "holds the collection's output directory (the responder's own disk is not evidence of this host)"},
    {"no DOS device", [](DrivesFixture& f) {
         auto& t = static_cast<Verdicts&>(f);
         // Listed with no DOS device behind it. A drive that cannot be judged is kept and read,
         // with the doubt in its note, whereas a device that is known but not recognised is left
         // out.
         t.v().drive_strings.push_back("Q:\\");
     },
     "Q", "undecided", true, true, "",
     "its DOS device could not be read: kept in the drive list, its type and volume not asked (GetDriveTypeW and the "
     "volume queries may ask a server); each open is judged by the device it resolves to (issue #138)",
     false, "its device is not known"},
    {"no root directory", [](DrivesFixture& f) {
         auto& t = static_cast<Verdicts&>(f);
         t.disk("N", "\\Device\\HarddiskVolume9", 3, "NTFS");
         // disk() has scripted a type; with the entry gone the fake reports that there is no root
         // directory.
         t.v().drive_types.erase("N:\\");
     },
     "N", "no_root_dir", false, false,
     "no root directory (DRIVE_NO_ROOT_DIR): nothing mounted, or a disconnected network drive that reading could "
     "reconnect (issue #102)",
     "", false,
     notInList("no root directory (DRIVE_NO_ROOT_DIR): nothing mounted, or a disconnected network drive that reading "
               "could reconnect (issue #102)")},
    {"device not known to be local", [](DrivesFixture& f) {
         // A device name that matches no local kind is left out even though its type says fixed
         // and its volume NTFS.
         static_cast<Verdicts&>(f).disk("X", "\\Device\\SomeVendorBus0", 3, "NTFS");
     },
     "X", "not_local", false, false, kNotLocalReason, "", false, notInList(kNotLocalReason)},
    {"DOS device naming a directory of a volume", [](DrivesFixture& f) {
         // The name begins like a disk, but the extra "\dir" means it is not the volume itself, so
         // matching the start of the name would not be enough.
         static_cast<Verdicts&>(f).disk("Y", "\\Device\\HarddiskVolume2\\dir", 3, "NTFS");
     },
     "Y", "not_local", false, false, kNotLocalReason, "", false, notInList(kNotLocalReason)},
    {"system drive a rule would make list-only", [](DrivesFixture& f) {
         auto& t = static_cast<Verdicts&>(f);
         // C: is already listed by SetUp; adding it again would make a doubled letter and send the
         // list to the mask.
         t.v().drive_strings.clear();
         // The FUSE rule applies here, but the system drive is read regardless. The data drive
         // verdict still names the system drive, not the file system.
         t.disk("C", "\\Device\\Volume{c0000000-0000-0000-0000-0000000000ff}", 3, "FUSE");
     },
     "C", "fixed", true, true, "",
     "a rule would have made it list-only (" + kSystemFuse + "), but it is the system or Windows drive: read", false,
     "the system drive (WindowsNTFSMetadataFiles reads it)"},
};

// googletest allows only letters, digits and underscores in these names and needs them to be
// distinct, so case names must still differ after the replacement: "subst of a folder on C:"
// becomes subst_of_a_folder_on_C_.
INSTANTIATE_TEST_SUITE_P(Drives, Verdicts, ::testing::ValuesIn(kCases), [](const auto& p) {
    std::string n;
    // isalnum is undefined for negative values, which a plain char can have, hence the cast.
    for (char ch : std::string(p.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
});

// ---- log lines and details of particular verdicts -------------------------------------------------

class Inventory : public DrivesFixture {};

TEST_F(Inventory, SystemDriveReadDespiteRuleLogsWarning) {
    // Without this, C: would be listed twice and the list would come from the mask.
    vols.drive_strings.clear();
    disk("C", "\\Device\\Volume{c0000000-0000-0000-0000-0000000000ff}", 3, "FUSE");
    auto [listed, read] = drives::windowsDrives(vols);
    EXPECT_EQ(read, std::vector<std::string>{"C"});
    EXPECT_TRUE(logged("WARNING drive C: a rule would have made it list-only (cloud or virtual drive: file system "
                       "\"FUSE\" is a FUSE file system"));
    EXPECT_TRUE(logged("but it is the system or Windows drive: read (summary/drives.json)"));
    // Empty because C: is read; the function gives a reason only when no drive is.
    EXPECT_EQ(drives::NoDriveRead(), "");
}

TEST_F(Inventory, WindowsDriveOtherThanSystemDriveIsProtectedToo) {
    // Windows is on D: while the system drive is C:, so D: can be protected only through
    // SystemRoot. Without that its FUSE file system would make it list-only.
    host.env = {"SystemDrive=C:", "SystemRoot=D:\\Windows"};
    disk("D", "\\Device\\Volume{d0000000-0000-0000-0000-0000000000ff}", 3, "FUSE");
    drives::windowsDrives(vols);
    auto d = record("D");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->contents_read);
    EXPECT_TRUE(logged("WARNING drive D: "));
}

TEST(VirtualDriveReason, DriverPrefixesCheckedInOrder) {
    drives::VolumeInfo info;
    info.Device = "\\Device\\Volume{1}";
    info.FileSystem = "NTFS";
    info.Asked = true;
    // A known volume, so that only the loaded drivers can make it list-only, as the last check
    // with no drivers shows.
    info.GUIDPath = "\\\\?\\Volume{1}\\";
    // WinFsp is last in this list but is the one reported: the order of the known prefixes
    // decides, not the order of loading. The second list shows Dokan coming before Google Drive in
    // the same way.
    info.Drivers = {"dokan2.sys", "googledrivefs3512.sys", "WinFsp-x64.sys"};
    EXPECT_NE(drives::virtualDriveReason(info).reason.find("the driver WinFsp-x64.sys is loaded"), std::string::npos);
    info.Drivers = {"googledrivefs3512.sys", "dokan2.sys"};
    EXPECT_NE(drives::virtualDriveReason(info).reason.find("the driver dokan2.sys is loaded"), std::string::npos);
    info.Drivers = {};
    EXPECT_EQ(drives::virtualDriveReason(info).reason, "");
}

TEST(VirtualDriveReason, NonDiskFileSystemOnAnotherDevice) {
    drives::VolumeInfo info;
    info.Device = "\\Device\\CbFs5";
    // Three things together make this list-only: a file system name that is not a disk's, a device
    // that is not a disk, and no GUID path. The two checks that follow each change one of them and
    // get a note instead.
    info.FileSystem = "CBFS";
    info.Asked = true;
    EXPECT_EQ(drives::virtualDriveReason(info).reason,
              "cloud or virtual drive: file system \"CBFS\" is not a disk file system, its device \\Device\\CbFs5 is "
              "not a disk and the mount manager does not know the volume (a program serves it); listed, contents not "
              "read so as not to download them (issue #103)");
    // A disk file system name is taken at its word even with no GUID path, so the drive is read
    // and the note states the doubt.
    info.FileSystem = "FAT32";
    EXPECT_EQ(drives::virtualDriveReason(info).note,
              "file system \"FAT32\" on the device \\Device\\CbFs5, which is not a disk device: read as a local disk (a "
              "disk file system name; a program-served drive such as CBFS, which answers FAT32 by default, cannot be "
              "told from a disk this way)");
    info.FileSystem = "CBFS";
    // The name is unknown again, but now the mount manager knows the volume, which is enough for
    // it to be read.
    info.GUIDPath = "\\\\?\\Volume{2}\\";
    EXPECT_EQ(drives::virtualDriveReason(info).note,
              "file system \"CBFS\" is not one Windows mounts itself, read as a local disk (device \\Device\\CbFs5, "
              "mount manager volume \\\\?\\Volume{2}\\)");
}

TEST_F(Inventory, SubstOfJunctionLogsNotReached) {
    disk("S", "\\??\\C:\\Link", 3, "NTFS");
    // The message given here has to reach the log, so that a reader can see why the subst was
    // refused.
    vols.no_follow_failures.emplace("\\??\\C:\\Link", Error("a reparse point is on the way"));
    drives::windowsDrives(vols);
    EXPECT_TRUE(logged("drive S: the subst \\??\\C:\\Link is not reached following no link (a reparse point is on the "
                       "way): left out without asking GetDriveTypeW (issue #138)"));
    EXPECT_TRUE(logged("drive S: not read, " + std::string(kNotLocalReason) +
                       ": left out of the drive list and of the paths of every definition (summary/drives.json)"));
}

TEST_F(Inventory, SubstOfFolderAsksTheTargetDrive) {
    disk("S", "\\??\\C:\\Cases", 2, "FAT");
    drives::windowsDrives(vols);
    EXPECT_EQ(vols.count("drive_type S:\\"), 0u);
    // Once for C: itself and once for S:, whose question goes to the drive its folder is on.
    EXPECT_EQ(vols.count("drive_type C:\\"), 2u);
    auto s = record("S");
    ASSERT_TRUE(s);
    // The record keeps the subst as its device, while the file system and GUID path are those of
    // C:.
    EXPECT_EQ(s->device, "\\??\\C:\\Cases");
    EXPECT_EQ(s->file_system, "NTFS");
    EXPECT_EQ(s->volume_guid_path, kGuidC);
}

TEST_F(Inventory, NetworkDriveIsNeverAskedItsTypeOrVolume) {
    disk("Z", "\\Device\\LanmanRedirector\\;Z:0000000000012345\\server\\share", 4, "NTFS");
    auto [listed, read] = drives::windowsDrives(vols);
    EXPECT_EQ(listed, std::vector<std::string>{"C"});
    // Any of these three queries could contact the server, so the drive must be judged by its DOS
    // device alone.
    EXPECT_EQ(vols.count("drive_type Z:\\"), 0u);
    EXPECT_EQ(vols.count("volume_information Z:\\"), 0u);
    EXPECT_EQ(vols.count("bus_type \\\\.\\Z:"), 0u);
    EXPECT_TRUE(logged("drive Z: not read, network drive (DRIVE_REMOTE)"));
}

TEST_F(Inventory, VirtualDiskOnShareIsNotAskedItsVolume) {
    vhd("V", 0x8, "\\\\?\\UNC\\srv\\share\\", "v.vhdx");
    drives::windowsDrives(vols);
    // The bus and the backing file are found first; asking for the volume after that would read
    // the share.
    EXPECT_EQ(vols.count("volume_information V:\\"), 0u);
    auto v = record("V");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->bus_type, "file_backed_virtual");
    EXPECT_EQ(v->virtual_disk_flags, "0x8");
    // The host volume and the relative path joined; the volume already ends in a backslash.
    EXPECT_EQ(v->virtual_disk_backing, "\\\\?\\UNC\\srv\\share\\v.vhdx");
    EXPECT_EQ(v->volume_error,
              "GetVolumeInformationW not asked: a virtual disk whose backing file is on a share "
              "(\\\\?\\UNC\\srv\\share\\v.vhdx), asking it reads the share (issue #205)");
}

TEST_F(Inventory, VolumeInformationFailureIsTheVolumeError) {
    disk("D", "\\Device\\HarddiskVolume2", 3, "NTFS", "", kGuidD, 11);
    // Replaces the answer that disk() scripted with a failure, while type, bus and GUID stay
    // valid.
    vols.volume_infos["D:\\"] = fail(sys::fake::win32_error(21));
    drives::windowsDrives(vols);
    auto d = record("D");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->volume_error, "GetVolumeInformationW: The device is not ready.");
    // The brackets are empty because the failed query left no file system name; a drive whose file
    // system is unknown is not taken for NTFS.
    EXPECT_EQ(d->not_ntfs_data_drive, "not NTFS ()");
}

TEST_F(Inventory, NtfsDataDrivesInDriveListOrder) {
    disk("E", "\\Device\\HarddiskVolume3", 3, "NTFS", "", "", 11);
    // Scripted after E: and with its file system in lower case: the result is still in letter
    // order, and the NTFS comparison ignores case. C: is missing from the data drives because it
    // is the system drive.
    disk("D", "\\Device\\HarddiskVolume2", 3, "ntfs", "", kGuidD, 11);
    auto [listed, read] = drives::windowsDrives(vols);
    EXPECT_EQ(listed, (std::vector<std::string>{"C", "D", "E"}));
    EXPECT_EQ(drives::ntfsDataDrives(), (std::vector<std::string>{"D", "E"}));
}

}  // namespace
}  // namespace qn::testing
