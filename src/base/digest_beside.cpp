/*
 * Runs the hashing of large pieces on one worker thread, started at the first such piece and kept
 * until destruction. begin() puts the piece in job_ and raises busy_; run() digests it and lowers
 * busy_, which releases wait(). hash_ has no lock of its own: the worker uses it only while busy_
 * is set, and the caller's methods wait before touching it.
 */
#include "base/digest_beside.h"

#include <system_error>

namespace qn::crypto {

DigestBeside::~DigestBeside() {
    if (!thread_.joinable()) return;
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !busy_; });
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void DigestBeside::reset() {
    wait();
    if (hash_) {
        hash_->reset();
    } else {
        hash_.emplace();
    }
}

bool DigestBeside::start_thread() {
    if (thread_.joinable()) return true;
    if (no_thread_) return false;
    try {
        thread_ = std::thread([this] { run(); });
        return true;
    } catch (const std::system_error&) {
        no_thread_ = true;
        return false;
    }
}

void DigestBeside::begin(std::span<const std::uint8_t> data) {
    wait();
    if (!hash_) hash_.emplace();
    // Size is tested first, so small pieces alone never start a thread.
    if (data.size() < kBeside || !start_thread()) {
        hash_->update(data);
        return;
    }
    {
        std::lock_guard lk(mu_);
        job_ = data;
        busy_ = true;
    }
    ++beside_;
    cv_.notify_all();
}

void DigestBeside::wait() {
    if (!thread_.joinable()) return;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !busy_; });
}

Digests DigestBeside::finish() {
    wait();
    if (!hash_) hash_.emplace();
    Digests d = hash_->finish();
    hash_->reset();  // one handle for every file
    return d;
}

void DigestBeside::run() {
    for (;;) {
        std::span<const std::uint8_t> job;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stop_ || busy_; });
            // A piece still pending is digested before a stop is obeyed.
            if (!busy_) return;
            job = job_;
        }
        hash_->update(job);
        {
            std::lock_guard lk(mu_);
            busy_ = false;
            job_ = {};
        }
        cv_.notify_all();
    }
}

}  // namespace qn::crypto
