#include <gtest/gtest.h>

#include "run/driver.h"
#include "run/incomplete.h"
#include "run/log.h"
#include "run/panics.h"
#include "run/progress.h"
#include "test_support.h"

namespace qn::run {
namespace {

struct Quiet {
    testing::CapturedLog log;
    Quiet() {
        resetPanics();
        resetProgress();
    }
    ~Quiet() { resetPanics(); }
};

TEST(Panics, TwentyListedTheRestCountedAndTheMessageSaysHowManyMore) {
    Quiet q;
    setPhase("collecting");
    setArtifact("WindowsRunKeys", 3, 10);
    for (int i = 0; i < 25; ++i) sourcePanicked("boom " + std::to_string(i));
    auto list = panicList();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->first.size(), 20u);
    EXPECT_EQ(list->second, 5);
    EXPECT_EQ(list->first.front().value, "boom 0");
    auto p = panicErr();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->message(),
              "a critical error (a panic: boom 0) ended the source early (artifact WindowsRunKeys), and 24 more; "
              "the collection went on with the rest");
    // A run that ended without error, or by the interrupt, ends with the critical error.
    EXPECT_EQ(withPanics(ok()).error().text(), p->message());
    EXPECT_EQ(withPanics(fail(errInterrupted())).error().text(), p->message());
    EXPECT_EQ(withPanics(fail("other")).error().text(), "other");
}

TEST(Panics, RecordsAreCutSafeAndClosingOnesNameNoArtifact) {
    Quiet q;
    setPhase("collecting");
    setArtifact("A", 1, 2);
    artifacts::Source s;
    s.Type = "FILE";
    s.Attributes.Paths = {"\\x"};
    setSource(1, 1, s);
    auto r = notePanic(std::string(1000, 'v'), "the source");
    EXPECT_EQ(r.value, std::string(300, 'v') + "...");
    EXPECT_EQ(r.artifact, "A");
    EXPECT_EQ(r.source, "1 of 1: FILE \\x");
    auto bad = notePanic("line\nbreak", "the source");
    EXPECT_EQ(bad.value, "\"line\\nbreak\"");  // not printable as it stands: quoted

    setPhase("closing");
    auto c = notePanic("late", "the collection");
    EXPECT_TRUE(c.artifact.empty());
    EXPECT_TRUE(c.source.empty());
    // The one that ended the collection is the run's critical error, even if not first.
    EXPECT_EQ(panicErr()->record.value, "late");
    EXPECT_EQ(panicErr()->message(), "a critical error (a panic: late) ended the collection early (phase closing), "
                                     "and 2 more");
    std::string json = json::compact(json::Value(c.to_json()));
    EXPECT_EQ(json.find("\"artifact\""), std::string::npos);
    EXPECT_EQ(json.rfind("{\"ended\":\"the collection\",\"phase\":\"closing\",\"value\":\"late\",\"time\":\"", 0), 0u)
        << json;
}

using RecordStore = testing::MemoryRunStore;

TEST(Incomplete, InterruptedVariantNamesTheStopAndThePanics) {
    Quiet q;
    setPhase("collecting");
    setArtifact("B", 2, 3);
    sourcePanicked("boom");
    RecordStore store;
    bool recorded = writeIncomplete(store, fail(errInterrupted()));
    EXPECT_FALSE(recorded);  // only an archive failure asks for it
    const std::string text = store.content(kIncompleteEntry);
    EXPECT_EQ(text.rfind("{\n  \"incomplete\": true,\n  \"cut_short\": false,\n  \"reason\": \"the collection was "
                         "interrupted by a signal: it stopped at the next path, command or artifact and closed the "
                         "archive normally; and a critical error (a panic: boom) ended the source early (artifact B); "
                         "the collection went on with the rest (panics)\",\n  \"stop\": \"a signal\",\n  \"phase\": "
                         "\"collecting\",\n  \"artifact\": \"B\",\n  \"artifact_index\": 2,\n  \"artifact_count\": 3,"
                         "\n  \"artifacts_not_started\": 1,\n  \"panics\": [\n    {\n      \"ended\": \"the source\",",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\"note\": \"the archive holds every entry collected before the stop"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
}

TEST(Incomplete, CriticalErrorVariantIsWrittenOnce) {
    Quiet q;
    setPhase("collecting");
    setArtifact("A", 1, 1);
    (void)collectionPanicked("walk broke");
    RecordStore store;
    writeIncomplete(store, ok());
    const std::string first = store.content(kIncompleteEntry);
    EXPECT_NE(first.find("\"stop\": \"a critical error (a panic) in the collector\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"reason\": \"a critical error (a panic) in the collector stopped the collection: a critical "
                         "error (a panic: walk broke) ended the collection early (artifact A)\""),
              std::string::npos)
        << first;
    // The emergency close finds it there and leaves it.
    (void)store.StoreText(kIncompleteEntry, "kept");
    writePanicked(store);
    EXPECT_EQ(store.content(kIncompleteEntry), "kept");
}

TEST(Incomplete, NothingIsWrittenForACompleteRun) {
    Quiet q;
    RecordStore store;
    EXPECT_FALSE(writeIncomplete(store, ok()));
    EXPECT_TRUE(store.names().empty());
}

}  // namespace
}  // namespace qn::run
