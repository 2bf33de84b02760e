/*
 * Turns a console interrupt into a request to stop and, if the collection does not end, into a
 * forced cut of the archive and an exit. The console callback only queues a name; a handler thread
 * notes when and where the run stood, requests the interrupt, then waits for the end, another
 * press or the time limit. Before cutting it claims the exit on the archive record, so that it and
 * the collection do not both finish the process. The function returned by watchSignals ends the
 * wait.
 */
#include "run/interrupts.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "run/archive.h"
#include "run/cut.h"
#include "run/driver.h"
#include "run/log.h"
#include "sys/console.h"
#include "sys/host.h"

namespace qn::run {
namespace {

std::mutex g_note_mu;
StopNote g_note;
std::function<std::string()> g_line_source;
std::function<void()> g_forced_exit_cleanup;

// Signals wait here for the handler thread; two places, as further presses add nothing.
struct SignalQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> signals;
    bool ended = false;

    void push(std::string name) {
        std::lock_guard lock(mu);
        if (signals.size() < 2) signals.push_back(std::move(name));
        cv.notify_all();
    }
};

// Keeps the first stop only. The line source is called without the lock, so it may use this file's
// functions; another stop can be noted meanwhile, hence the second check before storing.
void noteStop(const std::string& what) {
    std::function<std::string()> line;
    {
        std::lock_guard lock(g_note_mu);
        if (g_note.noted) return;
        line = g_line_source;
    }
    StopNote n;
    n.noted = true;
    n.what = what;
    n.at = sys::host().now();
    n.where = progressOf();
    if (line) n.line = line();
    std::lock_guard lock(g_note_mu);
    if (!g_note.noted) g_note = std::move(n);
}

}  // namespace

void setStopLineSource(std::function<std::string()> f) {
    std::lock_guard lock(g_note_mu);
    g_line_source = std::move(f);
}

std::function<void()> forcedExitCleanup() {
    std::lock_guard lock(g_note_mu);
    return g_forced_exit_cleanup;
}

StopNote stopped() {
    std::lock_guard lock(g_note_mu);
    return g_note;
}

// A leftover note would make noteStop ignore the next run's signal.
void resetStopNote() {
    std::lock_guard lock(g_note_mu);
    g_note = StopNote{};
}

std::function<void()> watchSignals(std::function<void()> forced_exit_cleanup) {
    {
        std::lock_guard lock(g_note_mu);
        g_forced_exit_cleanup = forced_exit_cleanup;
    }
    auto q = std::make_shared<SignalQueue>();
    sys::console().watch_interrupts([q] { q->push("interrupt"); });
    auto handler = std::make_shared<std::thread>([q, forced_exit_cleanup] {
        std::unique_lock lock(q->mu);
        q->cv.wait(lock, [&] { return q->ended || !q->signals.empty(); });
        // Tests the queue, not ended: a press queued before the end is still noted and logged.
        if (q->signals.empty()) return;
        std::string sig = q->signals.front();
        q->signals.pop_front();
        // push needs this mutex, so holding it while logging would block the console callback.
        lock.unlock();
        noteStop("SIGINT (" + sig + ")");
        logging::log_print("received " + sig + ": stopping the running command and closing the archive");
        requestInterrupt();

        // Wait for the collection to end by itself, a second signal, or the time limit.
        lock.lock();
        // Returns the predicate's value, so false means that the limit passed with nothing new.
        // True can also mean the end, which is why ended is checked before in_time is used.
        bool in_time = q->cv.wait_for(lock, limits().forceExitAfter,
                                      [&] { return q->ended || !q->signals.empty(); });
        if (q->ended) return;
        std::string why;
        if (in_time) {
            why = "received " + q->signals.front() + " again";
            q->signals.pop_front();
        } else {
            why = "it had not stopped " + duration_text(limits().forceExitAfter) + " after the signal";
        }
        lock.unlock();

        auto rec = currentArchive();
        // Without an archive record there is nothing to claim and the cut goes ahead.
        if (rec && !rec->claimExit("the signal handler")) {
            logging::log_print("the collection did not stop (" + why +
                               "), but it has closed its archive already and ends the process itself");
            return;
        }
        logging::log_print("the collection did not stop (" + why +
                           "): cutting it short, closing the archive with what was collected and exiting");
        // Lets the cut poll for further presses; each one is consumed, so it answers true once per
        // press.
        CutResult r = cutOffBounded(why, [q] {
            std::lock_guard l(q->mu);
            if (q->signals.empty()) return false;
            q->signals.pop_front();
            return true;
        });
        if (forced_exit_cleanup) forced_exit_cleanup();
        const Run* run = r.run ? &*r.run : nullptr;
        sayLast(run, ok(), r, true);
        exitProcess(130);
        if (rec) rec->markExited();
    });
    // Must be called exactly once: destroying the thread object while still joinable terminates
    // the process, and a second detach throws. The handler shares ownership of the queue, so it
    // can outlive this function.
    return [q, handler] {
        {
            std::lock_guard lock(g_note_mu);
            g_forced_exit_cleanup = nullptr;  // the run's own clean-ups take over
        }
        {
            std::lock_guard lock(q->mu);
            q->ended = true;
            q->cv.notify_all();
        }
        // The handler may be busy cutting the archive; it is not waited for (the
        // collection's clean-up waits on the archive record instead).
        handler->detach();
        // Later presses no longer reach a handler thread; they only set the flag.
        sys::console().watch_interrupts([] { requestInterrupt(); });
    };
}

}  // namespace qn::run
