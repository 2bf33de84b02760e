// While one file is taken, the checked view remembers its judgements of the file's way: the
// steps of the file ask the same things many times. What must hold: fewer opens, the same
// records, and nothing read through a link that appears on the way after it was judged.
#include <gtest/gtest.h>

#include "fixture.h"
#include "fs/fs_fake_machine.h"

namespace qn::testing {
namespace {

using fs::testing::FakeMachine;

class ItemMemoTest : public CollectorFixture {
protected:
    FakeMachine m;
};

TEST_F(ItemMemoTest, AFolderIsTakenWithAboutHalfTheOpens) {
    for (int i = 0; i < 10; ++i) m.nt.file(FakeMachine::C("Windows\\Prefetch\\F" + std::to_string(i) + ".pf"), "x");
    setup.source_fs = m.view();
    setup.prefixes = std::vector<std::string>{"C"};
    setup.host_name = "h";
    auto c = collector::NewCollector(store, "", {}, setup);
    ASSERT_TRUE(c);
    col = std::move(*c);
    const int before = m.nt.creates();
    auto r = col->collectFile("T", file_source("T", {"C:\\Windows\\Prefetch\\*.pf"}));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 10u);
    for (const auto& f : *r) EXPECT_EQ(store.entries[f.ExportPath], "x") << f.ExportPath;
    // Asked afresh for every step, a file costs 20 opens here (its folder 16 times).
    EXPECT_LE(m.nt.creates() - before, 120);
    EXPECT_EQ(m.nt.open_handles(), 0u);
}

TEST_F(ItemMemoTest, ALinkPutOnTheWayAfterTheJudgementIsStillNotFollowed) {
    for (bool dont_reparse : {true, false}) {  // the one-call open, and the walk (as under Wine)
        SCOPED_TRACE(dont_reparse ? "one-call open" : "walk");
        FakeMachine fm;
        fm.nt.honours_dont_reparse = dont_reparse;
        fm.nt.file(FakeMachine::C("data\\in\\a.txt"), "real");
        fm.nt.file("\\Device\\Mup\\srv\\share\\a.txt", "share");
        const auto& j = fm.nt.junction(FakeMachine::C("j"), "\\??\\UNC\\srv\\share");
        auto view = fm.view();
        {
            fs::Checks::ItemMemo memo(view->checks());
            auto st = view->Stat("C/data/in/a.txt");
            ASSERT_TRUE(st) << st.error().text();
            // The folder on the way becomes a junction to a network share.
            auto& in = fm.nt.at(FakeMachine::C("data\\in"));
            in.attrs = j.attrs;
            in.tag = j.tag;
            in.reparse = j.reparse;
            in.link_target = j.link_target;
            auto opened = view->Open("C/data/in/a.txt");
            if (opened) {
                std::uint8_t buf[16];
                auto n = (*opened)->Read(buf);
                ASSERT_TRUE(n);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *n), "real");
            }
        }
        EXPECT_EQ(fm.nt.reads_through_links(), 0);
        EXPECT_EQ(fm.nt.content_reads("\\Device\\Mup\\srv\\share\\a.txt"), 0);
        // Out of the scope the way is judged again: the share is refused.
        EXPECT_FALSE(view->Open("C/data/in/a.txt"));
        EXPECT_EQ(fm.nt.open_handles(), 0u);
    }
}

}  // namespace
}  // namespace qn::testing
