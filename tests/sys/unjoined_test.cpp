// Threads nobody waits for: each task runs, a done one is joined by a later start, one that
// never ends costs neither its starter nor later starts, and a long chain of short tasks,
// each started as the one before ends, has every task run.
#include "sys/unjoined.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace qn::sys {
namespace {

using namespace std::chrono_literals;

struct Flag {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    void raise() {
        {
            std::lock_guard lk(mu);
            set = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, limit, [&] { return set; });
    }
};

// Polls until the count falls to `want` (a done task is joined only by a later call).
bool countFallsTo(std::size_t want) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (unjoinedThreads() <= want) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(Unjoined, BlockedTaskStaysWhileDoneOnesAreJoinedAndTheirHoldingsReleased) {
    const std::size_t before = unjoinedThreads();
    auto gate = std::make_shared<Flag>();
    auto started = std::make_shared<Flag>();
    runUnjoined([gate, started] {
        started->raise();
        gate->wait(60s);
    });
    ASSERT_TRUE(started->wait(10s));

    // What a task captured is let go on its thread, before it counts as done.
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    auto ran = std::make_shared<Flag>();
    runUnjoined([held = std::move(held), ran] { ran->raise(); });
    ASSERT_TRUE(ran->wait(10s));
    EXPECT_TRUE(countFallsTo(before + 1));
    EXPECT_TRUE(watch.expired());

    gate->raise();
    EXPECT_TRUE(countFallsTo(before));
}

TEST(Unjoined, ChainOfShortTasksAllRun) {
    // The pattern of the volume asker, the command runner and WMI: a task starts, says it
    // is done and ends, and the next starts while it is still on its way out.
    int never_ran = 0;
    for (int i = 0; i < 300; ++i) {
        auto ran = std::make_shared<Flag>();
        runUnjoined([ran] { ran->raise(); });
        if (!ran->wait(20s)) ++never_ran;
    }
    EXPECT_EQ(never_ran, 0);
}

TEST(Unjoined, KeptThreadIsNeitherJoinedNorLost) {
    const std::size_t before = unjoinedThreads();
    auto gate = std::make_shared<Flag>();
    keepUnjoined(std::thread([gate] { gate->wait(60s); }));
    EXPECT_EQ(unjoinedThreads(), before + 1);
    keepUnjoined(std::thread());  // nothing to keep
    EXPECT_EQ(unjoinedThreads(), before + 1);
    gate->raise();
}

}  // namespace
}  // namespace qn::sys
