#include "store/zip/key_ahead.h"

#include <algorithm>
#include <span>

namespace qn::zip {

KeyAhead::KeyAhead(WorkerPool& pool, PasswordSource password, std::size_t depth)
    : pool_(pool), password_(std::move(password)) {
    if (depth == 0) depth = std::max<std::size_t>(4, 2 * static_cast<std::size_t>(pool.workers()));
    slots_.reserve(depth);
    for (std::size_t i = 0; i < depth; ++i) slots_.push_back(std::make_unique<Slot>());
    for (auto& s : slots_) refill(*s);
}

KeyAhead::~KeyAhead() {
    {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return pending_ == 0; });
    }
    // The slots' keys wipe themselves.
}

void KeyAhead::refill(Slot& s) {
    draw_salt(s.salt);
    {
        std::lock_guard lk(mu_);
        s.ready = false;
        s.failed = false;
        ++pending_;
    }
    Slot* sp = &s;
    try {
        pool_.submit([this, sp] {
            bool derived = false;
            try {
                aes_keys(password_, sp->salt, sp->keys);
                derived = true;
            } catch (...) {
                sp->keys.wipe();
            }
            // Notified under the lock: once `pending_` is 0 this object may be gone.
            std::lock_guard lk(mu_);
            sp->ready = true;
            sp->failed = !derived;
            --pending_;
            cv_.notify_all();
        });
    } catch (...) {
        // The pool could not take the task: this place fails once and is tried again.
        std::lock_guard lk(mu_);
        s.ready = true;
        s.failed = true;
        --pending_;
    }
}

bool KeyAhead::take(std::array<std::uint8_t, kSaltSize>& salt, AesKeys& keys) {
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
    refill(s);
    return derived;
}

}  // namespace qn::zip
