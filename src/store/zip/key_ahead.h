#pragma once
// Entry keys derived ahead of need. Every entry has its own salt and so its own
// PBKDF2-HMAC-SHA1 derivation, which costs more than deflating and encrypting a small
// entry; a ring of (salt, keys) pairs is kept derived on the worker pool, so that starting
// an entry takes one ready pair.
//
// Taken places are refilled in batches, a few pairs to a task: waking a sleeping worker
// for every entry cost more than deflating a small one (a futex wake is a system call and,
// in a virtual machine, an interrupt to another processor).
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "store/zip/aes.h"
#include "store/zip/block_deflate.h"

namespace qn::zip {

class KeyAhead {
public:
    // `depth` pairs are kept (0: 8 x workers, at least 8). Taken places are refilled once
    // half of them are taken (or when the next one to take is not under way), in tasks of
    // at most 4 pairs. The password source is called on the pool's threads, several at
    // once; archive_password() allows that. The pool must outlive this object.
    KeyAhead(WorkerPool& pool, PasswordSource password = archive_password(), std::size_t depth = 0);
    // Waits for the derivations in flight; every key still held is wiped.
    ~KeyAhead();
    KeyAhead(const KeyAhead&) = delete;
    KeyAhead& operator=(const KeyAhead&) = delete;

    // The oldest pair, waiting for it when needed; its keys are wiped from the ring. False
    // when that derivation failed (the password source threw): the caller derives keys of
    // its own then.
    bool take(std::array<std::uint8_t, kSaltSize>& salt, AesKeys& keys);

    std::size_t depth() const { return slots_.size(); }
    // Tasks given to the pool so far.
    std::int64_t tasks() const { return tasks_; }

    static constexpr std::size_t kPerTask = 4;

private:
    struct Slot {
        std::array<std::uint8_t, kSaltSize> salt{};
        AesKeys keys;
        bool ready = false;   // under mu_
        bool failed = false;  // under mu_
    };

    // Sets off the derivation of the `unfilled_` places from `fill_from_`.
    void refill();
    void derive(std::size_t first, std::size_t count);

    WorkerPool& pool_;
    PasswordSource password_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t head_ = 0;
    // Taken places not yet handed to the pool: `unfilled_` of them, from `fill_from_`.
    std::size_t fill_from_ = 0, unfilled_ = 0;
    std::size_t batch_ = 1;
    std::int64_t tasks_ = 0;

    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t pending_ = 0;  // derivations in flight, under mu_
};

}  // namespace qn::zip
