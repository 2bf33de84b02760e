#include "sys/unjoined.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

namespace qn::sys {

namespace {

struct Parked {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // null: kept, never joined
};

struct Park {
    std::mutex mu;
    std::list<Parked> threads;

    // Joins the threads that have said they are done: each is past its task, so the join
    // waits at most for its last instructions.
    void reap() {
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->done && it->done->load(std::memory_order_acquire)) {
                if (it->thread.joinable()) it->thread.join();
                it = threads.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Never destroyed: its threads may outlive every other object of the process.
Park& park() {
    static Park* p = new Park;
    return *p;
}

}  // namespace

void runUnjoined(std::function<void()> task) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    Park& p = park();
    std::lock_guard lock(p.mu);
    p.reap();
    // The slot first, so that a started thread always has one.
    Parked& slot = p.threads.emplace_back();
    slot.done = done;
    try {
        slot.thread = std::thread([task = std::move(task), done]() mutable {
            task();
            task = nullptr;
            done->store(true, std::memory_order_release);
        });
    } catch (...) {
        p.threads.pop_back();
        throw;
    }
}

void keepUnjoined(std::thread t) noexcept {
    if (!t.joinable()) return;
    Park& p = park();
    std::lock_guard lock(p.mu);
    p.reap();
    try {
        p.threads.emplace_back().thread = std::move(t);
    } catch (...) {
        t.detach();  // no room to keep it: detached rather than thrown from a destructor
    }
}

std::size_t unjoinedThreads() {
    Park& p = park();
    std::lock_guard lock(p.mu);
    p.reap();
    return p.threads.size();
}

}  // namespace qn::sys
