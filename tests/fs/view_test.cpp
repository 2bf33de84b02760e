// The source view over a fake NT namespace: what is read, what is refused, and the exact
// text each refusal carries. No content may ever be read through a link, from a share or
// from a cloud placeholder: the fake counts such reads.
#include <gtest/gtest.h>

#include "fs/errors.h"
#include "fs/winpath.h"
#include "fs_fake_machine.h"

namespace qn::fs {
namespace {

using testing::FakeMachine;
using testing::kC;
using testing::kD;

// Reads the path to its end through the view. The two markers tell a refusal by Open from a
// failure in the middle of reading, and the text goes to error when one is given. The opened file
// goes away on return, before the callers count open handles.
std::string readAll(CheckedFS& view, const std::string& path, std::string* error = nullptr) {
    auto r = view.Open(path);
    if (!r) {
        if (error) *error = r.error().text();
        return "<error>";
    }
    std::string out;
    // Small, so that contents longer than 7 bytes need several reads: "compressed" comes as 7
    // bytes, then 3, then 0 for the end.
    std::uint8_t buf[7];
    for (;;) {
        auto n = (*r)->Read(buf);
        if (!n) {
            if (error) *error = n.error().text();
            return "<read error>";
        }
        if (*n == 0) break;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
    return out;
}

// Holds a machine with a file on C:, one on D: and a share, and checks after the test that nothing
// forbidden was touched. The table test stages its rows on machines of their own and so repeats
// these checks there.
class ViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        m.nt.file(FakeMachine::C("data\\a.txt"), "alpha");
        m.nt.file(FakeMachine::D("Docs\\x.txt"), "delta");
        m.nt.file("\\Device\\Mup\\srv\\share\\f.txt", "share");
        m.nt.dir("\\Device\\Mup\\srv\\share\\dir");
        m.nt.file("\\Device\\Mup\\srv\\share\\dir\\g.txt", "share");
    }
    void TearDown() override {
        // Nothing ever came through a link, and no placeholder was made to download.
        EXPECT_EQ(m.nt.reads_through_links(), 0);
        EXPECT_EQ(m.nt.recalls(), 0);
        // Counted by path as well: a read from the share is wrong even when it did not come
        // through a link.
        EXPECT_EQ(m.nt.content_reads("\\Device\\Mup\\srv\\share\\f.txt"), 0);
        EXPECT_EQ(m.nt.content_reads("\\Device\\Mup\\srv\\share\\dir\\g.txt"), 0);
        EXPECT_EQ(m.nt.open_handles(), 0u);
    }
    FakeMachine m;
};

struct Row {
    const char* name;
    // Called after the base files are in place, so a row can link to them. It may be null when
    // these are enough.
    std::function<void(sys::FakeNt&)> stage;
    const char* view_path;
    const char* content;  // nullptr: refused
    const char* error;    // the refusal's text (exact), when refused
};

TEST_F(ViewTest, ReadsWhatMayBeReadAndRefusesTheRestWithItsReason) {
    const std::string kUnc = "a network share (UNC), which is not read (issue #102)";
    // Rows come in pairs that differ in one point, often whether the link is on the way or at the
    // path itself, since the refusal says which. The link to "\data" has no drive: it starts at
    // the root of the volume it lies on, so C/a/rooted/a.txt reads C:\data\a.txt.
    std::vector<Row> rows = {
        {"plain file", nullptr, "C/data/a.txt", "alpha", nullptr},
        {"junction on the way to another local folder",
         [](sys::FakeNt& nt) { nt.junction(FakeMachine::C("Users\\bob\\Documents"), "\\??\\D:\\Docs"); },
         "C/Users/bob/Documents/x.txt", "delta", nullptr},
        {"relative symbolic link on the way",
         [](sys::FakeNt& nt) {
             nt.dir(FakeMachine::C("a\\b"));
             nt.dir(FakeMachine::C("a\\x"));
             nt.file(FakeMachine::C("a\\x\\in.txt"), "relative");
             // The target counts from the folder that holds the link: from C:\a\b, "..\x" leads to
             // C:\a\x.
             nt.symlink(FakeMachine::C("a\\b\\link"), "..\\x", true);
         },
         "C/a/b/link/in.txt", "relative", nullptr},
        {"relative link from the root",
         [](sys::FakeNt& nt) { nt.symlink(FakeMachine::C("a\\rooted"), "\\data", true); }, "C/a/rooted/a.txt",
         "alpha", nullptr},
        {"symbolic link to a share on the way",
         [](sys::FakeNt& nt) { nt.symlink(FakeMachine::C("share"), "\\??\\UNC\\srv\\share", false); },
         "C/share/f.txt", nullptr,
         "open C/share/f.txt: on the way, through a link to \\\\srv\\share\\f.txt: a network share (UNC), which is not read "
         "(issue #102)"},
        {"symbolic link to a share at the path",
         [](sys::FakeNt& nt) {
             // The path itself is the link here, so the expected text lacks "on the way", which
             // the row before has.
             nt.symlink(FakeMachine::C("data\\f.txt"), "\\??\\UNC\\srv\\share\\f.txt", false, false);
         },
         "C/data/f.txt", nullptr,
         "open C/data/f.txt: through a link to \\\\srv\\share\\f.txt: a network share (UNC), which is not read "
         "(issue #102)"},
        {"junction to a volume root by its GUID name",
         [](sys::FakeNt& nt) {
             // The closing backslash matters: it names the root directory of the volume, which may
             // be entered. The next row's target has none and means the volume device itself,
             // which is refused.
             nt.junction(FakeMachine::C("mnt"), std::string("\\??\\") + testing::kDVolume + "\\");
         },
         "C/mnt/Docs/x.txt", "delta", nullptr},
        {"link to the volume itself",
         [](sys::FakeNt& nt) { nt.symlink(FakeMachine::C("raw"), "\\??\\C:", false, false); }, "C/raw", nullptr,
         "open C/raw: through a link to \\??\\C:: it is a raw volume or disk device, which is not opened (the review "
         "of #116)"},
        {"link to a raw device path",
         [](sys::FakeNt& nt) { nt.symlink(FakeMachine::C("disk"), "\\Device\\Harddisk0\\DR0", false, false); },
         "C/disk", nullptr,
         "open C/disk: through a link to \\Device\\Harddisk0\\DR0: it is a raw volume or disk device, which is not "
         "opened (the review of #116)"},
        {"link to a drive outside the drive list",
         [](sys::FakeNt& nt) {
             // The file is there, so the refusal comes from the drive and not from a missing
             // target.
             nt.file("\\Device\\HarddiskVolume6\\f.txt", "other");
             nt.symlink(FakeMachine::C("other"), "\\??\\F:\\", false);
         },
         "C/other/f.txt", nullptr,
         "open C/other/f.txt: on the way, through a link to F:\\f.txt: on F:, a drive another session mapped"},
        {"link to a drive the inventory never saw",
         [](sys::FakeNt& nt) { nt.symlink(FakeMachine::C("q"), "\\??\\Q:\\x", false); }, "C/q/y.txt", nullptr,
         "open C/q/y.txt: on the way, through a link to Q:\\x\\y.txt: on Q:, which is not in the drive list of this "
         "collection (a drive of another logon session, or one that appeared after the collection started)"},
        {"loop",
         [](sys::FakeNt& nt) {
             // The two links point at each other, so following them has no end of its own and the
             // limit of 31 must stop it. The text names the first target, not the one where the
             // count ran out.
             nt.symlink(FakeMachine::C("loop1"), "\\??\\C:\\loop2", false);
             nt.symlink(FakeMachine::C("loop2"), "\\??\\C:\\loop1", false);
         },
         "C/loop1/f.txt", nullptr,
         "open C/loop1/f.txt: on the way, through a link to C:\\loop2\\f.txt: more than 31 links on the way to it"},
        {"cloud-only file",
         [](sys::FakeNt& nt) { nt.file(FakeMachine::C("data\\cloud.docx"), "remote", 0x400000); },
         "C/data/cloud.docx", nullptr,
         "open C/data/cloud.docx: cloud-only file (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS): its content is not on "
         "this device, reading it would download it (issue #103)"},
        {"cloud-only directory on the way",
         [](sys::FakeNt& nt) {
             // The attribute is on the folder and not on the file in it. The walk must stop at the
             // folder, and the text names it.
             nt.dir(FakeMachine::C("OneDrive\\cloud"), 0x400000);
             nt.file(FakeMachine::C("OneDrive\\cloud\\f.txt"), "remote");
         },
         "C/OneDrive/cloud/f.txt", nullptr,
         "open C/OneDrive/cloud/f.txt: on the way to C:\\OneDrive\\cloud: cloud-only directory "
         "(FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS): not entered, listing it would fetch its entries from the cloud "
         "(issue #103)"},
        {"symbolic link to a cloud-only file",
         [](sys::FakeNt& nt) {
             // 0x40000 is FILE_ATTRIBUTE_RECALL_ON_OPEN: an ordinary open is already enough to
             // fetch the file, so the attribute must be known before one is tried. The recall
             // count below would show it.
             nt.file(FakeMachine::C("data\\remote.docx"), "remote", 0x40000);
             nt.symlink(FakeMachine::C("data\\toremote"), "\\??\\C:\\data\\remote.docx", false, false);
         },
         "C/data/toremote", nullptr,
         "open C/data/toremote: through a link to C:\\data\\remote.docx: cloud-only file "
         "(FILE_ATTRIBUTE_RECALL_ON_OPEN): its content is not on this device, opening it would download it (issue "
         "#103)"},
        {"directory whose listing is denied but may be traversed",
         [](sys::FakeNt& nt) {
             // Opening the folder fails, yet the file in it can be opened by its full path. A
             // failed look at a parent must therefore not count as a refusal.
             nt.dir(FakeMachine::C("secret")).deny_open = true;
             nt.file(FakeMachine::C("secret\\in.txt"), "inside");
         },
         "C/secret/in.txt", "inside", nullptr},
        {"filter placeholder (not a link)",
         [](sys::FakeNt& nt) {
             // The tag lacks the name-surrogate bit, so this is a file with reparse data and not a
             // link. The eight bytes are a bare header: the tag, low byte first, and a length of
             // 0.
             auto& n = nt.reparse(FakeMachine::C("data\\wof.dll"), 0x80000017, {0x17, 0, 0, 0x80, 0, 0, 0, 0}, false);
             n.content = "compressed";
         },
         "C/data/wof.dll", "compressed", nullptr},
        {"list-only drive: a file is not read", [](sys::FakeNt& nt) { nt.file("\\Device\\HarddiskVolume5\\r.txt", "x"); },
         "E/r.txt", nullptr, "open E/r.txt: on E:, a removable drive"},
        {"volume served by a program",
         [](sys::FakeNt& nt) { nt.file(std::string(testing::kW) + "\\w.txt", "fuse"); }, "W/w.txt", nullptr,
         "open W/w.txt: on W:, cloud or virtual drive: a volume of a file system served by a program (WinFsp or "
         "Dokan); listed, contents not read so as not to download them (issue #103)"},
        {"link into a volume served by a program",
         [](sys::FakeNt& nt) {
             nt.file(std::string(testing::kW) + "\\w.txt", "fuse");
             // The link goes by the volume's name and no W: appears in it, so the refusal has to
             // rest on the volume, not on the drive letter.
             nt.symlink(FakeMachine::C("data\\fuse.txt"), "\\??\\Volume{feed}\\w.txt", false, false);
         },
         "C/data/fuse.txt", nullptr,
         "open C/data/fuse.txt: through a link to \\\\?\\Volume{feed}\\w.txt: cloud or virtual drive: on "
         "\\Device\\Volume{feed}, a volume of a file system served by a program (WinFsp or Dokan); listed, contents "
         "not read so as not to download them (issue #103)"},
        {"name Windows would change", nullptr, "C/data/con.txt", nullptr,
         "open C/data/con.txt: a name Windows would change (a trailing dot or space, or a device name): not read in "
         "this edition (issue #122)"},
        {"trailing dot", nullptr, "C/data/a.txt.", nullptr,
         "open C/data/a.txt.: a name Windows would change (a trailing dot or space, or a device name): not read in "
         "this edition (issue #122)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new machine for each row, so links and files staged by one row cannot change the
        // outcome of the next.
        FakeMachine local;
        local.nt.file(FakeMachine::C("data\\a.txt"), "alpha");
        local.nt.file(FakeMachine::D("Docs\\x.txt"), "delta");
        local.nt.file("\\Device\\Mup\\srv\\share\\f.txt", "share");
        if (row.stage) row.stage(local.nt);
        // Made after the staging, so the view starts from the finished namespace.
        auto view = local.view();
        std::string error;
        std::string got = readAll(*view, row.view_path, &error);
        if (row.content) {
            EXPECT_EQ(got, row.content) << error;
        } else {
            // The marker shows that Open itself refused. A "<read error>" would mean that the file
            // had been opened first.
            EXPECT_EQ(got, "<error>");
            EXPECT_EQ(error, row.error);
        }
        EXPECT_EQ(local.nt.reads_through_links(), 0);
        EXPECT_EQ(local.nt.recalls(), 0);
        EXPECT_EQ(local.nt.content_reads("\\Device\\Mup\\srv\\share\\f.txt"), 0);
        // The view is still alive here, so it must not keep a handle of its own between opens.
        EXPECT_EQ(local.nt.open_handles(), 0u);
    }
}

}  // namespace
}  // namespace qn::fs
