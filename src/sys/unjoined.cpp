#include "sys/unjoined.h"

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>

namespace qn::sys {

namespace {

// A start that cannot have the list within this long (its holder faulted, say, and a
// cut-short is starting its thread) starts its thread detached instead.
constexpr std::chrono::seconds kListWait{1};

struct Parked {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;  // null: kept, never joined
};

struct Park {
    std::timed_mutex mu;
    std::list<Parked> threads;

    // Joins the threads that have said they are done and have left the system, so that no
    // join waits (a thread's exit on Windows can wait on the loader lock).
    void reap() {
        for (auto it = threads.begin(); it != threads.end();) {
            if (it->done && it->done->load(std::memory_order_acquire) && threadHasLeft(it->thread)) {
                it->thread.join();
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
    auto body = [task = std::move(task), done]() mutable {
        task();
        task = nullptr;
        done->store(true, std::memory_order_release);
    };
    Park& p = park();
    std::unique_lock lock(p.mu, std::defer_lock);
    if (!lock.try_lock_for(kListWait)) {
        std::thread(std::move(body)).detach();
        return;
    }
    p.reap();
    // The slot first, so that a started thread always has one.
    Parked& slot = p.threads.emplace_back();
    slot.done = done;
    try {
        slot.thread = std::thread(std::move(body));
    } catch (...) {
        p.threads.pop_back();
        throw;
    }
}

void keepUnjoined(std::thread t) noexcept {
    if (!t.joinable()) return;
    Park& p = park();
    std::unique_lock lock(p.mu, std::defer_lock);
    try {
        if (lock.try_lock_for(kListWait)) {
            p.reap();
            p.threads.emplace_back().thread = std::move(t);
            return;
        }
    } catch (...) {
    }
    // No room, or no list to be had: detached rather than thrown from a destructor.
    if (t.joinable()) t.detach();
}

std::size_t unjoinedThreads() {
    Park& p = park();
    std::lock_guard lock(p.mu);
    p.reap();
    return p.threads.size();
}

}  // namespace qn::sys
