/*
 * Tests the size accounting that sits between a run and its store, and the summary written from
 * it. SizeTracker wraps the in-memory Inner store: bytes go through the tracker's writer into
 * Inner, and are charged to the artifact last named with setCurrent, so that call has to come
 * before the writes. Tests then read summary() directly, or let writeSizeSummary put it into a
 * TextStore and check the JSON entries and log lines.
 */
#include <gtest/gtest.h>

#include <map>

#include "run/log.h"
#include "run/sizes.h"
#include "store/failure.h"
#include "test_support.h"

namespace qn::run {
namespace {

// An in-memory store whose writes can be refused as "left out of the archive".
class Inner final : public store::Store {
public:
    std::map<std::string, std::string> entries;
    bool leave_out_next = false;

    // The writer handed out for one entry. It holds a plain pointer to its store, so the Inner
    // must outlive every sink it gave out.
    struct Sink : store::EntrySink {
        Inner* owner;
        std::string name;
        Status write(std::span<const std::uint8_t> d) override {
            // The flag is not cleared here: once it is set, each later write is refused, through
            // whichever sink it comes.
            if (owner->leave_out_next) {
                store::ArchiveError ae;
                ae.failure.what = "entry";
                ae.failure.entry = name;
                ae.failure.left_out = true;
                ae.failure.error = "disk full";
                // The entry's name and left_out travel inside the error, which is how a wrapper
                // can tell a dropped entry from another failure. Nothing of the refused piece is
                // stored.
                return fail(ae.to_error());
            }
            // Appends, so an entry written in several pieces ends up whole.
            owner->entries[name].append(reinterpret_cast<const char*>(d.data()), d.size());
            return ok();
        }
    };
    Result<store::StoredFile> store_file(std::string_view name) override {
        auto s = std::make_shared<Sink>();
        s->owner = this;
        s->name = std::string(name);
        // Creates the entry at once, so one that is opened but never written exists with empty
        // content.
        entries[s->name];
        return store::StoredFile{s->name, s};
    }
    Status insert_struct(std::string_view t, std::string_view id, const json::Value& v) override {
        // Stored in compact form, the form whose length the record sizes in these tests match.
        entries["artifacts/" + std::string(t) + "/" + std::string(id) + ".json"] = json::compact(v);
        return ok();
    }
    // An unknown name throws std::out_of_range from at() and does not come back as a failed
    // Result.
    Result<std::string> load_file(std::string_view name) override { return entries.at(std::string(name)); }
};

// Stores one entry of the given size through the tracker. The ASSERT macros need a function
// returning void, and a failure leaves only this helper; the calling test goes on.
void put(SizeTracker& t, const std::string& name, std::size_t bytes) {
    auto f = t.store_file(name);
    ASSERT_TRUE(f);
    std::string data(bytes, 'x');
    ASSERT_TRUE(f->writer->write(data));
}

std::vector<std::string> names(const std::vector<ArtifactSize>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.artifact);
    return out;
}

TEST(SizeTracker, CountsPerDefinitionAndOrdersBySizeThenName) {
    auto inner = std::make_shared<Inner>();
    auto t = std::make_shared<SizeTracker>(inner);
    t->setCurrent("Beta");
    put(*t, "files/h/C/b.txt", 1000);
    t->setCurrent("Alpha");
    put(*t, "files/h/C/a.txt", 600);
    put(*t, "files/h/C/a2.txt", 400);
    // The record is 16 bytes of compact JSON: two braces, four for "id", one colon and nine for
    // "file--1".
    ASSERT_TRUE(t->insert_struct("Alpha", "file--1", json::Value::raw(R"({"id":"file--1"})").value()));
    // A truncation alone is enough to list an artifact, even one that stored nothing and was never
    // made current.
    t->RecordTruncation("OnlyTruncated", "C/**", 100000, 100000);

    auto s = t->summary();
    // Alpha 1000 + 16 bytes of record, Beta 1000, OnlyTruncated 0 but listed.
    EXPECT_EQ(names(s.artifacts), (std::vector<std::string>{"Alpha", "Beta", "OnlyTruncated"}));
    // 600 + 400 + 16 = 1016, which puts Alpha ahead of Beta's 1000 although Beta was written
    // first.
    EXPECT_EQ(s.artifacts[0].bytes, 1016);
    EXPECT_EQ(s.artifacts[0].files, 2);
    EXPECT_EQ(s.artifacts[0].records, 1);
    EXPECT_EQ(s.total_bytes, 2016);
    EXPECT_EQ(s.file_count, 3);
    EXPECT_EQ(s.record_count, 1);
    // Four things were stored but three are listed: the record counts towards the bytes and not
    // among the largest entries.
    ASSERT_EQ(s.largest_entries.size(), 3u);
    // Entries are ranked one by one, so Beta's single file of 1000 leads although Alpha's total is
    // larger.
    EXPECT_EQ(s.largest_entries[0].path, "files/h/C/b.txt");
    EXPECT_EQ(inner->entries.at("files/h/C/a.txt").size(), 600u);  // content passed through
}

TEST(SizeTracker, EqualSizesAreListedByName) {
    auto t = std::make_shared<SizeTracker>(std::make_shared<Inner>());
    // Zed is used first, so an order by first use would fail the check below.
    t->setCurrent("Zed");
    put(*t, "z", 1000);
    t->setCurrent("Abe");
    put(*t, "a", 1000);
    EXPECT_EQ(names(t->summary().artifacts), (std::vector<std::string>{"Abe", "Zed"}));
}

TEST(SizeTracker, AnEntryLeftOutOfTheArchiveIsForgotten) {
    auto inner = std::make_shared<Inner>();
    auto t = std::make_shared<SizeTracker>(inner);
    t->setCurrent("A");
    put(*t, "kept", 10);
    auto f = t->store_file("lost");
    ASSERT_TRUE(f);
    // These five bytes are accepted and counted before the refusal, so the tracker has to take
    // them back afterwards.
    ASSERT_TRUE(f->writer->write(std::string(5, 'y')));
    inner->leave_out_next = true;
    // The refusal must also reach the caller and not be swallowed by the tracker.
    EXPECT_FALSE(f->writer->write(std::string(5, 'y')));
    auto s = t->summary();
    ASSERT_EQ(s.artifacts.size(), 1u);
    // 10 and not 15: the first piece of "lost" is gone from the total, and its file from the count
    // below.
    EXPECT_EQ(s.artifacts[0].bytes, 10);
    EXPECT_EQ(s.artifacts[0].files, 1);
    ASSERT_EQ(s.largest_entries.size(), 1u);
    EXPECT_EQ(s.largest_entries[0].path, "kept");
}

TEST(SizeTracker, KeepsTheTwentyLargestEntries) {
    auto t = std::make_shared<SizeTracker>(std::make_shared<Inner>());
    t->setCurrent("A");
    // Sizes 1 to 20 fill the list exactly, so the entry of 1000 that follows must push out the
    // smallest.
    for (int i = 1; i <= 20; ++i) put(*t, "e" + std::to_string(i), static_cast<std::size_t>(i));
    put(*t, "big", 1000);
    auto s = t->summary();
    ASSERT_EQ(s.largest_entries.size(), 20u);
    EXPECT_EQ(s.largest_entries.front().path, "big");
    EXPECT_EQ(s.largest_entries.back().path, "e2");  // e1 dropped out
}

// Four entries in the archive before the summaries.
struct TextStore : testing::MemoryRunStore {
    // Entries() adds this number to the names really stored, so the archive looks as if it already
    // held four entries.
    TextStore() { extra_entries = 4; }
};

TEST(SizeSummary, EmptyRunWritesEmptyListsNullsAndTheEntryCount) {
    testing::CapturedLog cap;
    auto t = std::make_shared<SizeTracker>(std::make_shared<Inner>());
    TextStore store;
    writeSizeSummary(store, *t);
    EXPECT_EQ(store.content("summary/truncations.json"), "[]");
    EXPECT_EQ(store.content("summary/unreadable_dirs.json"), "[]");
    // content() returns a copy; binding it to a const reference keeps that copy alive to the end
    // of the test.
    const std::string& sizes = store.content("summary/sizes.json");
    // Empty lists inside sizes.json are null, while the two separate list entries above are "[]".
    // Readers of the summary meet both forms.
    EXPECT_NE(sizes.find("\"top_artifacts\": null,"), std::string::npos) << sizes;
    EXPECT_NE(sizes.find("\"largest_entries\": null,"), std::string::npos);
    EXPECT_NE(sizes.find("\"artifacts\": null,"), std::string::npos);
    EXPECT_NE(sizes.find("\"archive_entries\": 7,"), std::string::npos);  // 4 + the two lists + sizes.json
    EXPECT_NE(cap.out().find("Collected 0 bytes (uncompressed) in 0 entries (0 files, 0 records) from 0 artifacts\n"),
              std::string::npos);
}

TEST(SizeSummary, OnlyTenLargestArtifactLinesButAllInTheSummary) {
    testing::CapturedLog cap;
    auto t = std::make_shared<SizeTracker>(std::make_shared<Inner>());
    for (int i = 0; i < 15; ++i) {
        // Names and sizes rise together, from Def100 with 100 bytes to Def114 with 114, so the
        // last one stored must be ranked first.
        t->setCurrent("Def" + std::to_string(100 + i));
        put(*t, "f" + std::to_string(i), 100 + static_cast<std::size_t>(i));
    }
    t->RecordTruncation("Def100", "C/Users/*/**", 3, 100000);
    t->RecordUnreadable("Def101", "C/Windows/**", 2, {"C/Windows/a", "C/Windows/b"});
    TextStore store;
    writeSizeSummary(store, *t);
    const std::string err = cap.err();
    std::size_t lines = 0;
    // Counts the occurrences; moving p one past each hit keeps find from returning the same one
    // again.
    for (std::size_t p = 0; (p = err.find("Largest artifact ", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 10u);
    // The rank is padded to two places, hence the two spaces before the 1.
    EXPECT_NE(err.find("Largest artifact  1: Def114 114 bytes (1 files, 0 records)"), std::string::npos) << err;
    EXPECT_NE(err.find("Truncated: Def100 pattern C/Users/*/** kept the 3 shallowest of more than 100000 matches"),
              std::string::npos);
    EXPECT_NE(err.find("Unreadable: Def101 pattern C/Windows/** could not list 2 director(ies); their contents are "
                       "missing"),
              std::string::npos);
    // The limit of ten applies to the log lines alone; the summary keeps all fifteen.
    EXPECT_EQ(t->summary().top_artifacts.size(), 15u);
    EXPECT_NE(store.content("summary/unreadable_dirs.json").find("\"sample\": [\n      \"C/Windows/a\""),
              std::string::npos)
        << store.content("summary/unreadable_dirs.json");
}

}  // namespace
}  // namespace qn::run
