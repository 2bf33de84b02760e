/*
 * Checks how critical errors are recorded, traced to the line that threw them, and worked into the
 * run's final error and the archive's incomplete entry. The tests first set the progress (phase,
 * artifact, source), because a record picks it up at the moment it is made. They then report an
 * error and read it back as a list, as a message or as stored JSON. Progress and records are
 * shared state, so each test starts with an object that clears both and captures the log.
 */
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <vector>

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
    // The records are cleared on the way out too, so that none reaches a test that does not clear
    // them itself.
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
    // Of 25 errors the first 20 are kept and the other 5 merely counted.
    EXPECT_EQ(list->second, 5);
    EXPECT_EQ(list->first.front().value, "boom 0");
    auto p = panicErr();
    ASSERT_TRUE(p);
    // "24 more" counts the 19 other listed errors and the 5 unlisted ones, everything but the one
    // quoted.
    EXPECT_EQ(p->message(),
              "a critical error (a panic: boom 0) ended the source early (artifact WindowsRunKeys), and 24 more; "
              "the collection went on with the rest");
    // A run that ended without error, or by the interrupt, ends with the critical error.
    EXPECT_EQ(withPanics(ok()).error().text(), p->message());
    EXPECT_EQ(withPanics(fail(errInterrupted())).error().text(), p->message());
    // An error of another kind is the run's own and must not be hidden by the panics.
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
    // A value of 1000 characters is cut to 300 and gets three dots, which keeps the record small
    // and shows that something is missing.
    auto r = notePanic(std::string(1000, 'v'), "the source");
    EXPECT_EQ(r.value, std::string(300, 'v') + "...");
    EXPECT_EQ(r.artifact, "A");
    EXPECT_EQ(r.source, "1 of 1: FILE \\x");
    auto bad = notePanic("line\nbreak", "the source");
    EXPECT_EQ(bad.value, "\"line\\nbreak\"");  // not printable as it stands: quoted

    setPhase("closing");
    // A is still the artifact set last, but an error during closing does not belong to it, so the
    // record leaves artifact and source empty.
    auto c = notePanic("late", "the collection");
    EXPECT_TRUE(c.artifact.empty());
    EXPECT_TRUE(c.source.empty());
    // The one that ended the collection is the run's critical error, even if not first.
    EXPECT_EQ(panicErr()->record.value, "late");
    EXPECT_EQ(panicErr()->message(), "a critical error (a panic: late) ended the collection early (phase closing), "
                                     "and 2 more");
    // An empty artifact is left out of the JSON instead of being written as "". The expected
    // beginning stops right before the time, which varies.
    std::string json = json::compact(json::Value(c.to_json()));
    EXPECT_EQ(json.find("\"artifact\""), std::string::npos);
    EXPECT_EQ(json.rfind("{\"ended\":\"the collection\",\"phase\":\"closing\",\"value\":\"late\",\"time\":\"", 0), 0u)
        << json;
}

// Where the critical errors below are raised: out of line, so that each has a frame of its
// own, and each on one line, the line its site must name.
const int kRaiseLine = __LINE__ + 1;
[[gnu::noinline]] void raiseIn(const std::string& what) { throw std::runtime_error(what); }
// The function has to stay on the very next line, as this constant is its own line number plus
// one; even a comment between them would break the site test. The addition after at() leaves
// elementOf something to do on return, so the call cannot turn into a tail jump that loses its
// frame.
const int kElementLine = __LINE__ + 1;
[[gnu::noinline]] int elementOf(const std::vector<int>& v, std::size_t i) { return v.at(i) + 1; }

// For example, siteOf("raiseIn", 70) gives "qn::run::(anonymous namespace)::raiseIn
// (panics_test.cpp:70)".
std::string siteOf(const std::string& function, int line) {
    return "qn::run::(anonymous namespace)::" + function + " (panics_test.cpp:" + std::to_string(line) + ")";
}

// The ways the run catches and reports a critical error.
struct CatchCase {
    const char* name;
    void (*raiseAndReport)();
};

// The cases differ in when the value is taken and which function reports it. All of them throw
// through raiseIn, so one expected site serves for the whole table.
const CatchCase kCatchCases[] = {
    {"reported in its handler (a definition)",
     [] {
         try {
             raiseIn("in the handler");
         } catch (...) {
             artifactPanicked(panicValue(std::current_exception()));
         }
     }},
    {"reported after its handler ended (a source)",
     [] {
         std::string value;
         try {
             raiseIn("after the handler");
         } catch (...) {
             // The text is taken while the exception is current, but reported once the handler has
             // ended, so the site has to outlast the handler.
             value = panicValue(std::current_exception());
         }
         sourcePanicked(value);
     }},
    {"rethrown before it is caught (the collection)",
     [] {
         try {
             try {
                 raiseIn("rethrown");
             } catch (...) {
                 // Passes on the same exception. The site must remain the line in raiseIn, not
                 // this one.
                 throw;
             }
         } catch (...) {
             (void)collectionPanicked(panicValue(std::current_exception()));
         }
     }},
    {"kept and raised again from an exception_ptr",
     [] {
         std::exception_ptr kept;
         try {
             raiseIn("kept");
         } catch (...) {
             // The pointer keeps the exception alive beyond its handler. Raising it again below
             // starts from a new place, which must not replace the first site.
             kept = std::current_exception();
         }
         try {
             std::rethrow_exception(kept);
         } catch (...) {
             artifactPanicked(panicValue(std::current_exception()));
         }
     }},
};

TEST(PanicSites, NameTheFunctionFileAndLineOfTheThrowAndLogItsStack) {
    const std::string site = siteOf("raiseIn", kRaiseLine);
    for (const auto& c : kCatchCases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that the list holds exactly one record and the log just that
        // case's lines.
        Quiet q;
        setPhase("collecting");
        c.raiseAndReport();
        auto list = panicList();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->first.size(), 1u);
        EXPECT_EQ(list->first[0].at, site);
        EXPECT_NE(panicErr()->message().find(", at " + site + ")"), std::string::npos) << panicErr()->message();
        // The stack logged is the throw's: the catch site's has no frame of raiseIn, long unwound.
        const std::string err = q.log.err();
        const std::string head = "(phase collecting, artifact \"\", source \"\", at " + site + ")";
        auto line_end = err.find("the collection ends with an error \n");
        ASSERT_NE(err.find(head), std::string::npos) << err;
        ASSERT_NE(line_end, std::string::npos) << err;
        // The search starts behind the heading, which already names the site, so a match here has
        // to come from the stack.
        EXPECT_NE(err.find(site, line_end), std::string::npos) << err;
    }
    // A record made with no exception at hand takes no site from an earlier throw.
    Quiet q;
    // Caught without being reported: its site must not stick to the unrelated record made next.
    try {
        raiseIn("handled long ago");
    } catch (const std::exception&) {
    }
    EXPECT_EQ(notePanic("not thrown", "the source").at, "");
}

TEST(PanicSites, AThrowInsideTheStandardLibraryNamesOurCaller) {
#ifndef _WIN32
    GTEST_SKIP() << "on Linux the shared C++ runtime throws without passing through the program's wrapper";
#endif
    Quiet q;
    setPhase("collecting");
    const std::vector<int> v{1, 2};
    try {
        (void)elementOf(v, 7);
    } catch (...) {
        artifactPanicked(panicValue(std::current_exception()));
    }
    auto list = panicList();
    ASSERT_TRUE(list);
    // Index 7 in a vector of two makes at() throw from within the library. The site has to pass
    // over the library's frames and name elementOf.
    EXPECT_EQ(list->first.at(0).at, siteOf("elementOf", kElementLine));
    EXPECT_NE(list->first.at(0).value.find("vector"), std::string::npos) << list->first.at(0).value;
}

using RecordStore = testing::MemoryRunStore;

TEST(Incomplete, InterruptedVariantNamesTheStopAndThePanics) {
    Quiet q;
    setPhase("collecting");
    // The second of three artifacts, which leaves one for "artifacts_not_started".
    setArtifact("B", 2, 3);
    sourcePanicked("boom");
    RecordStore store;
    bool recorded = writeIncomplete(store, fail(errInterrupted()));
    EXPECT_FALSE(recorded);  // only an archive failure asks for it
    const std::string text = store.content(kIncompleteEntry);
    // Tests the beginning of the entry, which fixes the order of the keys and the indentation. The
    // first panic's time comes later and is left unchecked.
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
    // The status is ok, yet the entry is written, because the recorded panic ended the collection.
    writeIncomplete(store, ok());
    const std::string first = store.content(kIncompleteEntry);
    EXPECT_NE(first.find("\"stop\": \"a critical error (a panic) in the collector\""), std::string::npos) << first;
    EXPECT_NE(first.find("\"reason\": \"a critical error (a panic) in the collector stopped the collection: a critical "
                         "error (a panic: walk broke) ended the collection early (artifact A)\""),
              std::string::npos)
        << first;
    // The emergency close finds it there and leaves it.
    (void)store.StoreText(kIncompleteEntry, "kept");
    // The marker stored above would be lost if this wrote the entry again.
    writePanicked(store);
    EXPECT_EQ(store.content(kIncompleteEntry), "kept");
}

TEST(Incomplete, NothingIsWrittenForACompleteRun) {
    Quiet q;
    RecordStore store;
    // With an ok status and no panic recorded, not even an empty entry may be stored.
    EXPECT_FALSE(writeIncomplete(store, ok()));
    EXPECT_TRUE(store.names().empty());
}

}  // namespace
}  // namespace qn::run
