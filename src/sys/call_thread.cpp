#include "sys/call_thread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "sys/unjoined.h"

namespace qn::sys {

namespace {

// Lives on the stack of the waiting run(), so the thread must not touch it once done is set and
// the lock is released.
struct Job {
    const std::function<void()>* task = nullptr;
    std::exception_ptr error;
    bool done = false;
};

enum class Phase { idle, starting, serving, failed };

}  // namespace

// Shared with the thread, which may outlive the object.
struct CallThread::State {
    std::function<bool()> setup;
    mutable std::mutex mu;
    // One condition serves three kinds of waiter (setup answered, work queued, job done), so each
    // signal is notify_all: notify_one could wake a waiter whose condition is still false and
    // leave the right one asleep.
    std::condition_variable changed;
    Phase phase = Phase::idle;
    std::deque<Job*> queue;
    bool stop = false;
    std::thread::id id;

    static void serve(const std::shared_ptr<State>& s) {
        bool ok = false;
        try {
            ok = s->setup();
        } catch (...) {
            ok = false;
        }
        {
            std::lock_guard lock(s->mu);
            s->phase = ok ? Phase::serving : Phase::failed;
            s->id = std::this_thread::get_id();
        }
        s->changed.notify_all();
        if (!ok) return;
        for (;;) {
            Job* job = nullptr;
            {
                std::unique_lock lock(s->mu);
                s->changed.wait(lock, [&] { return !s->queue.empty() || s->stop; });
                if (s->queue.empty()) return;
                job = s->queue.front();
                s->queue.pop_front();
            }
            // Runs without the lock, so other callers can queue meanwhile and the task can itself
            // call run(), which takes the lock.
            try {
                (*job->task)();
            } catch (...) {
                job->error = std::current_exception();
            }
            {
                std::lock_guard lock(s->mu);
                job->done = true;
            }
            s->changed.notify_all();
        }
    }

    // Starts the thread on first need and waits until its setup has answered.
    bool start_and_wait(std::unique_lock<std::mutex>& lock, const std::shared_ptr<State>& self) {
        if (phase == Phase::idle) {
            phase = Phase::starting;
            try {
                runUnjoined([self] { serve(self); });
            } catch (const std::system_error&) {
                phase = Phase::failed;
            }
        }
        changed.wait(lock, [&] { return phase != Phase::starting; });
        return phase == Phase::serving;
    }
};

CallThread::CallThread(std::function<bool()> setup) : state_(std::make_shared<State>()) {
    state_->setup = std::move(setup);
}

CallThread::~CallThread() {
    {
        std::lock_guard lock(state_->mu);
        state_->stop = true;
    }
    state_->changed.notify_all();
}

bool CallThread::ready() {
    std::unique_lock lock(state_->mu);
    return state_->start_and_wait(lock, state_);
}

bool CallThread::run(const std::function<void()>& task) {
    State& s = *state_;
    std::unique_lock lock(s.mu);
    if (s.phase == Phase::serving && s.id == std::this_thread::get_id()) {
        // Queued behind itself it would wait for ever.
        lock.unlock();
        task();
        return true;
    }
    if (!s.start_and_wait(lock, state_)) return false;
    Job job;
    job.task = &task;
    s.queue.push_back(&job);
    lock.unlock();
    s.changed.notify_all();
    lock.lock();
    s.changed.wait(lock, [&] { return job.done; });
    lock.unlock();
    if (job.error) std::rethrow_exception(job.error);
    return true;
}

std::size_t CallThread::pending() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
}

}  // namespace qn::sys
