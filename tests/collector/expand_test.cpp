// Expansion: parameters, anchoring, network values, candidate and result duplicates.
#include <gtest/gtest.h>

#include <map>

#include "artifacts/expand.h"
#include "run/log.h"
#include "doublestar/testing/fake_fs.h"
#include "fixture.h"

namespace qn::testing {
namespace {

using artifacts::AnchorCandidate;
using doublestar::testing::FakeFS;

// A definition layer's view of a collector: a fake tree, drive prefixes, parameter values.
class FakeQuarrion : public artifacts::Quarrion, public artifacts::HostPathResolver, public artifacts::UNCValueRecorder {
public:
    // Expansion needs no collection of its own here, so the call does nothing; parameter values
    // come from the map that Resolve reads.
    void Collect(const std::string&, const artifacts::Source&) override {}
    artifacts::View* FS() override { return &fs; }
    std::vector<std::string> Prefixes() override { return prefixes; }
    artifacts::View* Registry() override { return &registry; }
    // A name missing from the map is an error whose text the tests compare, while a name mapped to
    // an empty list succeeds with no values. Expansion treats the two differently, so the fake
    // must keep them apart.
    Result<std::vector<std::string>> Resolve(const std::string& p) override {
        ++resolves;
        auto it = values.find(p);
        if (it == values.end()) return fail(format("parameter %s not provided", p));
        return it->second;
    }
    // A path the fake tree cannot resolve gives an empty string instead of an error. For a path
    // through a link it gives the target, which is how two spellings of one file are recognised.
    std::string ResolveHostPath(const std::string& p) override {
        auto r = fs.RealPath(p);
        return r ? *r : std::string();
    }
    // Keeps every report in order without removing duplicates, so a test can check both the number
    // of calls and their exact text.
    void UNCValueNotRead(const std::string& pattern, const std::string& value) override {
        unc.emplace_back(pattern, value);
    }

    FakeFS fs;
    FakeFS registry;
    std::vector<std::string> prefixes = {"C"};
    std::map<std::string, std::vector<std::string>> values;
    std::vector<std::pair<std::string, std::string>> unc;
    int resolves = 0;
};

// Paths are written with backslashes in the tests, so the separator is set to match them.
artifacts::Source source(std::string type, std::vector<std::string> paths) {
    artifacts::Source s;
    s.Parent = "Def";
    s.Type = std::move(type);
    s.Attributes.Paths = std::move(paths);
    s.Attributes.Separator = "\\";
    return s;
}

class ExpandTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_logging();
        logging::set_streams({[](std::string_view) {}, [this](std::string_view s) { log += s; }});
    }
    // The stream installed by SetUp holds a pointer to this fixture, so it has to be replaced
    // before the fixture is destroyed.
    void TearDown() override {
        logging::reset_logging();
        logging::set_streams({});
    }
    FakeQuarrion q;
    std::string log;
};

// A parameter used twice takes the same value in both places: a has two values and b has two,
// giving 2 x 2 = 4 candidates and not 8. The first parameter varies slowest, so both results for
// a=1 come before those for a=2.
TEST_F(ExpandTest, TwoParametersOfTwoValuesGiveFourCandidates) {
    q.values["a"] = {"1", "2"};
    q.values["b"] = {"x", "y"};
    auto r = artifacts::SubstituteParameters("%%a%%\\%%b%%\\%%a%%", q);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (std::vector<std::string>{"1\\x\\1", "1\\y\\1", "2\\x\\2", "2\\y\\2"}));

    // A known parameter without values is a success with no candidates, unlike the unknown windir
    // below, which is an error.
    q.values["none"] = {};
    auto empty = artifacts::SubstituteParameters("%%none%%\\x", q);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());

    // A value naming a parameter in single percent signs is substituted in turn.
    q.values["users.userprofile"] = {"%SystemRoot%\\System32\\config\\systemprofile"};
    q.values["SystemRoot"] = {"C:\\Windows"};
    auto nested = artifacts::SubstituteParameters("%%users.userprofile%%\\NTUSER.DAT", q);
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(*nested, std::vector<std::string>{"C:\\Windows\\System32\\config\\systemprofile\\NTUSER.DAT"});

    // The single percent form goes through the same lookup, and the error names the parameter
    // without its percent signs.
    auto windir = artifacts::SubstituteParameters("%windir%\\System32", q);
    ASSERT_FALSE(windir.has_value());
    EXPECT_EQ(windir.error().text(), "parameter windir not provided");

    // A value that refers to itself can never be fully substituted, so the call must end with an
    // error and not loop.
    q.values["self"] = {"%%self%%"};
    EXPECT_FALSE(artifacts::SubstituteParameters("%%self%%", q).has_value());
}

TEST(Anchor, WindowsForms) {
    const std::vector<std::string> cd = {"C", "D"};
    struct Case {
        std::string in;
        std::vector<std::string> prefixes;
        std::vector<std::string> out;
        bool network;
    } cases[] = {
        {"C:\\Windows\\System32", cd, {"C/Windows/System32"}, false},
        {"c:/Windows//x", cd, {"c/Windows/x"}, false},
        {"\\Windows\\System32", cd, {"C/Windows/System32", "D/Windows/System32"}, false},
        {"Windows/System32", cd, {"C/Windows/System32", "D/Windows/System32"}, false},
        {"C:\\pagefile.sys", {"D"}, {}, false},
        {"\\\\?\\C:\\x", cd, {"C/x"}, false},
        {"\\\\.\\C:", cd, {"C"}, false},
        {"//?/D:/y", cd, {"D/y"}, false},
        {"\\\\server\\share\\alice", cd, {}, true},
        {"\\\\?\\UNC\\server\\share", cd, {}, true},
        {"\\\\.\\PhysicalDrive0", cd, {}, true},
        {"C/\\ProgramData\\x", cd, {"C/ProgramData/x"}, false},
        {"C:\\ProgramData\\x", cd, {"C/ProgramData/x"}, false},
        {"", cd, {"."}, false},
        {"d", cd, {"d"}, false},
        {"E", cd, {}, false},
        {"/HKEY_USERS/S-1-5-18/Software", {}, {"HKEY_USERS/S-1-5-18/Software"}, false},
        {"Z:\\x", {}, {"Z/x"}, false},
    };
    for (const auto& k : cases) {
        auto r = AnchorCandidate(k.in, k.prefixes);
        ASSERT_TRUE(r.has_value()) << k.in;
        EXPECT_EQ(r->paths, k.out) << k.in;
        EXPECT_EQ(r->network, k.network) << k.in;
    }
    // An invalid path is an error, distinct from an unlisted drive, which succeeds with an empty
    // list.
    auto bad = AnchorCandidate("\\1", cd);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "invalid path: \\1");
}

// The prefix ends with the slash before the first component holding a special character. Without
// one, the last component is still dropped, so "config/SAM" ends at "config/". A brace counts as
// special too, which is why EscapeBraces puts a backslash before each one.
TEST(LiteralPrefix, StopsAtTheFirstSpecialComponent) {
    EXPECT_EQ(artifacts::LiteralPrefix("C/Users/*/NTUSER.DAT"), "C/Users/");
    EXPECT_EQ(artifacts::LiteralPrefix("C/Windows/System32/config/SAM"), "C/Windows/System32/config/");
    EXPECT_EQ(artifacts::LiteralPrefix("C/x/{GUID}/y"), "C/x/");
    EXPECT_EQ(artifacts::LiteralPrefix("*.txt"), "");
    EXPECT_EQ(artifacts::EscapeBraces("C/{a,b}/x"), "C/\\{a,b\\}/x");
}

// The file does exist on C, so the empty result comes from the drive list and not from a failed
// lookup. The absence of Stat calls shows that the candidate is dropped before the view is asked.
TEST_F(ExpandTest, PagefileOnAnUnlistedDriveGivesNothingSilently) {
    q.prefixes = {"D"};
    q.fs.AddFile("C/pagefile.sys");
    auto e = artifacts::ExpandSourceAliases(source("FILE", {"C:\\pagefile.sys"}), q);
    EXPECT_TRUE(e.source.Attributes.Paths.empty());
    EXPECT_TRUE(log.empty()) << log;
    EXPECT_TRUE(q.fs.StatCalls().empty());
}

// The path without a drive becomes a candidate on both C and D, but D has only a Windows folder,
// so just the C one survives matching.
TEST_F(ExpandTest, PathsAnchorAndMatchThroughTheView) {
    q.prefixes = {"C", "D"};
    q.fs.AddDir("C/Windows/System32");
    q.fs.AddDir("D/Windows");
    q.values["environ_systemdrive"] = {"C:"};
    q.fs.AddFile("C/ProgramData/x");
    auto e = artifacts::ExpandSource(source("PATH", {"\\Windows\\System32", "%%environ_systemdrive%%\\ProgramData\\x"}), q);
    EXPECT_EQ(e.Attributes.Paths, (std::vector<std::string>{"C/Windows/System32", "C/ProgramData/x"}));

    // With "C/" as the value, the substituted text is "C/\ProgramData\x"; the doubled mixed
    // separator must collapse to one.
    q.values["environ_systemdrive"] = {"C/"};
    auto f = artifacts::ExpandSource(source("PATH", {"%%environ_systemdrive%%\\ProgramData\\x"}), q);
    EXPECT_EQ(f.Attributes.Paths, std::vector<std::string>{"C/ProgramData/x"});
}

// Both values name one folder in different case. The first candidate is the one globbed, so the
// results carry its spelling "Alice" although the tree holds "alice".
TEST_F(ExpandTest, CaseVariantCandidatesAreGlobbedOnce) {
    q.fs.AddFile("C/Users/alice/AppData/a.log");
    q.fs.AddFile("C/Users/alice/AppData/b.log");
    q.values["users.userprofile"] = {"C:\\Users\\Alice", "C:\\users\\alice"};
    auto e = artifacts::ExpandSource(source("PATH", {"%%users.userprofile%%\\AppData\\*.log"}), q);
    EXPECT_EQ(e.Attributes.Paths,
              (std::vector<std::string>{"C/Users/Alice/AppData/a.log", "C/Users/Alice/AppData/b.log"}));
    int listings = 0;
    // Listings under either spelling are counted, so a total of 1 proves the second candidate was
    // never globbed.
    for (const auto& c : q.fs.ReadDirCalls()) listings += c == "C/Users/Alice/AppData" || c == "C/users/alice/AppData";
    EXPECT_EQ(listings, 1);

    // Two patterns of one source differing in a literal folder's case: one listing, one result each.
    q.fs.ClearCalls();
    auto two = artifacts::ExpandSource(source("FILE", {"C:\\Users\\alice\\AppData\\*.log", "C:\\USERS\\alice\\AppData\\*.log"}), q);
    EXPECT_EQ(two.Attributes.Paths.size(), 2u);
}

// Separators in the pattern are turned into slashes before the value is put in, so the reported
// value keeps its own backslashes and ends in "/NTUSER.DAT". The local value of the same parameter
// still expands.
TEST_F(ExpandTest, NetworkValuesAreReportedAndLeftOut) {
    q.values["users.userprofile"] = {"\\\\fileserver\\profiles\\bob", "C:\\Users\\alice"};
    q.fs.AddFile("C/Users/alice/NTUSER.DAT");
    auto e = artifacts::ExpandSource(source("FILE", {"%%users.userprofile%%\\NTUSER.DAT"}), q);
    EXPECT_EQ(e.Attributes.Paths, std::vector<std::string>{"C/Users/alice/NTUSER.DAT"});
    ASSERT_EQ(q.unc.size(), 1u);
    EXPECT_EQ(q.unc[0].first, "%%users.userprofile%%/NTUSER.DAT");
    EXPECT_EQ(q.unc[0].second, "\\\\fileserver\\profiles\\bob/NTUSER.DAT");
}

// Entries fail one by one: the first on an unknown parameter, the last on an invalid path. The log
// shows "/1" because the separator was already converted.
TEST_F(ExpandTest, FailedEntriesAreLoggedAndTheOthersKept) {
    q.fs.AddFile("C/ok.txt");
    auto e = artifacts::ExpandSource(source("FILE", {"%windir%\\x", "C:\\ok.txt", "\\1"}), q);
    EXPECT_EQ(e.Attributes.Paths, std::vector<std::string>{"C/ok.txt"});
    EXPECT_NE(log.find("parameter windir not provided"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid path: /1"), std::string::npos) << log;
}

// The second path resolves to the same file as the first, so it becomes an alias. The third
// differs from the first only in case and is dropped without an alias.
TEST_F(ExpandTest, ALinkAndItsTargetKeepTheFirstAndAlias) {
    q.fs.AddFile("C/Users/alice/a.txt");
    q.fs.AddLink("C/Users/link", "C/Users/alice");
    auto e = artifacts::ExpandSourceAliases(source("FILE", {"C:\\Users\\link\\a.txt", "C:\\Users\\alice\\a.txt",
                                                            "c:\\users\\LINK\\a.txt"}),
                                            q);
    EXPECT_EQ(e.source.Attributes.Paths, std::vector<std::string>{"C/Users/link/a.txt"});
    ASSERT_EQ(e.aliases.size(), 1u);
    // An alias holds the path left out, the path kept for it, and the real path of both in lower
    // case with a leading slash.
    EXPECT_EQ(e.aliases[0], (artifacts::PathAlias{"C/Users/alice/a.txt", "C/Users/link/a.txt", "/c/users/alice/a.txt"}));
}

TEST_F(ExpandTest, PathsLeftOutBeforeOthersKeepTheRestInOrderAndAliasesRight) {
    // A case duplicate and an alias come before kept paths, so the kept ones move up.
    q.fs.AddFile("C/Users/alice/a.txt");
    q.fs.AddFile("C/Users/alice/b.txt");
    q.fs.AddFile("C/z.txt");
    q.fs.AddLink("C/Users/link", "C/Users/alice");
    auto e = artifacts::ExpandSourceAliases(
        source("FILE", {"C:\\Users\\alice\\a.txt", "c:\\USERS\\alice\\a.txt", "C:\\Users\\link\\a.txt",
                        "C:\\z.txt", "C:\\Users\\link\\b.txt", "C:\\Users\\alice\\b.txt"}),
        q);
    // Of six inputs, the second is a case duplicate, the third an alias of the first and the sixth
    // an alias of the fifth, which leaves three.
    EXPECT_EQ(e.source.Attributes.Paths,
              (std::vector<std::string>{"C/Users/alice/a.txt", "C/z.txt", "C/Users/link/b.txt"}));
    ASSERT_EQ(e.aliases.size(), 2u);
    EXPECT_EQ(e.aliases[0], (artifacts::PathAlias{"C/Users/link/a.txt", "C/Users/alice/a.txt", "/c/users/alice/a.txt"}));
    EXPECT_EQ(e.aliases[1], (artifacts::PathAlias{"C/Users/alice/b.txt", "C/Users/link/b.txt", "/c/users/alice/b.txt"}));
}

// The third SID has no key in the fake registry, so its pair disappears. The value name "Shell" is
// carried over without being looked up: no such value was added, yet the pairs remain.
TEST_F(ExpandTest, RegistryKeysExpandAgainstTheRegistryView) {
    q.registry.AddDir("HKEY_USERS/S-1-5-21-1/Software/Run");
    q.registry.AddDir("HKEY_USERS/S-1-5-21-2/Software/Run");
    q.values["users.sid"] = {"S-1-5-21-1", "S-1-5-21-2", "S-1-5-21-9"};
    artifacts::Source s;
    s.Type = "REGISTRY_VALUE";
    s.Attributes.KeyValuePairs = {{"HKEY_USERS\\%%users.sid%%\\Software\\Run", "Shell"}};
    auto e = artifacts::ExpandSource(s, q);
    EXPECT_EQ(e.Attributes.KeyValuePairs,
              (std::vector<artifacts::KeyValuePair>{{"HKEY_USERS/S-1-5-21-1/Software/Run", "Shell"},
                                                    {"HKEY_USERS/S-1-5-21-2/Software/Run", "Shell"}}));
    artifacts::Source k;
    k.Type = "REGISTRY_KEY";
    k.Attributes.Keys = {"HKEY_USERS\\*\\Software\\Run"};
    EXPECT_EQ(artifacts::ExpandSource(k, q).Attributes.Keys.size(), 2u);

    // A COMMAND source comes back unchanged, even though x has no value that could be substituted.
    artifacts::Source cmd;
    cmd.Type = "COMMAND";
    cmd.Attributes.Cmd = "%%x%%";
    EXPECT_EQ(artifacts::ExpandSource(cmd, q), cmd);
}

// Through the collector: a network value is recorded once per definition and value.
class CollectorExpandTest : public CollectorFixture {};

TEST_F(CollectorExpandTest, NetworkValueReportedOncePerDefinitionAndValue) {
    artifacts::ArtifactDefinition prov;
    prov.Name = "Profiles";
    artifacts::Source ps;
    ps.Parent = "Profiles";
    ps.Type = "COMMAND";
    ps.Provides = {{"users.userprofile", "", ""}};
    prov.Sources = {ps};
    setup.handlers.command = [](collector::Collector& c, const std::string& name,
                                const artifacts::Source&) -> Result<collector::Process> {
        auto p = collector::NewProcess();
        auto sf = c.Store().store_file("process/" + name + "/stdout");
        (void)sf->writer->write(std::string_view("\\\\srv\\home\\bob\nC:\\Users\\alice\n"));
        // The provider's values are read from its stored output, one per line, so the process must
        // carry the name the store gave that file.
        p.StdoutPath = sf->name;
        return p;
    };
    files.add_file("C:\\Users\\alice\\NTUSER.DAT", "hive");
    auto& c = make({prov});
    auto s = file_source("Hives", {"%%users.userprofile%%\\NTUSER.DAT"});
    c.Collect("Hives", s);
    c.Collect("Hives", s);
    // The definition changes while the value stays the same, so the network path is due to be
    // reported once more.
    s.Parent = "Other";
    c.Collect("Other", s);
    EXPECT_EQ(store.records_of("Hives").size(), 3u);  // two file records, one network record
    EXPECT_EQ(store.records_of("Other").size(), 2u);
    std::size_t lines = 0;
    for (std::size_t p = log.find("is a network path (UNC)"); p != std::string::npos;
         p = log.find("is a network path (UNC)", p + 1)) {
        ++lines;
    }
    // Hives reports the value on its first run only and Other once, giving two lines for three
    // collections.
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_TRUE(logged("Hives: \\\\srv\\home\\bob/NTUSER.DAT (from %%users.userprofile%%/NTUSER.DAT) is a network path"))
        << log;
}

}  // namespace
}  // namespace qn::testing
