// Entry keys derived ahead on the worker pool: each pair handed out is the derivation of
// its own fresh salt, the work happens off the caller's thread, and nothing outlives the
// object.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/zip/aes.h"
#include "store/zip/key_ahead.h"

namespace qn::zip {
namespace {

using Salt = std::array<std::uint8_t, kSaltSize>;

// Lends a fixed password and notes the threads it was called on.
struct TestPassword {
    std::string pw = "correct horse battery staple";
    const std::thread::id creator = std::this_thread::get_id();
    std::atomic<int> calls{0};
    std::atomic<int> creator_calls{0};

    PasswordSource source() {
        return [this](const std::function<void(std::span<const std::uint8_t>)>& use) {
            if (std::this_thread::get_id() == creator) creator_calls.fetch_add(1);
            calls.fetch_add(1);
            use(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()));
        };
    }
};

void expect_keys_of(const PasswordSource& pw, const Salt& salt, const AesKeys& got) {
    AesKeys want;
    aes_keys(pw, salt, want);
    EXPECT_EQ(got.enc, want.enc);
    EXPECT_EQ(got.auth, want.auth);
    EXPECT_EQ(got.verifier, want.verifier);
}

TEST(KeyAhead, KeysAreTheDerivationOfTheirSalt) {
    const struct {
        const char* name;
        bool archive;
    } cases[] = {{"a lent password", false}, {"the archive password", true}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        WorkerPool pool(2);
        TestPassword lent;
        const PasswordSource pw = tc.archive ? archive_password() : lent.source();
        KeyAhead ahead(pool, pw);
        for (int i = 0; i < 12; ++i) {
            Salt salt{};
            AesKeys keys;
            ASSERT_TRUE(ahead.take(salt, keys));
            expect_keys_of(pw, salt, keys);
        }
    }
}

TEST(KeyAhead, ManyTakesGiveDistinctSaltsDerivedOffTheCallersThreadInBatches) {
    WorkerPool pool(2);
    TestPassword pw;
    std::set<Salt> salts;
    constexpr int kTakes = 300;
    std::size_t depth = 0;
    std::int64_t tasks = 0;
    {
        KeyAhead ahead(pool, pw.source());
        depth = ahead.depth();
        EXPECT_EQ(depth, 16u);
        for (int i = 0; i < kTakes; ++i) {
            Salt salt{};
            AesKeys keys;
            ASSERT_TRUE(ahead.take(salt, keys));
            salts.insert(salt);
            if (i % 50 == 0) expect_keys_of(pw.source(), salt, keys);
        }
        tasks = ahead.tasks();
    }
    EXPECT_EQ(salts.size(), static_cast<std::size_t>(kTakes));
    // Taken places are refilled half a ring at a time (the last part-batch is never
    // derived), and only the checks above derived on this thread.
    const int checks = kTakes / 50;
    const int derived = static_cast<int>(depth) + kTakes - kTakes % static_cast<int>(depth / 2);
    EXPECT_EQ(pw.calls.load(), derived + checks);
    EXPECT_EQ(pw.creator_calls.load(), checks);
    // A task derives several pairs: far fewer wake-ups of the pool than pairs.
    EXPECT_EQ(tasks, derived / static_cast<int>(KeyAhead::kPerTask));
}

TEST(KeyAhead, DepthFollowsThePool) {
    const struct {
        int workers;
        std::size_t depth;
        std::size_t want;
    } cases[] = {{1, 0, 8}, {2, 0, 16}, {4, 0, 32}, {1, 2, 2}};
    for (const auto& c : cases) {
        WorkerPool pool(c.workers);
        TestPassword pw;
        KeyAhead ahead(pool, pw.source(), c.depth);
        EXPECT_EQ(ahead.depth(), c.want) << c.workers << " workers";
    }
}

TEST(KeyAhead, ASmallRingTakenFasterThanItIsFilledNeverStalls) {
    // Depth 1 and 2 refill after every take; a take may have to wait for the pair it takes.
    for (std::size_t depth : {1u, 2u, 3u}) {
        WorkerPool pool(1);
        TestPassword pw;
        KeyAhead ahead(pool, pw.source(), depth);
        std::set<Salt> salts;
        for (int i = 0; i < 40; ++i) {
            Salt salt{};
            AesKeys keys;
            ASSERT_TRUE(ahead.take(salt, keys)) << "depth " << depth;
            if (i % 10 == 0) expect_keys_of(pw.source(), salt, keys);
            salts.insert(salt);
        }
        EXPECT_EQ(salts.size(), 40u) << "depth " << depth;
    }
}

TEST(KeyAhead, FailedDerivationIsReportedNotThrown) {
    WorkerPool pool(2);
    PasswordSource broken = [](const std::function<void(std::span<const std::uint8_t>)>&) {
        throw std::runtime_error("no password");
    };
    KeyAhead ahead(pool, broken);
    for (int i = 0; i < 6; ++i) {
        Salt salt{};
        AesKeys keys;
        EXPECT_FALSE(ahead.take(salt, keys));
    }
    EXPECT_EQ(pool.failed(), 0);
}

TEST(KeyAhead, DestroyedWithKeysQueuedAndInFlight) {
    TestPassword pw;
    // After one take: the ring, and the one place refilled when half a ring is one place.
    const struct {
        std::size_t depth;
        int derived;
    } cases[] = {{1, 2}, {2, 3}, {8, 8}, {32, 32}};
    for (const auto& c : cases) {
        auto pool = std::make_unique<WorkerPool>(2);
        {
            KeyAhead ahead(*pool, pw.source(), c.depth);
            Salt salt{};
            AesKeys keys;
            ASSERT_TRUE(ahead.take(salt, keys));
        }
        // Every derivation it started was waited for: none is left to run in the pool.
        const int calls = pw.calls.load();
        EXPECT_EQ(calls, c.derived) << "depth " << c.depth;
        pool.reset();
        EXPECT_EQ(pw.calls.load(), calls) << "depth " << c.depth;
        pw.calls = 0;
    }
}

}  // namespace
}  // namespace qn::zip
