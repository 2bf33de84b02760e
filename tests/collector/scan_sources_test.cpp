// HASH_WALK and HASH_LIST reports and the roots listing record, none of which runs here.
#include "collector/scan_sources.h"

#include <gtest/gtest.h>

#include <regex>

#include "fixture.h"
#include "mem_store.h"
#include "run/log.h"

namespace qn::testing {
namespace {

using collector::CollectHashList;
using collector::CollectHashWalk;
using collector::HashListReportJSON;
using collector::HashWalkReportJSON;

// 2024-03-05T14:07:09.5Z
constexpr Time kStarted{1709647629, 500000000};

// The parent is a fixed "D", while the tests pass another name to the report functions. An
// expected "definition" of "Downloads" thus proves that the argument is used and not the parent.
artifacts::Source scan_source(std::string type) {
    artifacts::Source s;
    s.Parent = "D";
    s.Type = std::move(type);
    return s;
}

// A store whose entries open but refuse their content.
class RefusingStore : public store::Store {
public:
    class Sink : public store::EntrySink {
    public:
        // Overriding this overload hides the base class's other write overloads, so the using
        // declaration below brings them back for callers that write text.
        Status write(std::span<const std::uint8_t>) override { return fail("archive file: no space left"); }
        using store::EntrySink::write;
    };
    // Opening succeeds, so the failure appears only at the first write. MemStore's fail_open
    // covers the earlier failure, at opening.
    Result<store::StoredFile> store_file(std::string_view name) override {
        return store::StoredFile{std::string(name), std::make_shared<Sink>()};
    }
    Status insert_struct(std::string_view, std::string_view, const json::Value&) override { return ok(); }
    Result<std::string> load_file(std::string_view) override { return fail("none"); }
};

// Captures what the scan functions log, so that a test can compare whole messages. Logging is
// global state, which is why it is reset both before and after each test.
class ScanSourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_logging();
        // Text for the first stream is dropped and text for the second is appended to `log`.
        logging::set_streams({[](std::string_view) {}, [this](std::string_view s) { log += s; }});
    }
    // The installed stream holds a pointer to this fixture. It must be replaced before the object
    // goes away, or later logging would write into a destroyed string.
    void TearDown() override {
        logging::reset_logging();
        logging::set_streams({});
    }

    // The messages of the log lines, without their date, time and source position.
    std::vector<std::string> messages() const {
        // Requires the date, the time and a position in scan_sources.cpp before the message, so a
        // line logged from another source file doesn't match. Static, so the pattern is compiled
        // once.
        static const std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d scan_sources\.cpp:\d+: (.*)$)");
        std::vector<std::string> out;
        std::size_t pos = 0;
        while (pos < log.size()) {
            std::size_t nl = log.find('\n', pos);
            // A last line without a newline runs to the end of the text. `pos` then becomes size +
            // 1, which ends the loop.
            if (nl == std::string::npos) nl = log.size();
            std::string l = log.substr(pos, nl - pos);
            std::smatch m;
            // A line of another shape is kept with a marker rather than dropped, so the comparison
            // fails and shows the text.
            out.push_back(std::regex_match(l, m, line) ? m[1].str() : "unparsed: " + l);
            pos = nl + 1;
        }
        return out;
    }

    // Raw captured text, with the prefixes that messages() removes. It grows over the whole test
    // and is not cleared between calls.
    std::string log;
};

// The moment and the duration a stored report took, made equal for comparison.
std::string without_timing(const std::string& report) {
    // A stored report carries the real clock, while the one it is compared with is rendered from
    // fixed values. Both sides must go through this function, as it changes the text of each.
    static const std::regex started(R"("started": "[^"]*")");
    // The character set admits signs, a decimal point and an exponent, so a very short duration
    // such as 1.2e-05 is replaced whole.
    static const std::regex elapsed(R"("elapsed_seconds": [-+.e0-9]+)");
    return std::regex_replace(std::regex_replace(report, started, R"("started": "T")"), elapsed,
                              R"("elapsed_seconds": 0)");
}

// The reason as it must appear in the log line. The report test spells the same text out again, so
// a change of wording has to be made in both places.
const char kWalkStopped[] =
    "not supported on this OS (windows): HASH_WALK walks on Linux and macOS only (issues #152, #156); nothing was "
    "walked";
const char kListStopped[] =
    "not supported on this OS (windows): HASH_LIST hashes on Linux only (issue #158); the list command was not run";

TEST_F(ScanSourcesTest, HashWalkReportText) {
    auto s = scan_source("HASH_WALK");
    // The report shows the roots as the definition wrote them. The %%users.homedir%% reference
    // stays unexpanded, because no walk takes place that would need its value.
    s.Attributes.Paths = {"%%users.homedir%%\\Downloads", "C:\\Temp"};
    s.Attributes.MaxDepth = 3;
    s.Attributes.FileNames = {"*.exe"};
    s.Attributes.ExcludePaths = {"C:\\Temp\\<cache>"};
    s.Attributes.MaxSize = 1048576;
    // Comes out as budget_seconds. There is no separate timeout key in a walk report.
    s.Attributes.Timeout = 120;
    // Set to show that a walk report ignores the command: the word appears nowhere in the expected
    // text.
    s.Attributes.Cmd = "ignored";

    // The whole text is compared, so key order, indentation and the lack of a final newline are
    // all fixed here. The reason for stopping appears twice, once alone as "stopped" and once in
    // "incomplete" behind "the walk stopped: ". The two must stay in step.
    EXPECT_EQ(HashWalkReportJSON("Downloads", s, kStarted, 0.25), R"json({
  "version": 1,
  "definition": "Downloads",
  "type": "HASH_WALK",
  "os": "windows",
  "supported": false,
  "started": "2024-03-05T14:07:09.5Z",
  "rules": {
    "roots": [
      "%%users.homedir%%\\Downloads",
      "C:\\Temp"
    ],
    "max_depth": 3,
    "file_names": [
      "*.exe"
    ],
    "exclude_paths": [
      "C:\\Temp\\\u003ccache\u003e"
    ],
    "max_size": 1048576,
    "budget_seconds": 120
  },
  "roots": [],
  "files": [],
  "not_taken": [],
  "summary": {
    "complete": false,
    "incomplete": [
      "the walk stopped: not supported on this OS (windows): HASH_WALK walks on Linux and macOS only (issues #152, #156); nothing was walked"
    ],
    "stopped": "not supported on this OS (windows): HASH_WALK walks on Linux and macOS only (issues #152, #156); nothing was walked",
    "full_disk_access": "unknown",
    "files_hashed": 0,
    "changed_while_hashed": 0,
    "change_not_checked": 0,
    "not_taken": {},
    "roots_walked": 0,
    "dirs_read": 0,
    "entries": 0,
    "dirs_at_max_depth": 0,
    "excluded": 0,
    "vanished": 0,
    "bytes_hashed": 0,
    "elapsed_seconds": 0.25
  }
})json");
}

TEST_F(ScanSourcesTest, HashListReportText) {
    auto s = scan_source("HASH_LIST");
    s.Attributes.Cmd = "find";
    // Joined to the command with single spaces, giving "find / -xdev -type f". No quoting is
    // involved for these arguments.
    s.Attributes.Args = {"/", "-xdev", "-type", "f"};
    s.Attributes.MaxPaths = 5000;
    // A list takes its files from the command, so these paths must not show up; "roots" stays
    // empty.
    s.Attributes.Paths = {"ignored"};

    // No timeout is set, so the default of 600 appears twice: as timeout_seconds of the command
    // and as budget_seconds of the hashing. "incomplete" has two reasons here, the command that
    // didn't run and the hashing that stopped. The raw string needs its json delimiter, because
    // the text contains a parenthesis followed by a quote, which would end a plain one.
    EXPECT_EQ(HashListReportJSON("Listing", s, kStarted, 1.5), R"json({
  "version": 1,
  "definition": "Listing",
  "type": "HASH_LIST",
  "os": "windows",
  "supported": false,
  "started": "2024-03-05T14:07:09.5Z",
  "command": {
    "command_line": "find / -xdev -type f",
    "timeout_seconds": 600,
    "errors": [
      "not run: HASH_LIST is not supported on this OS (windows)"
    ],
    "stdout_bytes": 0,
    "stderr_other_lines": 0
  },
  "rules": {
    "max_paths_per_root": 5000,
    "budget_seconds": 600
  },
  "roots": [],
  "files": [],
  "not_taken": [],
  "summary": {
    "complete": false,
    "incomplete": [
      "the list command did not run (see command.errors)",
      "the hashing stopped: not supported on this OS (windows): HASH_LIST hashes on Linux only (issue #158); the list command was not run"
    ],
    "stopped": "not supported on this OS (windows): HASH_LIST hashes on Linux only (issue #158); the list command was not run",
    "listed": 0,
    "listing_vanished": 0,
    "files_hashed": 0,
    "vanished": 0,
    "not_hashed": 0,
    "not_reached": 0,
    "changed_while_hashed": 0,
    "change_not_checked": 0,
    "not_taken": {},
    "roots_walked": 0,
    "roots_at_max_paths": 0,
    "bytes_hashed": 0,
    "elapsed_seconds": 1.5
  }
})json");
}

// Unset optional rules are left out; unset lists that are always written are null.
TEST_F(ScanSourcesTest, UnsetRulesAreLeftOutOrNull) {
    const std::string walk = HashWalkReportJSON("W", scan_source("HASH_WALK"), kStarted, 0);
    // The match runs from the opening of "rules" to its closing brace, so an extra key would break
    // it. Roots and file_names are null and max_depth is written even as 0, while exclude_paths
    // and max_size are absent.
    EXPECT_NE(walk.find(R"(
  "rules": {
    "roots": null,
    "max_depth": 0,
    "file_names": null,
    "budget_seconds": 600
  },
)"),
              std::string::npos)
        << walk;

    auto s = scan_source("HASH_LIST");
    s.Attributes.Cmd = "lister";
    const std::string list = HashListReportJSON("L", s, kStarted, 0);
    // For a list an unset max_paths_per_root is left out rather than written as 0, which leaves
    // the budget as the only rule.
    EXPECT_NE(list.find(R"(
  "rules": {
    "budget_seconds": 600
  },
)"),
              std::string::npos)
        << list;
    // With no arguments there must be no trailing space after the command.
    EXPECT_NE(list.find(R"("command_line": "lister",)"), std::string::npos) << list;
}

TEST_F(ScanSourcesTest, BudgetIsTheTimeoutOr600BelowOne) {
    struct Case {
        int timeout;
        std::string seconds;
    } cases[] = {{-5, "600"}, {0, "600"}, {1, "1"}, {45, "45"}, {1800, "1800"}};
    for (const auto& c : cases) {
        auto walk = scan_source("HASH_WALK");
        walk.Attributes.Timeout = c.timeout;
        auto list = scan_source("HASH_LIST");
        list.Attributes.Timeout = c.timeout;
        // The newline directly after the number keeps "1" from matching the start of "1800". It
        // also holds the key to the last place in "rules", since a comma would come first
        // otherwise.
        const std::string budget = "\"budget_seconds\": " + c.seconds + "\n";
        EXPECT_NE(HashWalkReportJSON("W", walk, kStarted, 0).find(budget), std::string::npos) << c.timeout;
        const std::string l = HashListReportJSON("L", list, kStarted, 0);
        EXPECT_NE(l.find(budget), std::string::npos) << c.timeout;
        // Here a comma follows, because "errors" comes after the timeout in the command block.
        EXPECT_NE(l.find("\"timeout_seconds\": " + c.seconds + ",\n"), std::string::npos) << c.timeout;
    }
}

TEST_F(ScanSourcesTest, HashWalkStoresItsReportAndLogsOneLine) {
    MemStore store;
    auto s = scan_source("HASH_WALK");
    s.Attributes.Paths = {"C:\\Users"};
    // The name passed in makes the entry name, with its space kept, under the hashwalk directory.
    ASSERT_TRUE(CollectHashWalk(store, "Users Walk", s));

    ASSERT_EQ(store.entries.size(), 1u);
    ASSERT_TRUE(store.entries.contains("hashwalk/Users Walk.json"));
    const std::string& stored = store.entries["hashwalk/Users Walk.json"];
    // The expected report is rendered with a fixed start and a duration of 0, then both are
    // stripped of their timing. All other text must agree.
    EXPECT_EQ(without_timing(stored), without_timing(HashWalkReportJSON("Users Walk", s, kStarted, 0)));
    // The result is a stored file only; no record is inserted beside it.
    EXPECT_TRUE(store.records.empty());

    // The parentheses at the end repeat the report's "incomplete" reason. The first piece is made
    // a std::string because two character pointers can't be added.
    EXPECT_EQ(messages(), std::vector<std::string>{std::string("HASH_WALK Users Walk: 0 file(s) hashed, not taken map[], "
                                                               "complete=false (full disk access unknown) (the walk "
                                                               "stopped: ") +
                                                   kWalkStopped + ")"});
}

TEST_F(ScanSourcesTest, HashListStoresItsReportAndLogsOneLine) {
    MemStore store;
    auto s = scan_source("HASH_LIST");
    s.Attributes.Cmd = "find";
    s.Attributes.Args = {"/"};
    ASSERT_TRUE(CollectHashList(store, "Listing", s));

    ASSERT_EQ(store.entries.size(), 1u);
    ASSERT_TRUE(store.entries.contains("hashlist/Listing.json"));
    EXPECT_EQ(without_timing(store.entries["hashlist/Listing.json"]),
              without_timing(HashListReportJSON("Listing", s, kStarted, 0)));

    // With two reasons for being incomplete, the line joins them with a semicolon, in the same
    // order as in the report.
    EXPECT_EQ(messages(), std::vector<std::string>{
                              std::string("HASH_LIST Listing: 0 path(s) listed, 0 hashed, 0 vanished, 0 not hashed, 0 "
                                          "not reached, not taken map[], complete=false (the list command did not run "
                                          "(see command.errors); the hashing stopped: ") +
                              kListStopped + ")"});
}

TEST_F(ScanSourcesTest, StoreFailuresAreReturned) {
    MemStore full;
    // Makes the store refuse to open an entry, so the functions fail before there is anything to
    // write.
    full.fail_open = true;
    auto walk = CollectHashWalk(full, "W", scan_source("HASH_WALK"));
    ASSERT_FALSE(walk);
    // The store's own error text comes back unchanged, with no prefix added.
    EXPECT_EQ(walk.error().text(), "store is full");
    auto list = CollectHashList(full, "L", scan_source("HASH_LIST"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "store is full");

    RefusingStore refusing;
    // This time the entry opens and the write fails. A result that was dropped after opening would
    // report success for a file without content.
    auto written = CollectHashWalk(refusing, "W", scan_source("HASH_WALK"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "archive file: no space left");
    written = CollectHashList(refusing, "L", scan_source("HASH_LIST"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "archive file: no space left");
}

TEST_F(ScanSourcesTest, FilesListOneCompactObjectPerLine) {
    json::Object a, b;
    a.add("path", "C:/a.exe").add("size", 1).add("sha256", "00ff");
    // Covers two details of the writer: angle brackets are escaped inside a compact object too,
    // and a null member is written out instead of being left out.
    b.add("path", "C:/b <1>.dll").add("size", 2).add("changed_while_hashed", nullptr);
    const std::vector<json::Value> two = {a, b};

    // Objects are indented by four spaces and the closing bracket by two, which fits the place of
    // "files" one level deep in a report. Each object takes one line however many members it has.
    EXPECT_EQ(collector::FilesListJSON(two),
              "[\n"
              R"(    {"path":"C:/a.exe","size":1,"sha256":"00ff"},)"
              "\n"
              R"(    {"path":"C:/b \u003c1\u003e.dll","size":2,"changed_while_hashed":null})"
              "\n  ]");
    // An empty list has no line breaks, just as "files" appears in the full reports above.
    EXPECT_EQ(collector::FilesListJSON({}), "[]");
}

TEST_F(ScanSourcesTest, CountsPrintAsGoMaps) {
    struct Case {
        std::map<std::string, std::int64_t> counts;
        std::string text;
    } cases[] = {
        {{}, "map[]"},
        {{{"swapped", 2}}, "map[swapped:2]"},
        {{{"unreadable", 3}, {"permission_denied", 1}, {"would_block", 0}},
         "map[permission_denied:1 unreadable:3 would_block:0]"},
    };
    for (const auto& c : cases) EXPECT_EQ(collector::CountsText(c.counts), c.text);
}

TEST_F(ScanSourcesTest, RootsListingProcessRecord) {
    auto s = scan_source("COMMAND");
    s.Attributes.Cmd = "lister.exe";
    s.Attributes.Args = {"--roots", "all"};
    s.Attributes.RootsFrom = "lister";
    const std::string error = "not run: roots_from is not supported on this OS (windows, issue #186)";

    const std::string record = json::compact(collector::RootsListingProcess("Roots", s, 600));
    // The id must be a random UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b. As its digits can't be predicted, the pattern takes it off and the rest of the record is
    // compared exactly.
    static const std::regex id(R"(^\{"id":"process--[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(record, m, id)) << record;
    EXPECT_EQ(m.suffix().str(), R"("artifact":"Roots","type":"process","name":"lister.exe",)"
                                R"("command_line":"lister.exe --roots all",)"
                                R"x("errors":["not run: roots_from is not supported on this OS (windows, issue #186)"],)x"
                                R"("timeout_seconds":600})");
    // The one logged message is the same text that the record holds in "errors".
    EXPECT_EQ(messages(), std::vector<std::string>{error});

    // Without arguments the command line is the command; the ids are fresh.
    s.Attributes.Args.clear();
    const std::string bare = json::compact(collector::RootsListingProcess("Roots", s, 45));
    EXPECT_NE(bare.find(R"("name":"lister.exe","command_line":"lister.exe","errors":)"), std::string::npos) << bare;
    // The timeout is the argument of the call, not an attribute of the source, which was left
    // unset.
    EXPECT_NE(bare.find(R"(,"timeout_seconds":45})"), std::string::npos) << bare;
    // The prefix `{"id":"process--` has 16 characters, so the first 50 cover 34 of the UUID's 36.
    // The comparison stays inside the id, and the different command lines can't make it pass.
    EXPECT_NE(bare.substr(0, 50), record.substr(0, 50));
}

// What the collector does with each such source: a report, a record, a line; nothing runs.
class ScanDispatchTest : public CollectorFixture {};

TEST_F(ScanDispatchTest, EachSourceLeavesItsReportOrRecord) {
    auto& c = make();
    artifacts::Source walk = file_source("Walk", {"C:\\Users"}, "HASH_WALK");
    artifacts::Source list = file_source("List", {}, "HASH_LIST");
    list.Attributes.Cmd = "lister.exe";
    artifacts::Source roots = file_source("Roots", {}, "COMMAND");
    roots.Attributes.Cmd = "powershell.exe";
    roots.Attributes.Args = {"-c", "ls"};
    // This setting is what separates the source from an ordinary command: it gets a record saying
    // it was not run, even though a command and arguments are present.
    roots.Attributes.RootsFrom = "stdout";
    artifacts::Source home = file_source("Home", {}, "HOME_SCAN");
    for (const auto& s : {walk, list, roots, home}) c.Collect(s.Parent, s);
    // Indexing creates an empty entry if the report is missing. The search in it then finds
    // nothing, so the check still fails as it should.
    EXPECT_NE(store.entries["hashwalk/Walk.json"].find("\"supported\": false"), std::string::npos);
    EXPECT_NE(store.entries["hashlist/List.json"].find("\"command_line\": \"lister.exe\""), std::string::npos);
    auto recs = store.records_of("Roots");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs.begin()->second.find(R"x("name":"powershell.exe","command_line":"powershell.exe -c ls","errors":["not run: roots_from is not )x"
                                        R"x(supported on this OS (windows, issue #186)"],"timeout_seconds":600})x"),
              std::string::npos)
        << recs.begin()->second;
    // The record is stored under a key that contains its process id.
    EXPECT_NE(recs.begin()->first.find("process--"), std::string::npos);
    EXPECT_TRUE(logged("HOME_SCAN (Home) is disabled in this build ("));
    // Only the walk and the list store files. The COMMAND source leaves a record, and HOME_SCAN
    // just a log line.
    EXPECT_EQ(store.entries.size(), 2u);
}

}  // namespace
}  // namespace qn::testing
