// The no-follow open, the strict stats, link judgements and the glob resolver over a fake
// NT namespace.
#include <gtest/gtest.h>

#include "doublestar/glob.h"
#include "fs/errors.h"
#include "fs/winpath.h"
#include "fs_fake_machine.h"

namespace qn::fs {
namespace {

using testing::FakeMachine;

// Folds a failed open into the returned text, so a caller can tell it from content by the "error:"
// prefix alone.
std::string readAllOrError(CheckedFS& view, const std::string& path) {
    auto r = view.Open(path);
    if (!r) return "error: " + r.error().text();
    std::string out;
    std::uint8_t buf[64];
    while (auto n = (*r)->Read(buf)) {
        // A count of zero is the end of the file, not an error.
        if (*n == 0) break;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
    return out;
}

// Runs once with a fake kernel that honours the don't-reparse flag and once with one that ignores
// it. In the second run the refusal has to come from the check's own look at each component, and
// both runs must give the same error text.
TEST(NoFollowOpen, RefusesALinkAnywhereOnTheWayWithOrWithoutDontReparse) {
    for (bool dont_reparse : {true, false}) {
        SCOPED_TRACE(dont_reparse);
        FakeMachine m;
        m.nt.honours_dont_reparse = dont_reparse;
        m.nt.file(FakeMachine::D("Docs\\x.txt"), "delta");
        m.nt.junction(FakeMachine::C("j"), "\\??\\D:\\Docs");
        m.nt.dir(FakeMachine::C("a\\b"));
        m.nt.symlink(FakeMachine::C("a\\b\\s"), "\\??\\D:\\Docs", false);
        auto c = m.checks();
        // A junction as parent, a symbolic link two folders down, and a link as the last component
        // itself: the position must make no difference.
        for (const char* p : {"C:\\j\\x.txt", "C:\\a\\b\\s\\x.txt", "C:\\j"}) {
            auto h = c->openNoFollow(p, sys::kFileReadAttributes, sys::kShareAll, sys::kOptBackupIntent);
            ASSERT_FALSE(h) << p;
            EXPECT_TRUE(h.error().is(errReparseOnTheWay())) << h.error().text();
            EXPECT_EQ(h.error().text(), std::string("open ") + p + ": " + errReparseOnTheWay().text());
        }
        // The caller that wants the link itself gets it.
        auto link = c->openNoFollow("C:\\j", sys::kFileReadAttributes, sys::kShareAll,
                                    sys::kOptBackupIntent | sys::kOptOpenReparsePoint);
        EXPECT_TRUE(link);
        // Counts file system accesses that went through a link, so it also catches an open that
        // followed one first and was refused afterwards.
        EXPECT_EQ(m.nt.reads_through_links(), 0);
    }
}

// A file system that follows a link whatever the open asks, and reports the target on the
// handle, still shows the link in its directory entry: the walk asks there too.
TEST(NoFollowOpen, LinksSeenOnlyInTheirDirectoryEntryAreRefused) {
    FakeMachine m;
    // The same build number stands for a system without the OBJ_DONT_REPARSE guard in the volume
    // test further down, so the walk cannot lean on the kernel here.
    m.nt.build = 7601;
    m.nt.wine_links = true;
    m.nt.file(FakeMachine::D("Docs\\x.txt"), "delta");
    m.nt.symlink(FakeMachine::C("Users\\bob\\Documents"), "\\??\\D:\\Docs", false);
    auto view = m.view();
    for (const char* p : {"C/Users/bob/Documents/x.txt", "C/Users/bob/Documents"}) {
        auto h = view->checks().openNoFollow(*windowsOSPath(p), sys::kFileReadAttributes, sys::kShareAll,
                                             sys::kOptBackupIntent);
        ASSERT_FALSE(h) << p;
        EXPECT_TRUE(h.error().is(errReparseOnTheWay())) << h.error().text();
    }
    EXPECT_FALSE(view->ReadDir("C/Users/bob/Documents"));
    // Read through one entry at a time, as the matcher reads a last component's folder: the same gate.
    auto through = view->ReadDirEach("C/Users/bob/Documents", [](const doublestar::DirEntry& e) {
        ADD_FAILURE() << "handed out " << e.name;
    });
    EXPECT_FALSE(through);
    // Only the prefix is compared; the point is that "delta" does not come back.
    EXPECT_EQ(readAllOrError(*view, "C/Users/bob/Documents/x.txt").substr(0, 6), "error:");
    // The matcher sees a link it cannot follow: nothing below it is matched.
    EXPECT_TRUE(view->IsLink("C/Users/bob/Documents", doublestar::DirEntry{"Documents", doublestar::ModeSymlink}));
    // The link is recognised but its target cannot be learned, so RealPath must fail rather than
    // return the link's own path as if it were real.
    auto real = view->RealPath("C/Users/bob/Documents");
    ASSERT_FALSE(real);
    EXPECT_NE(real.error().text().find("could not be read"), std::string::npos) << real.error().text();
    auto found = doublestar::GlobReport(*view, "C/Users/**/*.txt");
    EXPECT_TRUE(found.matches.empty()) << ::testing::PrintToString(found.matches);
    // The target was never read, and every handle opened during the refused walks has been closed
    // even though the view is still alive.
    EXPECT_EQ(m.nt.content_reads(FakeMachine::D("Docs\\x.txt")), 0);
    EXPECT_EQ(m.nt.open_handles(), 0u);
}

// Pins how native failures are translated. Error 2 means the last name is missing and 3 means a
// folder on the way is; both must count as "does not exist", so that callers need not tell them
// apart.
TEST(NoFollowOpen, StatusesBecomeTheirWindowsErrors) {
    FakeMachine m;
    m.nt.honours_dont_reparse = false;
    m.nt.file(FakeMachine::C("data\\f.txt"), "x");
    auto c = m.checks();
    struct Case {
        const char* path;
        std::uint32_t win32;
        bool not_exist;
    } cases[] = {
        {"C:\\data\\none.txt", 2, true},
        {"C:\\nodir\\none.txt", 3, true},
        // A file used as a directory on the way is a missing path.
        {"C:\\data\\f.txt\\below", 3, true},
    };
    for (const auto& k : cases) {
        auto h = c->openNoFollow(k.path, sys::kFileReadAttributes, sys::kShareAll, 0);
        ASSERT_FALSE(h) << k.path;
        EXPECT_EQ(h.error().win32(), k.win32) << h.error().text();
        EXPECT_EQ(h.error().is_not_exist(), k.not_exist);
    }
    // Folding the dots would give C:\data\f.txt, which exists. The path is refused as written
    // instead, since a name like ".." cannot be checked component by component.
    auto dots = c->openNoFollow("C:\\data\\..\\data\\f.txt", sys::kFileReadAttributes, sys::kShareAll, 0);
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error().win32(), 123u);
}

TEST(NoFollowOpen, OnlyLocalAndProgramServedVolumesAreOpened) {
    FakeMachine m;
    m.nt.file("\\Device\\Mup\\srv\\share\\f.txt", "share");
    auto c = m.checks();
    // In turn a share, a letter mapped to a share, a raw disk, a local volume outside the drive
    // list, and the network redirector by its device name. Going round the drive letter must not
    // get past the rule.
    for (const char* p : {"\\\\srv\\share\\f.txt", "G:\\f.txt", "\\Device\\Harddisk0\\DR0", "F:\\x",
                          "\\Device\\Mup\\srv\\share\\f.txt"}) {
        auto h = c->openNoFollow(p, sys::kFileReadAttributes, sys::kShareAll, 0);
        ASSERT_FALSE(h) << p;
        EXPECT_TRUE(h.error().is(errNotOnLocalVolume())) << p << ": " << h.error().text();
    }
    // A volume served by a program is opened only where OBJ_DONT_REPARSE guards it.
    m.nt.file(std::string(testing::kW) + "\\w.txt", "fuse");
    auto w = c->openNoFollow("W:\\w.txt", sys::kFileReadAttributes, sys::kShareAll, 0);
    EXPECT_TRUE(w);
    // The same volume on a machine without the guard. The error is the reparse one, not
    // errNotOnLocalVolume: the volume is acceptable, but the way to the file cannot be vouched
    // for.
    FakeMachine old;
    old.nt.build = 7601;
    old.nt.file(std::string(testing::kW) + "\\w.txt", "fuse");
    auto refused = old.checks()->openNoFollow("W:\\w.txt", sys::kFileReadAttributes, sys::kShareAll, 0);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(errReparseOnTheWay()));
    EXPECT_EQ(m.nt.content_reads("\\Device\\Mup\\srv\\share\\f.txt"), 0);
}

TEST(NoFollowOpen, MissingNativeCallsAndTheWow64ThreadDegradeAsStated) {
    FakeMachine m;
    // Without the native call the open fails with a plain message; it does not fall back to
    // another way of opening.
    m.nt.create_available = false;
    auto h = m.checks()->openNoFollow("C:\\data", sys::kFileReadAttributes, sys::kShareAll, 0);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), "open C:\\data: NtCreateFile is not available");

    FakeMachine w;
    // Only the fake kernel's flag is set, while the machine's own wow64 stays false. C:\data is
    // not a redirected folder either, yet the open is refused when the native thread cannot be
    // had.
    w.nt.wow64 = true;
    w.nt.native_thread_fails = true;
    auto redirected = w.checks()->openNoFollow("C:\\data", sys::kFileReadAttributes, sys::kShareAll, 0);
    ASSERT_FALSE(redirected);
    EXPECT_TRUE(redirected.error().is(errWow64Redirection()));
}

TEST(StrictStat, LinksAndLockedFiles) {
    FakeMachine m;
    m.nt.honours_dont_reparse = false;
    m.nt.file(FakeMachine::C("data\\a.txt"), "alpha");
    m.nt.symlink(FakeMachine::C("data\\l.txt"), "\\??\\C:\\data\\a.txt", false, false);
    m.nt.file(FakeMachine::C("data\\locked.dat"), "0123456789").locked = true;
    auto c = m.checks();

    // statStrict would have to follow the link to describe a.txt, so it refuses. lstatStrict
    // describes the link itself and therefore succeeds on the same path.
    auto strict = c->statStrict("C:\\data\\l.txt");
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().is(errReparseOnTheWay()));
    auto l = c->lstatStrict("C:\\data\\l.txt");
    ASSERT_TRUE(l) << l.error().text();
    EXPECT_NE(entryFileInfo(*l, "l.txt").mode & doublestar::ModeSymlink, 0u);

    // A file someone holds open is still described, from its directory entry.
    auto view = m.view();
    auto st = view->Stat("C/data/locked.dat");
    ASSERT_TRUE(st) << st.error().text();
    // The ten bytes of "0123456789": the size is known although the content cannot be opened.
    EXPECT_EQ(st->size, 10);
    auto open = view->Open("C/data/locked.dat");
    ASSERT_FALSE(open);
    // Windows error 32 is a sharing violation. m.view() passes an empty last list, so no raw read
    // is tried for this view.
    EXPECT_EQ(open.error().win32(), 32u);
    // On an NTFS partition the raw volume is asked next.
    CheckedFS ntfs(c, {"C"}, noRawReads(), {"C"});
    // C is in this view's last list, so the raw volume is tried after the sharing violation. That
    // fails as well: its reason is added to the text, while the error code stays that of the first
    // failure.
    auto raw = ntfs.Open("C/data/locked.dat");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().win32(), 32u);
    EXPECT_NE(raw.error().text().find("(and from the raw volume: raw reads are not available)"), std::string::npos)
        << raw.error().text();
}

TEST(DirEntryOf, ShortNamesAndPatternsAreNotEntries) {
    FakeMachine m;
    m.nt.file(FakeMachine::C("data\\Program Files.txt"), "x");
    auto c = m.checks();
    // Asked in lower case, answered with the spelling stored in the directory.
    auto e = c->dirEntryOf("C:\\data\\program files.txt");
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->name, "Program Files.txt");
    // A pattern must be taken literally, or the lookup would hand back Program Files.txt for a
    // name nobody stored. A drive root has no parent folder and so no entry.
    for (const char* p : {"C:\\data\\*.txt", "C:\\data\\none", "C:\\"}) {
        auto none = c->dirEntryOf(p);
        ASSERT_FALSE(none) << p;
        EXPECT_TRUE(none.error().is(errEntryNotFound())) << p;
    }
}

// Checks both sides of the limit: 31 links resolve, 32 are reported as leading outside.
TEST(LinkTargets, ChainsAreFollowedUpToThirtyOneLinks) {
    for (int n : {31, 32}) {
        SCOPED_TRACE(n);
        FakeMachine m;
        m.nt.file(FakeMachine::C("end\\f.txt"), "end");
        for (int i = 0; i < n; ++i) {
            // Link l0 points to l1 and so on, and the last points to C:\end. With n = 31 the last
            // is l30, and the remaining f.txt is carried along to give C:\end\f.txt.
            std::string next = i + 1 == n ? "\\??\\C:\\end" : "\\??\\C:\\l" + std::to_string(i + 1);
            m.nt.symlink(FakeMachine::C("l" + std::to_string(i)), next, false);
        }
        auto c = m.checks();
        LinkTarget t = c->wayOf("C:\\l0\\f.txt");
        if (n == 31) {
            // "outside" also covers a target that was not reached at all; why then carries the
            // reason.
            EXPECT_FALSE(t.outside) << t.why;
            EXPECT_TRUE(t.links);
            EXPECT_EQ(t.path, "C:\\end\\f.txt");
        } else {
            EXPECT_TRUE(t.outside);
            EXPECT_EQ(t.why, "more than 31 links on the way to it");
        }
    }
}

TEST(LinkTargets, TargetsInDosForm) {
    FakeMachine m;
    m.nt.file(FakeMachine::C("data\\a.txt"), "alpha");
    struct Case {
        const char* name;
        // What the link stores: an NT path, or a path relative to the link's own folder.
        std::string target;
        bool relative;
        // The link's target as a user would write it, with a relative one left relative.
        const char* text;
        // The full path the target leads to. For "relative", ..\data\a.txt seen from C:\data gives
        // C:\data\a.txt.
        const char* path;
        // Empty when the target is local and exists; otherwise the reason it cannot be used.
        const char* why;
    } cases[] = {
        {"absolute", "\\??\\C:\\data\\a.txt", false, "C:\\data\\a.txt", "C:\\data\\a.txt", ""},
        {"relative", "..\\data\\a.txt", true, "..\\data\\a.txt", "C:\\data\\a.txt", ""},
        {"unc", "\\??\\UNC\\srv\\share\\f", false, "\\\\srv\\share\\f", "\\\\srv\\share\\f",
         "a network share (UNC), which is not read (issue #102)"},
        {"broken", "\\??\\C:\\data\\gone.txt", false, "C:\\data\\gone.txt", "C:\\data\\gone.txt",
         "it does not exist (a broken link)"},
        {"uncheckable", "\\??\\PIPE\\x", false, "\\??\\PIPE\\x", "\\??\\PIPE\\x",
         "it is not a path that can be checked without opening it"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        m.nt.symlink(FakeMachine::C(std::string("data\\") + k.name), k.target, k.relative, false);
        LinkTarget t = m.checks()->resolveLinkAt(std::string("C:\\data\\") + k.name);
        EXPECT_TRUE(t.isLink);
        EXPECT_EQ(t.text, k.text);
        EXPECT_EQ(t.path, k.path);
        EXPECT_EQ(t.why, k.why);
    }
}

TEST(Refusals, CloudAndListOnlyVerdicts) {
    FakeMachine m;
    // The recall attribute (0x400000) is what makes the file cloud-only. The expected value below
    // is 0x400420, that is 0x400000 and 0x400 from here plus a 0x20 this call does not pass.
    m.nt.file(FakeMachine::C("data\\cloud.docx"), "remote", 0x400000 | 0x400);
    m.nt.at(FakeMachine::C("data\\cloud.docx")).tag = 0x9000601A;
    // This device is drive E, which the fake machine marks as list-only.
    m.nt.dir("\\Device\\HarddiskVolume5\\dir");
    m.nt.file("\\Device\\HarddiskVolume5\\dir\\f.txt", "x");
    auto c = m.checks();
    Verdict v = c->contentRefusal("C/data/cloud.docx");
    EXPECT_TRUE(v.cloud);
    EXPECT_EQ(v.attrs, 0x400420u);
    EXPECT_EQ(v.why,
              "cloud-only file (FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS): its content is not on this device, reading it "
              "would download it (issue #103)");
    // The placeholder is still listed, with its attributes.
    auto view = m.view();
    auto list = view->ReadDir("C/data");
    ASSERT_TRUE(list) << list.error().text();
    bool seen = false;
    for (const auto& e : *list) seen = seen || e.name == "cloud.docx";
    EXPECT_TRUE(seen);
    std::vector<std::string> read_through;
    ASSERT_TRUE(view->ReadDirEach("C/data", [&](const doublestar::DirEntry& e) { read_through.push_back(e.name); }));
    // Sorted so that the order of the callbacks does not matter. ReadDir's names are compared as
    // returned, so with more files in C:\data they would have to come in byte order.
    std::sort(read_through.begin(), read_through.end());
    std::vector<std::string> listed;
    for (const auto& e : *list) listed.push_back(e.name);
    EXPECT_EQ(read_through, listed);

    // On a list-only drive a directory is listed, a file (or its stream) is not opened.
    auto dir = view->ReadDir("E/dir");
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(dir->size(), 1u);
    // The stream form is tried too, since a suffix after the colon must not turn the path into one
    // the list-only rule fails to recognise.
    for (const char* p : {"E/dir/f.txt", "E/dir/f.txt:Zone.Identifier"}) {
        auto f = view->Open(p);
        ASSERT_FALSE(f) << p;
        ASSERT_NE(f.error().find<CloudOnly>(), nullptr) << f.error().text();
    }
    // Checked last so that it covers the verdict, both listings and the refused opens: none of
    // them may trigger a download.
    EXPECT_EQ(m.nt.recalls(), 0);
    EXPECT_EQ(m.nt.content_reads(FakeMachine::C("data\\cloud.docx")), 0);
}

TEST(Refusals, Wow64AppliesTheGateWhereSystem32WouldBeRedirected) {
    FakeMachine m;
    // Both flags are needed: this one is what the checks are told about the process, the next one
    // is how the fake kernel behaves.
    m.wow64 = true;
    m.nt.wow64 = true;
    m.nt.file(FakeMachine::C("Windows\\System32\\drivers\\etc\\hosts"), "127.0.0.1 localhost");
    m.nt.file(FakeMachine::C("Windows\\System32\\config.txt"), "native");
    m.nt.symlink(FakeMachine::C("Windows\\SysWOW64"), "\\??\\UNC\\srv\\share", false);
    auto view = m.view();
    // The file asked for is an ordinary one in System32, but the gate looks at SysWOW64, where
    // redirection would lead, and finds a link to a share there. The error therefore names the
    // SysWOW64 path.
    auto f = view->Open("C/Windows/System32/config.txt");
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text(),
              "open C/Windows/SysWOW64/config.txt: on the way, through a link to \\\\srv\\share\\config.txt: a network "
              "share (UNC), which is not read (issue #102)");
    // Turns the link into a plain directory. No config.txt was ever put into it, so the open that
    // now succeeds has reached the one in System32.
    m.nt.at(FakeMachine::C("Windows\\SysWOW64")).attrs = sys::kAttrDirectory;
    m.nt.at(FakeMachine::C("Windows\\SysWOW64")).link_target.clear();
    auto ok = view->Open("C/Windows/System32/config.txt");
    EXPECT_TRUE(ok) << (ok ? "" : ok.error().text());

    // The link is gone, so this refusal is due to the native thread alone: without it the call
    // could land in the wrong folder.
    m.nt.native_thread_fails = true;
    auto refused = view->Stat("C/Windows/System32/config.txt");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(errWow64Redirection())) << refused.error().text();
}

// A user folder redirected by a junction to another local folder is searched once, through
// its target; a link to a share is reported and skipped.
TEST(Resolver, GlobFollowsAJunctionToALocalFolderOnce) {
    FakeMachine m;
    m.nt.file(FakeMachine::D("Docs\\x.txt"), "delta");
    m.nt.file(FakeMachine::C("Users\\bob\\own.txt"), "own");
    m.nt.junction(FakeMachine::C("Users\\bob\\Documents"), "\\??\\D:\\Docs");
    m.nt.junction(FakeMachine::C("Users\\bob\\Again"), "\\??\\D:\\Docs");
    m.nt.symlink(FakeMachine::C("Users\\bob\\Share"), "\\??\\UNC\\srv\\share", false);
    m.nt.file("\\Device\\Mup\\srv\\share\\f.txt", "share");
    auto view = m.view();
    auto found = doublestar::GlobReport(*view, "C/Users/bob/**/*.txt");
    std::vector<std::string> matches = found.matches;
    std::sort(matches.begin(), matches.end());
    // Two junctions lead to D:\Docs, but x.txt is found once. Which junction wins is left open,
    // hence the either-or below. Both candidates sort before own.txt because capitals come first
    // in byte order.
    ASSERT_EQ(matches.size(), 2u) << ::testing::PrintToString(matches);
    EXPECT_EQ(matches[1], "C/Users/bob/own.txt");
    EXPECT_TRUE(matches[0] == "C/Users/bob/Documents/x.txt" || matches[0] == "C/Users/bob/Again/x.txt")
        << matches[0];

    EXPECT_TRUE(view->IsLink("C/Users/bob/Documents", doublestar::DirEntry{"Documents", doublestar::ModeSymlink}));
    auto real = view->RealPath("C/Users/bob/Documents");
    ASSERT_TRUE(real) << real.error().text();
    // The result is lower-cased and names the target, so both junctions give the same value and
    // the matcher can see that it has been there already.
    EXPECT_EQ(*real, "d:/docs");
    auto share = view->RealPath("C/Users/bob/Share");
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().text(),
              "through a link to \\\\srv\\share: a network share (UNC), which is not read (issue #102)");
    EXPECT_EQ(m.nt.content_reads("\\Device\\Mup\\srv\\share\\f.txt"), 0);
    // x.txt was matched under the junction's name, but its folder was opened as D:\Docs, not
    // through the junction.
    EXPECT_EQ(m.nt.reads_through_links(), 0);
}

TEST(WinPath, Forms) {
    EXPECT_EQ(windowsOSPath("C/Windows/x").value(), "C:\\Windows\\x");
    EXPECT_EQ(windowsOSPath("/C").value(), "C:\\");
    EXPECT_FALSE(windowsOSPath("HKEY_LOCAL_MACHINE/x"));
    EXPECT_EQ(osToFSPath("C:\\Windows\\x\\").value(), "C/Windows/x");
    // Three steps up from a folder two deep stop at the root, so this gives C:\x\y and not an
    // error.
    EXPECT_EQ(joinWin("C:\\a\\b", "..\\..\\..\\x\\.\\y"), "C:\\x\\y");
    // Each form has its own root length: the volume name, the device name, or server and share
    // together.
    EXPECT_EQ(winRoot("\\\\?\\Volume{ab}\\x\\y"), "\\\\?\\Volume{ab}\\");
    EXPECT_EQ(winRoot("\\Device\\HarddiskVolume1\\x"), "\\Device\\HarddiskVolume1\\");
    EXPECT_EQ(winRoot("\\\\srv\\share\\x"), "\\\\srv\\share\\");
    EXPECT_EQ(streamBase("C:\\a\\f.txt:Zone.Identifier"), "C:\\a\\f.txt");
    // With nothing before the colon there is no base file to name, so the path stays whole.
    EXPECT_EQ(streamBase("C:\\a\\:odd"), "C:\\a\\:odd");
    // A device name stays reserved with an extension, and a trailing dot or space counts as odd
    // too. The next line holds near misses: com10 has two digits, cons one letter too many.
    for (const char* odd : {"con.txt", "a.", "b ", "COM1", "lpt9.log", "nul", "conin$"}) EXPECT_TRUE(oddWinName(odd)) << odd;
    for (const char* fine : {"cons", "com10", "console.txt", ".git"}) EXPECT_FALSE(oddWinName(fine)) << fine;
}

}  // namespace
}  // namespace qn::fs
