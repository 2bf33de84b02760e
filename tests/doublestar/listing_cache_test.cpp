#include "doublestar/listing_cache.h"

#include <thread>

#include "doublestar/glob.h"
#include "doublestar/glob_fixture.h"

namespace qn::doublestar {
namespace {

using Paths = std::vector<std::string>;

class ListingCacheTest : public GlobFixture {};

TEST_F(ListingCacheTest, AsksTheViewOnceAndHandsOutCopies) {
    fs.AddFile("C/Users/alice/NTUSER.DAT");
    fs.AddFile("C/Users/bob/NTUSER.DAT");
    auto cache = NewListingCache(fs);

    Result<std::vector<DirEntry>> first = cache->ReadDir("C/Users");
    ASSERT_TRUE(first);
    first->clear();  // the caller's copy only
    Result<std::vector<DirEntry>> again = cache->ReadDir("C/Users");
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 2u);
    EXPECT_EQ((*again)[0].name, "alice");
    EXPECT_EQ(fs.ReadDirCalls(), (Paths{"C/Users"}));
    // The shared form hands out the kept listing itself, no copy, and asks nothing new.
    auto shared = cache->ReadDirShared("C/Users");
    ASSERT_TRUE(shared);
    EXPECT_EQ((*shared)->size(), 2u);
    EXPECT_EQ(shared->get(), cache->ReadDirShared("C/Users")->get());
    EXPECT_EQ(fs.ReadDirCalls(), (Paths{"C/Users"}));

    // failures are kept as well
    fs.FailReadDir("C/Denied", Error("denied"));
    EXPECT_EQ(cache->ReadDir("C/Denied").error().text(), "denied");
    EXPECT_EQ(cache->ReadDir("C/Denied").error().text(), "denied");
    EXPECT_FALSE(cache->Stat("C/missing"));
    EXPECT_FALSE(cache->Stat("C/missing"));
    EXPECT_EQ(fs.ReadDirCalls(), (Paths{"C/Users", "C/Denied"}));
    EXPECT_EQ(fs.StatCalls(), (Paths{"C/missing"}));
    EXPECT_EQ(cache->KeptItems(), 3u + 1u + 1u);

    // the patterns of one source share the cache: the second walk asks nothing new
    fs.ClearCalls();
    Paths want{"C/Users/alice/NTUSER.DAT", "C/Users/bob/NTUSER.DAT"};
    EXPECT_EQ(GlobReport(*cache, "C/Users/*/NTUSER.DAT").matches, want);
    std::size_t asked = fs.ReadDirCalls().size() + fs.StatCalls().size();
    EXPECT_EQ(GlobReport(*cache, "C/Users/*/NTUSER.DAT").matches, want);
    EXPECT_EQ(fs.ReadDirCalls().size() + fs.StatCalls().size(), asked);
}

TEST_F(ListingCacheTest, KeepsNoMoreThanTwoHundredThousandItems) {
    // a listing of 199,998 entries costs 199,999; one stat fills the cache to the bound
    for (int i = 0; i < 199998; ++i) fs.AddFile("big/" + std::to_string(i));
    fs.AddFile("a");
    fs.AddFile("b");
    ListingCache cache(fs);
    ASSERT_EQ(cache.ReadDir("big")->size(), 199998u);
    EXPECT_EQ(cache.KeptItems(), 199999u);
    ASSERT_TRUE(cache.Stat("a"));
    EXPECT_EQ(cache.KeptItems(), 200000u);
    fs.ClearCalls();
    ASSERT_TRUE(cache.Stat("b"));  // beyond the bound: answered, not kept
    ASSERT_TRUE(cache.Stat("b"));
    ASSERT_TRUE(cache.Stat("a"));
    EXPECT_EQ(fs.StatCalls(), (Paths{"b", "b"}));
    EXPECT_EQ(cache.KeptItems(), 200000u);
}

TEST_F(ListingCacheTest, KeepsNoMoreThanItsByteBoundThoughFewerItems) {
    // A walk of ** over one big folder stats every file: far below the item bound, the stats
    // stop being kept at the byte bound, and are still answered.
    const std::string dir = "C/Windows/System32/Tasks/Microsoft/Windows/UpdateOrchestrator";
    const int n = 80000;
    for (int i = 0; i < n; ++i) fs.AddFile(dir + "/task-with-a-long-name-" + std::to_string(i));
    ListingCache cache(fs);
    ASSERT_EQ(cache.ReadDir(dir)->size(), static_cast<std::size_t>(n));
    const std::size_t listed = cache.KeptBytes();
    EXPECT_GT(listed, static_cast<std::size_t>(n) * sizeof(DirEntry));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(cache.Stat(dir + "/task-with-a-long-name-" + std::to_string(i)));
    EXPECT_LE(cache.KeptBytes(), kListingCacheBytes);
    const std::size_t kept = cache.KeptItems();
    EXPECT_LT(kept, static_cast<std::size_t>(2 * n + 1));  // some stats were not kept
    EXPECT_GT(kept, static_cast<std::size_t>(n + 1));      // some were
    // A stat kept is asked of the view once; one not kept, every time.
    fs.ClearCalls();
    const std::string first = dir + "/task-with-a-long-name-0", last = dir + "/task-with-a-long-name-" + std::to_string(n - 1);
    ASSERT_TRUE(cache.Stat(first));
    ASSERT_TRUE(cache.Stat(last));
    ASSERT_TRUE(cache.Stat(last));
    EXPECT_EQ(fs.StatCalls(), (Paths{last, last}));
    EXPECT_EQ(cache.KeptItems(), kept);
}

TEST_F(ListingCacheTest, ResolvingFormOnlyOverAResolver) {
    fs.AddLink("C/l", "C/t");
    fs.AddDir("C/t");
    auto cache = NewListingCache(fs);
    auto* resolver = dynamic_cast<Resolver*>(cache.get());
    ASSERT_NE(resolver, nullptr);
    EXPECT_EQ(*resolver->RealPath("C/l"), "/c/t");
    DirEntry link{"l", ModeSymlink};
    EXPECT_TRUE(resolver->IsLink("C/l", link));

    struct Plain : FS {
        FS& in;
        explicit Plain(FS& f) : in(f) {}
        Result<std::vector<DirEntry>> ReadDir(std::string_view p) override { return in.ReadDir(p); }
        Result<FileInfo> Stat(std::string_view p) override { return in.Stat(p); }
    } plain(fs);
    auto plain_cache = NewListingCache(plain);
    EXPECT_EQ(dynamic_cast<Resolver*>(plain_cache.get()), nullptr);
}

TEST_F(ListingCacheTest, SharedBetweenThreadsCountsEachPathOnce) {
    for (int d = 0; d < 50; ++d) {
        for (int f = 0; f < 3; ++f) fs.AddFile("d" + std::to_string(d) + "/f" + std::to_string(f));
    }
    ListingCache cache(fs);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int d = 0; d < 50; ++d) {
                auto l = cache.ReadDir("d" + std::to_string(d));
                ASSERT_TRUE(l);
                ASSERT_EQ(l->size(), 3u);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(cache.KeptItems(), 50u * 4u);
}

}  // namespace
}  // namespace qn::doublestar
