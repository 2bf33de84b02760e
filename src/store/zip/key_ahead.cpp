#include "store/zip/key_ahead.h"

#include <algorithm>
#include <span>

namespace qn::zip {

KeyAhead::KeyAhead(WorkerPool& pool, PasswordSource password, std::size_t depth)
    : pool_(pool), password_(std::move(password)) {
    if (depth == 0) depth = std::max<std::size_t>(8, 8 * static_cast<std::size_t>(pool.workers()));
    slots_.reserve(depth);
    for (std::size_t i = 0; i < depth; ++i) slots_.push_back(std::make_unique<Slot>());
    batch_ = std::max<std::size_t>(1, depth / 2);
    unfilled_ = depth;
    refill();
}

KeyAhead::~KeyAhead() {
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return pending_ == 0; });
    }
    // The slots' keys wipe themselves.
}

void KeyAhead::derive(std::size_t first, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        Slot* s = slots_[(first + i) % slots_.size()].get();
        bool derived = false;
        try {
            aes_keys(password_, s->salt, s->keys);
            derived = true;
        } catch (...) {
            s->keys.wipe();
        }
        // Notified under the lock: once `pending_` is 0 this object may be gone.
        std::lock_guard lk(mu_);
        s->ready = true;
        s->failed = !derived;
        --pending_;
        cv_.notify_all();
    }
}

void KeyAhead::refill() {
    const std::size_t n = slots_.size();
    while (unfilled_ > 0) {
        const std::size_t first = fill_from_, count = std::min(unfilled_, kPerTask);
        {
            std::lock_guard lk(mu_);
            for (std::size_t i = 0; i < count; ++i) {
                Slot& s = *slots_[(first + i) % n];
                s.ready = s.failed = false;
            }
            pending_ += count;
        }
        for (std::size_t i = 0; i < count; ++i) draw_salt(slots_[(first + i) % n]->salt);
        fill_from_ = (first + count) % n;
        unfilled_ -= count;
        // Two words, so the pool stores the task without allocating.
        const std::uint64_t span = std::uint64_t{first} << 32 | count;
        try {
            pool_.submit([this, span] { derive(static_cast<std::size_t>(span >> 32), span & 0xFFFFFFFFu); });
            ++tasks_;
        } catch (...) {
            // The pool could not take the task: these places fail once and are tried again.
            std::lock_guard lk(mu_);
            for (std::size_t i = 0; i < count; ++i) {
                Slot& s = *slots_[(first + i) % n];
                s.ready = s.failed = true;
            }
            pending_ -= count;
        }
    }
}

bool KeyAhead::take(std::array<std::uint8_t, kSaltSize>& salt, AesKeys& keys) {
    // The place to take is always under way: fewer than half the places wait for a refill.
    Slot& s = *slots_[head_];
    bool derived;
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return s.ready; });
        derived = !s.failed;
    }
    if (derived) {
        salt = s.salt;
        keys.enc = s.keys.enc;
        keys.auth = s.keys.auth;
        keys.verifier = s.keys.verifier;
    }
    s.keys.wipe();
    head_ = (head_ + 1) % slots_.size();
    if (++unfilled_ >= batch_) refill();
    return derived;
}

}  // namespace qn::zip
