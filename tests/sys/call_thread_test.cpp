// The serving thread: one thread, set up once, serving calls in the order they came,
// carrying exceptions back, and refusing every call when its setup failed.
#include "sys/call_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qn::sys {
namespace {

// Opened once by the test; calls that wait on it hold the serving thread.
class Gate {
public:
    // The flag changes under the mutex, so a waiter cannot test it, find it false and then go to
    // sleep after the notification has already passed.
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // Returns at once when the gate is already open, since nothing sets the flag back to false;
    // the predicate also covers spurious wakeups.
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Spins without a deadline, so a call that never gets queued makes the test hang instead of fail.
void wait_until_pending(const CallThread& t, std::size_t n) {
    while (t.pending() < n) std::this_thread::yield();
}

TEST(CallThread, SetsUpOnFirstNeedAndServesOnThatThread) {
    std::atomic<int> setups{0};
    // A plain variable is enough: the serving thread writes it during setup, and the test reads it
    // only after run() has returned.
    std::thread::id setup_thread;
    CallThread t([&] {
        ++setups;
        setup_thread = std::this_thread::get_id();
        return true;
    });
    EXPECT_EQ(setups.load(), 0) << "nothing started before it is needed";

    std::vector<std::thread::id> served;
    // The vector needs no lock because each run() returns only after its call has ended, so the
    // pushes never overlap.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.run([&] { served.push_back(std::this_thread::get_id()); }));
    EXPECT_TRUE(t.ready());

    EXPECT_EQ(setups.load(), 1);
    ASSERT_EQ(served.size(), 3u);
    for (const auto& id : served) {
        EXPECT_EQ(id, setup_thread);
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(CallThread, ManyFirstCallersShareOneSetup) {
    std::atomic<int> setups{0};
    Gate release;
    // The setup stays blocked until the gate opens, which lets callers arrive while it is still in
    // progress. However many of them find it unfinished, the count must stay at 1.
    CallThread t([&] {
        ++setups;
        release.wait();
        return true;
    });
    std::atomic<int> served{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] { EXPECT_TRUE(t.run([&] { ++served; })); });
    }
    release.open();
    for (auto& c : callers) c.join();
    EXPECT_EQ(setups.load(), 1);
    EXPECT_EQ(served.load(), 8);
}

TEST(CallThread, ServesQueuedCallsOneAtATimeInTheOrderTheyCame) {
    CallThread t([] { return true; });
    Gate first_may_end;
    std::mutex mu;
    std::vector<int> order;
    int running = 0, most_running = 0;
    // Builds the call numbered n. The inner lambda copies n because it outlives this parameter;
    // the rest is captured by reference and outlives the joined callers.
    auto task = [&](int n) {
        return [&, n] {
            {
                std::lock_guard lock(mu);
                most_running = std::max(most_running, ++running);
            }
            // Call 0 waits with mu released. If it held mu here, the loop below could never lock
            // it to see running reach 1, and the gate would never open.
            if (n == 0) first_may_end.wait();
            // The call counts as running until this block, so a second call served in the meantime
            // would push most_running to 2.
            std::lock_guard lock(mu);
            order.push_back(n);
            --running;
        };
    };

    std::vector<std::thread> callers;
    callers.emplace_back([&] { t.run(task(0)); });
    // The first call holds the thread; the others queue behind it, one after another.
    while (true) {
        {
            std::lock_guard lock(mu);
            if (running == 1) break;
        }
        std::this_thread::yield();
    }
    // Each caller starts only after the one before it is queued, which fixes the order of arrival.
    // With call 0 held in service, pending() must reach 1, 2, 3 and 4 in turn, so it has to leave
    // out the call being served.
    for (int n = 1; n <= 4; ++n) {
        callers.emplace_back([&, n] { t.run(task(n)); });
        wait_until_pending(t, static_cast<std::size_t>(n));
    }
    first_may_end.open();
    for (auto& c : callers) c.join();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(most_running, 1);
    EXPECT_EQ(t.pending(), 0u);
}

TEST(CallThread, ConcurrentCallersEachGetTheirOwnResult) {
    CallThread t([] { return true; });
    constexpr int kCallers = 6, kCalls = 200;
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; i < kCalls; ++i) {
                // The value names its caller and its round: caller 2 in round 5 expects 2005.
                // Rounds stay below 1000, so no two calls share a value and a mixed-up result
                // shows.
                auto r = t.call([&] { return c * 1000 + i; });
                if (!r || *r != c * 1000 + i) ++wrong;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CallThread, AnExceptionOfAServedCallIsRaisedInTheCaller) {
    CallThread t([] { return true; });
    std::thread::id thrown_on;
    try {
        t.run([&] {
            thrown_on = std::this_thread::get_id();
            throw std::runtime_error("broken inside");
        });
        FAIL() << "the exception was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "broken inside");
    }
    EXPECT_NE(thrown_on, std::this_thread::get_id());
    // The thread goes on serving.
    EXPECT_EQ(t.call([] { return 7; }), 7);
}

TEST(CallThread, ACallFromAServedCallRunsInPlace) {
    CallThread t([] { return true; });
    std::thread::id outer, inner;
    // The inner run() is made on the serving thread itself. Queued, it would wait for a thread
    // that is busy waiting for it, so it has to run directly.
    ASSERT_TRUE(t.run([&] {
        outer = std::this_thread::get_id();
        EXPECT_TRUE(t.run([&] { inner = std::this_thread::get_id(); }));
    }));
    EXPECT_EQ(inner, outer);
}

struct FailedSetup {
    const char* name;
    bool throws;
};

class CallThreadFailedSetup : public testing::TestWithParam<FailedSetup> {};

TEST_P(CallThreadFailedSetup, ServesNothingFromThenOn) {
    std::atomic<int> setups{0};
    bool throws = GetParam().throws;
    CallThread t([&]() -> bool {
        ++setups;
        if (throws) throw std::runtime_error("setup broke");
        return false;
    });
    bool ran = false;
    // The first run() triggers the setup. A setup that throws must come out as a plain false here,
    // unlike an exception from a served call, which is raised in the caller.
    EXPECT_FALSE(t.run([&] { ran = true; }));
    EXPECT_FALSE(t.ready());
    EXPECT_FALSE(t.call([&] { ran = true; return 1; }).has_value());
    EXPECT_FALSE(t.ready());
    EXPECT_FALSE(ran);
    EXPECT_EQ(setups.load(), 1) << "a failed setup is not tried again";
}

// The last argument turns the name field into the test's suffix, so names must be unique and hold
// only characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(Kinds, CallThreadFailedSetup,
                         testing::Values(FailedSetup{"ReturnsFalse", false}, FailedSetup{"Throws", true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(CallThread, ReadyAloneRunsTheSetupOnce) {
    std::atomic<int> setups{0};
    CallThread t([&] {
        ++setups;
        return true;
    });
    // ready() starts the setup itself and waits for its outcome; the second ready() and the run()
    // after it use that same outcome.
    EXPECT_TRUE(t.ready());
    EXPECT_TRUE(t.ready());
    EXPECT_TRUE(t.run([] {}));
    EXPECT_EQ(setups.load(), 1);
}

}  // namespace
}  // namespace qn::sys
