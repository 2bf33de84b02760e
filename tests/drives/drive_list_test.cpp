/*
 * Checks how the drive letters of a machine are listed: GetLogicalDriveStringsW is asked first,
 * and the bit mask of GetLogicalDrives is asked when the first answer has an error. Each test
 * scripts the fake volumes, then calls buildDriveList for the bare list, or windowsDrives where
 * the log, the report or the reason for reading no drive matters too. NoDriveRead, DrivesReport
 * and readDrivesEnv take no volumes: they answer from the state windowsDrives left, so they are
 * called after it.
 */
#include <gtest/gtest.h>

#include "drives_fixture.h"

namespace qn::testing {
namespace {

class DriveList : public DrivesFixture {};

TEST_F(DriveList, SortedDistinctLettersFromDriveStrings) {
    vols.drive_strings = {"D:\\", "c:\\", "A:\\"};
    auto list = drives::buildDriveList(vols);
    EXPECT_EQ(list.source, "GetLogicalDriveStringsW");
    EXPECT_TRUE(list.errors.empty());
    EXPECT_EQ(list.letters, (std::vector<std::string>{"A", "C", "D"}));
    EXPECT_EQ(vols.count("logical_drives"), 0u);
}

TEST_F(DriveList, LetterListedTwiceFallsBackToTheMask) {
    vols.drive_strings = {"C:\\", "C:\\"};
    // Bit 0 is A and bit 2 is C, so 0x5 lists A and C.
    vols.drive_mask = 0x5;
    disk("A", "\\Device\\Floppy0", 2, "FAT");
    vols.drive_strings = {"C:\\", "C:\\"};
    auto [listed, read] = drives::windowsDrives(vols);
    EXPECT_EQ(listed, (std::vector<std::string>{"A", "C"}));
    auto report = drives::DrivesReport();
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("\"drive_list\": {\n    \"source\": \"GetLogicalDrives\",\n    \"errors\": [\n"
                           "      \"GetLogicalDriveStringsW gave the drive letter C 2 times: a drive is listed once\"\n"
                           "    ]\n  }"),
              std::string::npos)
        << *report;
    EXPECT_TRUE(logged("ERROR drive list: GetLogicalDriveStringsW gave the drive letter C 2 times: a drive is listed "
                       "once (issue #229, summary/drives.json)"));
    EXPECT_TRUE(logged("drive list from GetLogicalDrives: A C (summary/drives.json)"));
}

TEST_F(DriveList, NameNotALetterKeptLettersWhenMaskFails) {
    vols.drive_strings = {"C:\\", "\\\\?\\odd", "\\\\?\\odd"};
    // With the mask failing as well, the letter of the first answer is kept and the source stays
    // the first function, although its odd name was an error. The 1 in the last message counts the
    // letters kept, not the three names given.
    vols.drive_mask_error = sys::fake::win32_error(5);
    auto list = drives::buildDriveList(vols);
    EXPECT_EQ(list.source, "GetLogicalDriveStringsW");
    EXPECT_EQ(list.letters, std::vector<std::string>{"C"});
    EXPECT_EQ(list.errors, (std::vector<std::string>{
                               "GetLogicalDriveStringsW gave the name \"\\\\\\\\?\\\\odd\" 2 times: not one drive letter A-Z",
                               "GetLogicalDrives failed: Access is denied.",
                               "the drive list keeps the 1 names of GetLogicalDriveStringsW that are drive letters"}));
}

TEST_F(DriveList, BufferThatStaysTooSmall) {
    // This name has 204 characters, more than the first buffer of 105 can hold, so the first call
    // cannot succeed.
    vols.drive_strings = {"C:\\", "\\\\?\\" + std::string(200, 'x')};
    vols.drive_strings_growth = 1000;
    vols.drive_mask = 0x4;
    auto list = drives::buildDriveList(vols);
    EXPECT_EQ(vols.count("logical_drive_strings 105"), 1u);
    ASSERT_FALSE(list.errors.empty());
    EXPECT_EQ(list.errors.front(), "GetLogicalDriveStringsW failed: its buffer stayed too small for the drive strings");
    EXPECT_EQ(list.source, "GetLogicalDrives");
    EXPECT_EQ(list.letters, std::vector<std::string>{"C"});
    // Three calls are the limit: an answer that keeps outgrowing its buffer ends as an error, not
    // as an endless loop.
    std::size_t calls = 0;
    for (const auto& c : vols.calls()) calls += c.starts_with("logical_drive_strings ");
    EXPECT_EQ(calls, 3u);
}

TEST_F(DriveList, BufferGrowsToTheAnswer) {
    vols.drive_strings.clear();
    // 26 roots of 3 characters, each with its ending null, take 104, and the null that ends the
    // list makes 105: the first buffer just holds all letters. The long name added next is what
    // forces the second call.
    for (char c = 'A'; c <= 'Z'; ++c) vols.drive_strings.push_back(std::string(1, c) + ":\\");
    vols.drive_strings.push_back("\\\\?\\a-long-name-that-makes-the-list-longer-than-one-hundred-and-five");
    auto list = drives::buildDriveList(vols);
    EXPECT_EQ(vols.count("logical_drive_strings 105"), 1u);
    std::size_t calls = 0;
    for (const auto& c : vols.calls()) calls += c.starts_with("logical_drive_strings ");
    EXPECT_EQ(calls, 2u);
    // The answer was read: its odd name is the only error.
    EXPECT_EQ(list.errors.size(), 1u);
    EXPECT_EQ(list.source, "GetLogicalDrives");
}

TEST_F(DriveList, EmptyAnswerIsAnError_ListedNoDrive) {
    vols.drive_strings = {""};
    // The single empty string above is a call that worked but named no drive, while the cleared
    // vector of the next test is a call that returned 0. Here bit 3 is set, so the mask gives D.
    vols.drive_mask = 0x8;
    auto list = drives::buildDriveList(vols);
    EXPECT_EQ(list.errors, std::vector<std::string>{"GetLogicalDriveStringsW listed no drive"});
    EXPECT_EQ(list.letters, std::vector<std::string>{"D"});
}

TEST_F(DriveList, BothFailingMeansNoDriveRead) {
    vols.drive_strings.clear();
    vols.drive_mask = 0;
    auto [listed, read] = drives::windowsDrives(vols);
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(read.empty());
    // Both failures are joined into one text, and the same wording has to appear in NoDriveRead,
    // the log and the report.
    const std::string reason =
        "no drive could be listed (GetLogicalDriveStringsW failed: it returned 0 and set no error code; "
        "GetLogicalDrives failed: it returned 0 and set no error code)";
    EXPECT_EQ(drives::NoDriveRead(), reason);
    EXPECT_TRUE(logged("ERROR no drive's files are read: " + reason +
                       "; no file of a drive is collected and the collection ends with an error (summary/drives.json, "
                       "summary/incomplete.json)"));
    auto report = drives::DrivesReport();
    ASSERT_TRUE(report);
    EXPECT_NE(report->find("\"source\": \"\","), std::string::npos) << *report;
    EXPECT_NE(report->find("\"no_drive_read\": \"" + reason + "\""), std::string::npos);
    // With no drive to read the variable holds a dash, not an empty value.
    EXPECT_EQ(drives::readDrivesEnv(), "QN_READ_DRIVES=-");
}

TEST_F(DriveList, EveryDriveListOnlyOrLeftOut) {
    // Drops the C: of SetUp, which would be read and so leave NoDriveRead empty.
    vols.drive_strings.clear();
    disk("F", "\\Device\\Volume{f0000000-0000-0000-0000-000000000001}", 3, "FUSE-sshfs");
    disk("Z", "\\Device\\Mup\\;Z:0\\srv\\share", 4, "NTFS");
    drives::windowsDrives(vols);
    EXPECT_EQ(drives::NoDriveRead(), "every drive of the drive list (F Z) is list-only");

    drives::resetDrives();
    // The fake still holds the device and type scripted for Z: above, so only the list of strings
    // needs replacing.
    vols.drive_strings = {"Z:\\"};
    drives::windowsDrives(vols);
    EXPECT_EQ(drives::NoDriveRead(), "every drive listed (Z) was left out of the drive list");
}

}  // namespace
}  // namespace qn::testing
