#pragma once
// The three digests of a copy, computed on a thread of their own while the caller's thread
// hands the same bytes to the archive, which waits for its workers to deflate them: a large
// file's digests then cost no time of their own. Pieces below kBeside are digested on the
// caller's thread, where waking another would cost more than the digests.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "base/crypto.h"

namespace qn::crypto {

class DigestBeside {
public:
    static constexpr std::size_t kBeside = 64 * 1024;

    DigestBeside() = default;
    // Waits for the piece under way, then ends the thread.
    ~DigestBeside();
    DigestBeside(const DigestBeside&) = delete;
    DigestBeside& operator=(const DigestBeside&) = delete;

    // A new file: the digests start afresh.
    void reset();
    // Starts digesting `data`, which must stay as it is until wait() returns.
    void begin(std::span<const std::uint8_t> data);
    // Returns once the piece begun last is digested.
    void wait();
    // The digests of everything begun since reset.
    Digests finish();

    // Pieces digested on the thread beside (for tests).
    std::int64_t beside() const { return beside_; }

private:
    void run();
    bool start_thread();

    std::optional<MultiHash> hash_;  // opened once, reset for each file
    std::mutex mu_;
    std::condition_variable cv_;
    std::span<const std::uint8_t> job_;  // under mu_
    bool busy_ = false;                   // under mu_
    bool stop_ = false;                   // under mu_
    bool no_thread_ = false;  // the thread could not be made: everything here
    std::thread thread_;
    std::int64_t beside_ = 0;
};

}  // namespace qn::crypto
