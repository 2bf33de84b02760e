/*
 * Tests patterns that name a stream after a file pattern, and how the outcome of a walk is turned
 * into a usable list of matches. ParseStreamPattern separates the file part from the stream name,
 * GlobStreams checks the stream on the files found, and GlobUsable adds the judging that JudgeGlob
 * does on a finished result. Limits and unreadable directories reach the caller through recorders
 * as well as through the log. The judging test builds its results by hand, so it needs no files.
 */
#include "doublestar/streams.h"

#include "doublestar/glob_fixture.h"

namespace qn::doublestar {
namespace {

using Paths = std::vector<std::string>;

TEST(ParseStreamPattern, NeedsAStreamAfterAWildcardFileName) {
    struct Case {
        const char* pattern;
        const char* file;  // nullptr: not a stream pattern
        const char* stream;
    };
    const Case cases[] = {
        {"C/Users/*/Downloads/**8:Zone.Identifier", "C/Users/*/Downloads/**8", "Zone.Identifier"},
        {"C/x/*.exe:Zone.Identifier", "C/x/*.exe", "Zone.Identifier"},
        {"C/x/a?:s", "C/x/a?", "s"},
        {"C/*/a:b:c", "C/*/a:b", "c"},                  // the last ":" names the stream
        {"C/x/file:Zone.Identifier", nullptr, nullptr},  // no wildcard before: a plain path
        {"C/x/*/file:$DATA", "C/x/*/file", "$DATA"},
        {"C/x/*:", nullptr, nullptr},                    // ":" last
        {"C/x/:s*", nullptr, nullptr},                   // ":" first, and a wildcard after
        {"C/*/x:s*", nullptr, nullptr},
        {"C/*/x:{s}", nullptr, nullptr},
        {"C/*:s/x", nullptr, nullptr},                   // not in the last component
        {"C/x/*.txt", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto sp = ParseStreamPattern(c.pattern);
        // The row ends here for a rejected pattern, since there is neither a result to read nor an
        // expected text to compare with.
        if (c.file == nullptr) {
            EXPECT_FALSE(sp) << c.pattern;
            continue;
        }
        ASSERT_TRUE(sp) << c.pattern;
        EXPECT_EQ(sp->file, c.file);
        EXPECT_EQ(sp->stream, c.stream);
    }
}

class Streams : public GlobFixture {};

TEST_F(Streams, ZoneIdentifierOfEveryFileUpToEightLevelsBelowDownloads) {
    fs.AddStream("C/Users/alice/Downloads/setup.exe", "Zone.Identifier");
    fs.AddFile("C/Users/alice/Downloads/notes.txt");
    // Depth counts the file as well: a to g are seven directories and level8.zip is the eighth
    // level. The extra h in the next path puts level9.zip on the ninth, beyond **8.
    fs.AddStream("C/Users/bob/Downloads/a/b/c/d/e/f/g/level8.zip", "Zone.Identifier");
    fs.AddStream("C/Users/bob/Downloads/a/b/c/d/e/f/g/h/level9.zip", "Zone.Identifier");
    // This file is within reach but lacks the requested stream. It has to drop out silently, which
    // the empty log confirms.
    fs.AddStream("C/Users/bob/Downloads/a/other.doc", "Other");

    UsableMatches u = GlobUsable(fs, "C/Users/*/Downloads/**8:Zone.Identifier", GlobRecorders{});
    EXPECT_TRUE(u.usable);
    EXPECT_EQ(u.matches, (Paths{"C/Users/alice/Downloads/setup.exe:Zone.Identifier",
                                "C/Users/bob/Downloads/a/b/c/d/e/f/g/level8.zip:Zone.Identifier"}));
    EXPECT_TRUE(logs.empty());

    // a plain path with a stream is a literal path like any other
    EXPECT_EQ(GlobStreams(fs, "C/Users/alice/Downloads/setup.exe:Zone.Identifier").matches,
              (Paths{"C/Users/alice/Downloads/setup.exe:Zone.Identifier"}));
}

TEST_F(Streams, StreamsThatCannotBeCheckedAreKeptForTheFirstTwenty) {
    for (int i = 0; i < 26; ++i) {
        // Adding 100 keeps all names at three digits, f100 to f125, so text order equals number
        // order and the first twenty failures are f101 to f120.
        std::string f = "C/d/f" + std::to_string(100 + i);
        fs.AddFile(f);
        if (i == 0) continue;  // absent, quietly
        fs.FailStat(f + ":Zone.Identifier", Error("denied " + std::to_string(i)));
    }
    // This error text alone marks the stream as absent. So f100 is neither recorded nor counted,
    // and 25 of the 26 files remain as failures.
    fs.FailStat("C/d/f100:Zone.Identifier", Error("Element not found."));
    GlobResult r = GlobStreams(fs, "C/d/*:Zone.Identifier");
    EXPECT_FALSE(r.error);
    ASSERT_EQ(r.matches.size(), 20u);
    EXPECT_EQ(r.matches.front(), "C/d/f101:Zone.Identifier");
    EXPECT_EQ(r.matches.back(), "C/d/f120:Zone.Identifier");
    // The examples begin at "denied 21" because they are taken from the failures beyond the twenty
    // recorded ones, whose paths are not in the matches.
    EXPECT_EQ(logs, (Paths{"C/d/*:Zone.Identifier: the stream of 25 file(s) could not be checked; 20 of them "
                           "are recorded, the rest only counted here (e.g. [denied 21 denied 22 denied 23])"}));
}

TEST_F(Streams, JudgingAWalk) {
    std::vector<std::pair<std::string, int>> truncated;
    std::vector<std::string> unreadable;
    GlobRecorders rec;
    rec.truncated = [&](const std::string& p, int kept) { truncated.emplace_back(p, kept); };
    rec.unreadable = [&](const std::string& p, int count, const std::vector<std::string>& sample) {
        unreadable.push_back(p + " " + std::to_string(count) + " " + std::to_string(sample.size()));
    };

    // An interrupted walk still yields what it had found. The unreadable recorder gets the count
    // and the samples, here 2 and 2.
    GlobResult stopped;
    stopped.matches = {"a", "b"};
    stopped.error = ErrStopped;
    stopped.report.UnreadableDirs = 2;
    stopped.report.UnreadableSample = {"x: denied", "y: denied"};
    UsableMatches u = JudgeGlob("C/**", stopped, rec);
    EXPECT_TRUE(u.usable);
    EXPECT_EQ(u.matches, (Paths{"a", "b"}));
    EXPECT_EQ(unreadable, (Paths{"C/** 2 2"}));

    // Reaching the limit is not a failure either: the three matches are kept and their number goes
    // to the truncated recorder.
    GlobResult many;
    many.matches = {"a", "b", "c"};
    many.error = ErrTooManyMatches;
    u = JudgeGlob("C/*", many, rec);
    EXPECT_TRUE(u.usable);
    EXPECT_EQ(u.matches.size(), 3u);
    EXPECT_EQ(truncated, (std::vector<std::pair<std::string, int>>{{"C/*", 3}}));

    // A syntax error is the one case here that makes the result unusable, so a caller can tell it
    // from a pattern that matched nothing.
    GlobResult bad;
    bad.error = ErrBadPattern;
    u = JudgeGlob("C/[x", bad, rec);
    EXPECT_FALSE(u.usable);
    EXPECT_TRUE(u.matches.empty());

    GlobResult fine;
    fine.matches = {"z"};
    u = JudgeGlob("C/z", fine, rec);
    EXPECT_TRUE(u.usable);

    EXPECT_EQ(logs, (Paths{
                        "C/**: 2 director(ies) could not be read, their contents are missing (e.g. [x: denied y: denied])",
                        "C/**: doublestar: walk stopped (the collection was interrupted) (2 matches so far)",
                        "C/*: doublestar: too many matches, list truncated (kept the 3 shallowest)",
                        "syntax error in pattern",
                    }));
}

// The collector's recorders are found by their interfaces.
class Collector : public artifacts::Quarrion, public artifacts::GlobTruncationRecorder {
public:
    // The overrides that return nothing useful exist to make the class concrete; the test depends
    // on GlobTruncated alone.
    void Collect(const std::string&, const artifacts::Source&) override {}
    artifacts::View* FS() override { return nullptr; }
    std::vector<std::string> Prefixes() override { return {}; }
    artifacts::View* Registry() override { return nullptr; }
    Result<std::vector<std::string>> Resolve(const std::string&) override { return std::vector<std::string>{}; }
    void GlobTruncated(const std::string& pattern, int kept) override { got.emplace_back(pattern, kept); }
    std::vector<std::pair<std::string, int>> got;
};

TEST_F(Streams, CollectorRecordsTruncation) {
    // The limit has to be in place before the walk. With three files and room for two, c is left
    // out and the recorder gets 2, the number kept.
    SetMaxMatches(2);
    for (const char* f : {"a", "b", "c"}) fs.AddFile(std::string("C/") + f);
    Collector c;
    UsableMatches u = GlobUsable(fs, "C/*", c);
    EXPECT_TRUE(u.usable);
    EXPECT_EQ(u.matches, (Paths{"C/a", "C/b"}));
    EXPECT_EQ(c.got, (std::vector<std::pair<std::string, int>>{{"C/*", 2}}));
}

}  // namespace
}  // namespace qn::doublestar
