#pragma once
// Entry keys derived ahead of need. Every entry has its own salt and so its own
// PBKDF2-HMAC-SHA1 derivation, which costs more than deflating and encrypting a small
// entry; a few (salt, keys) pairs are kept derived on the worker pool, so that starting
// an entry takes one ready pair and sets off the derivation of its replacement.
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
    // `depth` pairs are kept (0: 2 x workers, at least 4). The password source is called
    // on the pool's threads, several at once; archive_password() allows that. The pool
    // must outlive this object.
    KeyAhead(WorkerPool& pool, PasswordSource password = archive_password(), std::size_t depth = 0);
    // Waits for the derivations in flight; every key still held is wiped.
    ~KeyAhead();
    KeyAhead(const KeyAhead&) = delete;
    KeyAhead& operator=(const KeyAhead&) = delete;

    // The oldest pair, waiting for it when needed; its place is refilled in the background
    // and wiped of the keys handed out. False when that derivation failed (the password
    // source threw): the caller derives keys of its own then.
    bool take(std::array<std::uint8_t, kSaltSize>& salt, AesKeys& keys);

    std::size_t depth() const { return slots_.size(); }

private:
    struct Slot {
        std::array<std::uint8_t, kSaltSize> salt{};
        AesKeys keys;
        bool ready = false;   // under mu_
        bool failed = false;  // under mu_
    };

    void refill(Slot& s);

    WorkerPool& pool_;
    PasswordSource password_;
    std::vector<std::unique_ptr<Slot>> slots_;
    std::size_t head_ = 0;

    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t pending_ = 0;  // derivations in flight, under mu_
};

}  // namespace qn::zip
