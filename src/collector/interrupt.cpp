/*
 * Keeps the interrupt state behind one mutex and carries an interrupt to the process trees, to
 * waiting threads and to readers. Runners register a tree and call the returned function when
 * done; loops and InterruptReader poll the flag between steps.
 */
#include "collector/interrupt.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "run/log.h"

namespace qn::collector {
namespace {

struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool interrupted = false;
    bool signalled = false;
    std::set<std::shared_ptr<ProcessTree>> running;
};

State& state() {
    static State* s = new State();  // outlives every thread that may call Interrupt
    return *s;
}

}  // namespace

const Error& ErrNotRunInterrupted() {
    static const Error e = Error::named("not run: the collection was interrupted");
    return e;
}

void Interrupt() {
    auto& s = state();
    std::vector<std::shared_ptr<ProcessTree>> kill;
    {
        std::lock_guard lk(s.mu);
        if (!s.signalled) {
            s.signalled = true;
            s.cv.notify_all();
        }
        s.interrupted = true;
        // The copied shared pointers keep the trees alive after the lock is released, even if a
        // runner removes its own meanwhile. Kill runs unlocked because removal needs the same
        // mutex.
        kill.assign(s.running.begin(), s.running.end());
    }
    // Killing may take a while; the trees stay registered until their runners remove them.
    for (auto& t : kill) t->Kill();
}

bool Interrupted() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    return s.interrupted;
}

bool WaitInterrupt(std::chrono::milliseconds timeout) {
    auto& s = state();
    std::unique_lock lk(s.mu);
    // The predicate returns at once when the signal came before the wait, and ignores spurious
    // wake-ups.
    return s.cv.wait_for(lk, timeout, [&] { return s.signalled; });
}

std::function<void()> RegisterRunning(std::shared_ptr<ProcessTree> tree) {
    auto& s = state();
    bool kill_now = false;
    {
        std::lock_guard lk(s.mu);
        s.running.insert(tree);
        // Inserting and reading the flag under one lock leaves no gap: a concurrent Interrupt
        // either finds the tree in the set or has already set the flag seen here.
        kill_now = s.interrupted;
    }
    if (kill_now) tree->Kill();
    return [tree] {
        auto& st = state();
        std::lock_guard lk(st.mu);
        st.running.erase(tree);
    };
}

bool StopForInterrupt(const std::string& type, const std::string& name, std::size_t i, std::size_t n) {
    if (!Interrupted()) return false;
    QN_LOG("%s %s: interrupted, %d of %d not collected", type, name, n - i, n);
    return true;
}

Result<std::size_t> InterruptReader::Read(std::span<std::uint8_t> buf) {
    // Checked before each read, so a read already under way finishes first.
    if (Interrupted()) return fail(ErrNotRunInterrupted());
    return inner_.Read(buf);
}

void ResetInterruptForTests() {
    auto& s = state();
    std::lock_guard lk(s.mu);
    s.interrupted = false;
    s.signalled = false;
    s.running.clear();
}

}  // namespace qn::collector
