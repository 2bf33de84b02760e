/*
 * Checks the matcher by building small or very large trees in a fake file system, running
 * GlobReport on a pattern and comparing the matches, the error and the counts in the report. The
 * fake also records its Stat and ReadDir calls, which lets the tests pin how a match was found:
 * literal components by Stat, wildcards by reading the folder, and a recursive component level by
 * level. Limits, stop function and link resolver are process-wide; tests set them freely and rely
 * on the fixture's TearDown to put them back.
 */
#include "doublestar/glob.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "doublestar/glob_fixture.h"

namespace qn::doublestar {
namespace {

using Paths = std::vector<std::string>;

// Six digits with leading zeros make name order equal to number order, which the checks on
// truncated lists depend on. The buffer holds 31 characters, enough for the short prefixes used
// here.
std::string numbered(const char* prefix, int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%06d", prefix, i);
    return buf;
}

class Glob : public GlobFixture {};

TEST_F(Glob, LiteralPatternIsReachedByStatAloneAndNeverListed) {
    fs.AddFile("C/Windows/System32/config/SAM");
    fs.AddFile("C/Windows/notes.txt");
    struct Case {
        const char* pattern;
        Paths want;
    };
    // The last case shows that a class of one character and an escaped letter count as literal
    // too: they are reached without a listing and the match is spelled without the brackets and
    // the backslash.
    const Case cases[] = {
        {"C/Windows/System32/config/SAM", {"C/Windows/System32/config/SAM"}},
        {"C/Windows/System32/config/SYSTEM", {}},
        {"C/Windows/Temp/config/SAM", {}},
        {"C/Windows/notes.txt/SAM", {}},  // a file is no way through
        // the view decides how literal names compare; the match is spelled as asked
        {"c/windows/SYSTEM32/config/sam", {"c/windows/SYSTEM32/config/sam"}},
        {"C/Windows/System32/[c]onfig/\\SAM", {"C/Windows/System32/config/SAM"}},
    };
    for (const Case& c : cases) {
        // The fake adds up its calls, so they are cleared for each pattern.
        fs.ClearCalls();
        GlobResult r = GlobReport(fs, c.pattern);
        EXPECT_FALSE(r.error) << c.pattern;
        EXPECT_EQ(r.matches, c.want) << c.pattern;
        EXPECT_TRUE(fs.ReadDirCalls().empty()) << c.pattern;
    }
    fs.ClearCalls();
    GlobReport(fs, "C/Windows/System32/config/SAM");
    // One Stat for each component from the top down, each path once.
    EXPECT_EQ(fs.StatCalls(), (Paths{"C", "C/Windows", "C/Windows/System32", "C/Windows/System32/config",
                                     "C/Windows/System32/config/SAM"}));
}

TEST_F(Glob, StarListsOnceAndStatsTheRestPerUserFolder) {
    for (const char* u : {"alice", "bob"}) fs.AddFile(std::string("C/Users/") + u + "/NTUSER.DAT");
    fs.AddDir("C/Users/carol");
    fs.AddDir("C/Users/Public");
    fs.AddFile("C/Users/desktop.ini");

    GlobResult r = GlobReport(fs, "C/Users/*/NTUSER.DAT");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.matches, (Paths{"C/Users/alice/NTUSER.DAT", "C/Users/bob/NTUSER.DAT"}));
    EXPECT_EQ(fs.ReadDirCalls(), (Paths{"C/Users"}));
    // A multiset, so a path asked for twice would show while the order of asking is left open.
    // carol and Public are asked too, as folders without the file; desktop.ini is a file and is
    // not.
    std::multiset<std::string> asked;
    for (const auto& s : fs.StatCalls()) {
        if (s.ends_with("/NTUSER.DAT")) asked.insert(s);
    }
    EXPECT_EQ(asked, (std::multiset<std::string>{"C/Users/alice/NTUSER.DAT", "C/Users/bob/NTUSER.DAT",
                                                 "C/Users/carol/NTUSER.DAT", "C/Users/Public/NTUSER.DAT"}));

    // The alternatives stand in another order in the pattern, yet the matches come in name order.
    EXPECT_EQ(GlobReport(fs, "C/Users/{bob,carol,alice}/NTUSER.DAT").matches,
              (Paths{"C/Users/alice/NTUSER.DAT", "C/Users/bob/NTUSER.DAT"}));
}

// a/ holds, at every level k from 1 to 6, the file xk and the directory dk (which holds
// level k+1); levels 1 to 4 also hold a file named b.
class RecursiveDepth : public GlobFixture {
protected:
    void SetUp() override {
        // The base class installs the log capture, so it has to run here as well.
        GlobFixture::SetUp();
        for (int k = 1; k <= 6; ++k) {
            for (const std::string& e : Level(k)) fs.AddFile(e);
            fs.AddDir(Dir(k));
        }
    }
    // Dir(0) is "a" itself, so Level(1) names the entries directly inside it.
    static std::string Dir(int k) {  // a/d1/.../dk
        std::string p = "a";
        for (int i = 1; i <= k; ++i) p += "/d" + std::to_string(i);
        return p;
    }
    // b, then dk, then xk is already name order, so no sort is needed: Level(2, true) gives
    // a/d1/b, a/d1/d2, a/d1/x2.
    static Paths Level(int k, bool with_dir = false) {  // the files at level k, sorted
        Paths out;
        if (k <= 4) out.push_back(Dir(k - 1) + "/b");
        if (with_dir) out.push_back(Dir(k));
        out.push_back(Dir(k - 1) + "/x" + std::to_string(k));
        return out;
    }
    // Both ends are included. Whole levels follow one another, which is the breadth-first order
    // the matcher must give; sorting the joined list would mix the levels.
    static Paths Levels(int from, int to) {
        Paths out;
        for (int k = from; k <= to; ++k) {
            for (auto& p : Level(k, true)) out.push_back(p);
        }
        return out;
    }
};

TEST_F(RecursiveDepth, LastComponentReachesItsDepthBreadthFirst) {
    struct Case {
        const char* pattern;
        Paths want;
    };
    // The number after ** is the depth. From a/d1/d2/d3/d4 the default of three levels meets only
    // two, 5 and 6, and the walk simply ends there.
    const Case cases[] = {
        {"a/**", Levels(1, 3)},    // three levels by default
        {"a/**5", Levels(1, 5)},
        {"a/**1", Levels(1, 1)},
        {"a/**10", Levels(1, 6)},  // deeper than the tree
        {"a/d1/d2/d3/d4/**", Levels(5, 6)},
    };
    for (const Case& c : cases) {
        GlobResult r = GlobReport(fs, c.pattern);
        EXPECT_FALSE(r.error) << c.pattern;
        EXPECT_EQ(r.matches, c.want) << c.pattern;
    }
}

TEST_F(RecursiveDepth, MiddleComponentStandsForZeroToNLevels) {
    struct Case {
        const char* pattern;
        Paths want;
    };
    const Case cases[] = {
        {"a/**2/b", {"a/b", "a/d1/b", "a/d1/d2/b"}},
        {"a/**/b", {"a/b", "a/d1/b", "a/d1/d2/b", "a/d1/d2/d3/b"}},
        {"a/**/B", {}},  // matched by listing, so case-exact
        {"a/**2/x*", {"a/x1", "a/d1/x2", "a/d1/d2/x3"}},
        {"a/**1/d2", {"a/d1/d2"}},
        // the components after the recursive one are matched at every level it reaches,
        // the deepest included
        {"a/**1/d2/x3", {"a/d1/d2/x3"}},
        {"a/**1/d2/*", {"a/d1/d2/b", "a/d1/d2/d3", "a/d1/d2/x3"}},
        {"a/**2/d3/**1", {"a/d1/d2/d3/b", "a/d1/d2/d3/d4", "a/d1/d2/d3/x4"}},
        {"a/**1/d3/x4", {}},
    };
    for (const Case& c : cases) {
        GlobResult r = GlobReport(fs, c.pattern);
        EXPECT_FALSE(r.error) << c.pattern;
        EXPECT_EQ(r.matches, c.want) << c.pattern;
    }
}

TEST_F(Glob, WildcardComponentsCompareCaseExactly) {
    for (const char* f : {"Application.evtx", "SECURITY.EVTX", "System.EVTX"}) {
        fs.AddFile(std::string("C/Windows/System32/winevt/Logs/") + f);
    }
    EXPECT_EQ(GlobReport(fs, "C/Windows/System32/winevt/Logs/*.evtx").matches,
              (Paths{"C/Windows/System32/winevt/Logs/Application.evtx"}));
    EXPECT_EQ(GlobReport(fs, "C/Windows/System32/winevt/Logs/*.EVTX").matches,
              (Paths{"C/Windows/System32/winevt/Logs/SECURITY.EVTX", "C/Windows/System32/winevt/Logs/System.EVTX"}));
    // The literal folders keep the spelling of the pattern, while names found by the wildcard keep
    // that of the listing.
    EXPECT_EQ(GlobReport(fs, "c/windows/system32/winevt/logs/S*").matches,
              (Paths{"c/windows/system32/winevt/logs/SECURITY.EVTX", "c/windows/system32/winevt/logs/System.EVTX"}));
}

TEST_F(Glob, TooManyMatchesKeepsTheFirstHundredThousand) {
    // Half as many again as the default cap, so the cut falls after f099999.
    for (int i = 0; i < 150000; ++i) fs.AddFile(numbered("big/f", i));
    GlobResult r = GlobReport(fs, "big/*");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(ErrTooManyMatches));
    EXPECT_EQ(r.error->text(), "doublestar: too many matches, list truncated");
    // A full queue gives the same error, so this flag is what tells the two limits apart.
    EXPECT_FALSE(r.report.QueueLimit);
    ASSERT_EQ(r.matches.size(), 100000u);
    EXPECT_EQ(r.matches.front(), "big/f000000");
    EXPECT_EQ(r.matches.back(), "big/f099999");
}

// A view that hands out a folder's entries in reverse order when they are read through, as a
// system may give them in any order: the matcher must still give its matches sorted.
class ReversedReadThrough final : public FS {
public:
    explicit ReversedReadThrough(FS& view) : view_(view) {}
    Result<std::vector<DirEntry>> ReadDir(std::string_view path) override { return view_.ReadDir(path); }
    Result<FileInfo> Stat(std::string_view path) override { return view_.Stat(path); }
    Status ReadDirEach(std::string_view path, const std::function<void(const DirEntry&)>& each) override {
        // Counts the folders matched entry by entry, as opposed to those fetched as a list with
        // ReadDir.
        ++read_through;
        QN_TRY(auto l, view_.ReadDir(path));
        for (auto it = l.rbegin(); it != l.rend(); ++it) each(*it);
        return ok();
    }
    int read_through = 0;

private:
    FS& view_;
};

TEST_F(Glob, BigFoldersMatchedAsReadComeOutSortedAndCappedByName) {
    Paths want;  // every third of each folder, in name order
    for (int d = 0; d < 2; ++d) {
        for (int i = 0; i < 6000; ++i) {
            const std::string name = numbered(d == 0 ? "d0/t" : "d1/t", i) + (i % 3 == 0 ? ".job" : ".xml");
            fs.AddFile(name);
            // 2,000 of the 6,000 names in each folder are .job, so the first half of want is d0
            // and the second d1.
            if (i % 3 == 0) want.push_back(name);
        }
    }
    ReversedReadThrough view(fs);
    EXPECT_EQ(GlobReport(view, "d0/*.job").matches, Paths(want.begin(), want.begin() + 2000));
    EXPECT_EQ(GlobReport(view, "d*/*.job").matches, want);
    // One for d0 alone, then one each for d0 and d1. The top folder listed for d* is not the last
    // component and is not read through.
    EXPECT_EQ(view.read_through, 3);
    // After a recursive component the last one is matched over the kept listing instead.
    EXPECT_EQ(GlobReport(view, "**/*.job").matches, want);
    EXPECT_EQ(view.read_through, 3);

    // The cap keeps the first by name, across folders and within one read through in any order,
    // also when the surplus is dropped on the way (6,000 matches against a cap of 10).
    SetMaxMatches(2500);
    GlobResult across = GlobReport(view, "d*/*.job");
    ASSERT_TRUE(across.error);
    EXPECT_TRUE(across.error->is(ErrTooManyMatches));
    // All 2,000 from d0 and the first 500 from d1.
    EXPECT_EQ(across.matches, Paths(want.begin(), want.begin() + 2500));
    SetMaxMatches(10);
    // Every one of the 6,000 entries matches and they arrive last name first, so the ten wanted
    // come at the very end and must push out those already held.
    GlobResult within = GlobReport(view, "d1/*");
    ASSERT_TRUE(within.error);
    EXPECT_TRUE(within.error->is(ErrTooManyMatches));
    Paths first_ten;
    for (int i = 0; i < 10; ++i) first_ten.push_back(numbered("d1/t", i) + (i % 3 == 0 ? ".job" : ".xml"));
    EXPECT_EQ(within.matches, first_ten);
    SetMaxMatches(2000);  // exactly as many as there are: no overflow
    GlobResult exact = GlobReport(view, "d0/*.job");
    EXPECT_FALSE(exact.error);
    EXPECT_EQ(exact.matches.size(), 2000u);
}

TEST_F(Glob, TruncationKeepsTheShallowestMatches) {
    // The files right under deep sort before the folder sub, and together they make 60,001
    // entries, leaving 39,999 places for the level below.
    for (int i = 0; i < 60000; ++i) fs.AddFile(numbered("deep/a", i));
    for (int i = 0; i < 90000; ++i) fs.AddFile(numbered("deep/sub/b", i));
    GlobResult r = GlobReport(fs, "deep/**");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(ErrTooManyMatches));
    ASSERT_EQ(r.matches.size(), 100000u);
    // every one of the 60,001 entries of the first level, then the first of the second
    EXPECT_EQ(std::count_if(r.matches.begin(), r.matches.end(),
                            [](const std::string& m) { return m.starts_with("deep/a"); }),
              60000);
    EXPECT_NE(std::find(r.matches.begin(), r.matches.end(), "deep/sub"), r.matches.end());
    // 39,999 names counted from zero end at 39998.
    EXPECT_EQ(r.matches.back(), numbered("deep/sub/b", 39998));
}

TEST_F(Glob, FullQueueStopsTheWalkWithTheLimitReported) {
    SetMaxQueue(5);
    // Each of the ten folders needs a task of its own to look for f, twice what the queue takes.
    for (int i = 0; i < 10; ++i) fs.AddFile("q/" + numbered("u", i) + "/f");
    GlobResult r = GlobReport(fs, "q/*/f");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(ErrTooManyMatches));
    EXPECT_TRUE(r.report.QueueLimit);

    // Tasks that could find nothing are not queued, so they cannot fill the queue.
    for (int i = 0; i < 10; ++i) fs.AddDir("r/" + numbered("d", i) + "/deeper");
    // The limit of 5 is still in force. The ten folders are matches, but the depth of one level
    // ends there, so no task is queued to go below them.
    GlobResult deep = GlobReport(fs, "r/**1");
    EXPECT_FALSE(deep.error);
    EXPECT_FALSE(deep.report.QueueLimit);
    EXPECT_EQ(deep.matches.size(), 10u);
}

TEST_F(Glob, LinksAreFollowedOnlyToRealDirectoriesNotYetWalked) {
    fs.AddFile("a/b/c/file");
    fs.AddLink("a/b/loop", "a");
    fs.AddLink("a/dangling", "nowhere");
    fs.AddLink("a/ext", "x");
    fs.AddLink("a/ext2", "x/y");
    fs.AddFile("x/y/z");

    GlobResult r = GlobReport(fs, "a/**");
    EXPECT_FALSE(r.error);
    // A link is a match whether or not it is followed. a/ext leads to x and is walked, so y and z
    // appear under the link's own path.
    EXPECT_EQ(r.matches, (Paths{"a/b", "a/dangling", "a/ext", "a/ext2",  // links after the rest
                                "a/b/c", "a/b/loop", "a/ext/y", "a/b/c/file", "a/ext/y/z"}));
    // In walk order: the links of the first level, then the one under a/b. a/ext2 is refused
    // because x/y lies inside x, which a/ext already opened.
    EXPECT_EQ(logs, (Paths{
                        R"x(doublestar: not following the link "a/dangling": "not found")x",
                        R"x(doublestar: not following the link "a/ext2": "resolves to /x/y, which overlaps /x (already walked or a loop)")x",
                        R"x(doublestar: not following the link "a/b/loop": "resolves to /a, which overlaps /a (already walked or a loop)")x",
                    }));
}

// The overlap counts in both directions. top was never walked itself, but it contains top/a, where
// the walk began, so following the link would come back to it.
TEST_F(Glob, LinkToAnAncestorOfTheWalkIsNotFollowed) {
    fs.AddFile("top/a/b/f");
    fs.AddLink("top/a/b/up", "top");
    GlobResult r = GlobReport(fs, "top/a/**/f");
    EXPECT_EQ(r.matches, (Paths{"top/a/b/f"}));
    EXPECT_EQ(logs, (Paths{R"x(doublestar: not following the link "top/a/b/up": "resolves to /top, which overlaps /top/a (already walked or a loop)")x"}));
}

TEST_F(Glob, BadPatternIsAnErrorOnceTheWalkMatchesIt) {
    fs.AddFile("C/Users/alice/x");
    fs.AddFile("C/Users/bob/y");
    // Each of these reaches a real name to compare with the broken component, which is when the
    // syntax is found out.
    for (const char* p : {"C/Users/[abc", "C/Users/*/[x", "C/Users/**/{a,b"}) {
        GlobResult r = GlobReport(fs, p);
        ASSERT_TRUE(r.error) << p;
        EXPECT_TRUE(r.error->is(ErrBadPattern)) << p;
        EXPECT_EQ(r.error->text(), "syntax error in pattern");
        EXPECT_TRUE(r.matches.empty()) << p;
        // A broken pattern must not be booked as a folder that could not be read.
        EXPECT_EQ(r.report.UnreadableDirs, 0) << p;
    }
    // never reached: nothing to match it against
    GlobResult r = GlobReport(fs, "C/Missing/[abc");
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.matches.empty());
}

TEST_F(Glob, UnreadableDirectoriesAreCountedWhileTheWalkGoesOn) {
    for (int i = 0; i < 30; ++i) {
        std::string u = "C/Users/" + numbered("u", i);
        fs.AddFile(u + "/f.txt");
        // The first 25 folders fail and the last five, 25 to 29, still give their file.
        if (i < 25) fs.FailReadDir(u, Error("open " + u + ": Access is denied."));
    }
    GlobResult r = GlobReport(fs, "C/Users/*/*");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.matches.size(), 5u);
    EXPECT_EQ(r.matches.front(), "C/Users/u000025/f.txt");
    EXPECT_EQ(r.report.UnreadableDirs, 25);
    // The count goes on to 25 but the sample stops at 20. Asserted, as the last of them is indexed
    // below.
    ASSERT_EQ(r.report.UnreadableSample.size(), 20u);
    EXPECT_EQ(r.report.UnreadableSample[0], "C/Users/u000000: open C/Users/u000000: Access is denied.");
    EXPECT_EQ(r.report.UnreadableSample[19], "C/Users/u000019: open C/Users/u000019: Access is denied.");

    // A directory reached through literal names is the one named in the sample.
    fs.AddFile("C/Users/u000026/AppData/Local/x");
    fs.FailReadDir("C/Users/u000026/AppData/Local", Error("denied"));
    // The users' own folders that fail to list are passed by Stat here, so they are not counted.
    // Only user 26 has the whole path, and its last folder is the one that is listed.
    GlobResult lit = GlobReport(fs, "C/Users/*/AppData/Local/*");
    EXPECT_EQ(lit.report.UnreadableSample, (Paths{"C/Users/u000026/AppData/Local: denied"}));
}

TEST_F(Glob, FirstDirectoryThatCannotBeListedFailsThePattern) {
    fs.AddFile("C/Users/alice/x");
    fs.FailReadDir("C/Users", Error("open C/Users: Access is denied."));
    GlobResult r = GlobReport(fs, "C/Users/*");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "open C/Users: Access is denied.");
    EXPECT_TRUE(r.matches.empty());
    // With the starting folder unreadable there is nothing to go on with, so its error becomes the
    // pattern's and is not counted as one skipped folder.
    EXPECT_EQ(r.report.UnreadableDirs, 0);
}

TEST_F(Glob, StopIsAskedBeforeEachTask) {
    for (const char* u : {"alice", "bob", "carol"}) fs.AddFile(std::string("C/Users/") + u + "/NTUSER.DAT");
    int asked = 0;
    // Yes from the third question on: the first comes before the listing of C/Users, the second
    // before alice, the third before bob.
    SetStop([&] { return ++asked > 2; });
    GlobResult r = GlobReport(fs, "C/Users/*/NTUSER.DAT");
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->is(ErrStopped));
    EXPECT_EQ(r.error->text(), "doublestar: walk stopped (the collection was interrupted)");
    // What was found before the stop is returned together with the error.
    EXPECT_EQ(r.matches, (Paths{"C/Users/alice/NTUSER.DAT"}));  // the listing, then alice
    EXPECT_EQ(asked, 3);
}

TEST_F(Glob, EmptyPatternGivesNothing) {
    fs.AddFile("C/x");
    GlobResult r = GlobReport(fs, "");
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(r.matches.empty());
    // The walk ends before it touches the view at all.
    EXPECT_TRUE(fs.StatCalls().empty());
}

// A view that is no resolver: links are then the business of DirResolver.
class PlainView : public FS {
public:
    explicit PlainView(FS& inner) : inner_(inner) {}
    Result<std::vector<DirEntry>> ReadDir(std::string_view p) override { return inner_.ReadDir(p); }
    Result<FileInfo> Stat(std::string_view p) override { return inner_.Stat(p); }

private:
    FS& inner_;
};

// SetDirResolver takes a shared pointer, while fs belongs to the fixture. This wrapper can be
// owned by that pointer and only refers to fs, so dropping it in TearDown does not delete fs.
class SharedResolver : public Resolver {
public:
    explicit SharedResolver(Resolver& r) : r_(r) {}
    bool IsLink(std::string_view p, const DirEntry& e) override { return r_.IsLink(p, e); }
    Result<std::string> RealPath(std::string_view p) override { return r_.RealPath(p); }

private:
    Resolver& r_;
};

TEST_F(Glob, ViewWithoutResolverUsesDirResolver) {
    fs.AddDir("a/b");
    fs.AddLink("a/l", "t");
    fs.AddFile("t/f");
    PlainView view(fs);

    GlobResult none = GlobReport(view, "a/**");
    // Without a resolver the link is still listed as a match, but nothing below it is.
    EXPECT_EQ(none.matches, (Paths{"a/b", "a/l"}));
    EXPECT_EQ(logs, (Paths{R"x(doublestar: not following the link "a/l": "no resolver for links: not followed")x"}));

    SetDirResolver(std::make_shared<SharedResolver>(fs));
    // The same view and pattern now also give the file behind the link, under the link's path and
    // not under t.
    EXPECT_EQ(GlobReport(view, "a/**").matches, (Paths{"a/b", "a/l", "a/l/f"}));
}

}  // namespace
}  // namespace qn::doublestar
