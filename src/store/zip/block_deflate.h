#pragma once
// Deflate of one entry on several cores. The input is cut into blocks compressed side by
// side on a fixed pool of worker threads; each block after the first is primed with the
// 32 KiB of input before it, and all but the last end on a byte boundary (sync flush), so
// the pieces, handed on in order, form one raw deflate stream that references across
// blocks as a single stream would. Everything downstream of the compressor (AES, HMAC,
// the file) stays sequential on the caller's thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

struct libdeflate_compressor;

namespace qn::zip {

// A fixed set of threads taking tasks from one queue, in order of submission. A task that
// throws is counted as failed and its thread goes on with the next one.
class WorkerPool {
public:
    explicit WorkerPool(int workers);
    // Runs what is queued, then joins.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // min(4, cores - 1), at least 1: the collection itself keeps a core.
    static int DefaultWorkers();
    static int DefaultWorkers(unsigned hardware_concurrency);

    int workers() const { return static_cast<int>(threads_.size()); }
    // Small callables (two pointers) are stored without allocating.
    void submit(std::function<void()> task);

    std::int64_t failed() const;
    // What the first failed task threw.
    std::string first_failure() const;

private:
    void run();
    void note_failure(const char* what) noexcept;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    // A ring that only grows, so a steady flow of tasks allocates nothing.
    std::vector<std::function<void()>> ring_;
    std::size_t head_ = 0, count_ = 0;
    bool stop_ = false;
    std::int64_t failed_ = 0;
    std::string first_failure_;
    std::vector<std::thread> threads_;
};

// Receives compressed bytes, in order, always on the thread that called write or finish.
using Emit = std::function<Status(std::span<const std::uint8_t>)>;

// Raw deflate of one entry at a time, and the CRC-32 of its plain bytes. Not thread-safe:
// one caller at a time; the pool (which must outlive it) may be shared.
//
// Blocks are deflated by libdeflate (with quarrion's continued deflate, which takes the
// window before a block as history and ends all but the last on a byte boundary), about
// twice as fast as zlib and denser. An entry that fits one block is deflated whole on the
// caller's thread: it needs no priming nor flush. zlib (windowBits -15, memLevel 8,
// primed and sync-flushed the same way) does a block only when libdeflate cannot be had.
//
// Memory: at most 2 x workers + 1 block slots, made on first need and kept for later
// entries: each holds 32 KiB of priming input, a block of input, its compressed bound and,
// once it has deflated a block of a larger entry, a libdeflate compressor (about 650 KiB);
// and one more compressor for whole entries.
class BlockDeflater {
public:
    static constexpr std::size_t kDefaultBlock = 256 * 1024;

    BlockDeflater(WorkerPool& pool, std::size_t block_size = kDefaultBlock, int level = 5);
    // Waits for the blocks in flight and discards them.
    ~BlockDeflater();
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;

    // A new entry: forgets the last one (and its error), keeps the buffers.
    void reset();
    // Takes `data`; full blocks go to the workers and finished ones, in order, to `emit`.
    // Blocks the caller while 2 x workers blocks are in flight.
    Status write(std::span<const std::uint8_t> data, const Emit& emit);
    // Compresses the rest as the final block and emits everything still owed. A final
    // block with nothing in flight before it is compressed right here: handing it to a
    // worker would only add the wait.
    Status finish(const Emit& emit);
    // Emits every block in flight, waiting for each; the block being filled stays. A
    // failure to emit then belongs to the write that asked.
    Status drain(const Emit& emit);
    // Gives up the entry: waits for the blocks in flight and discards them. Until reset,
    // write and finish fail.
    void abandon();

    // After finish: zlib's crc32 of everything written.
    std::uint32_t crc() const { return crc_; }
    // Plain bytes accepted.
    std::int64_t written() const { return written_; }

    std::size_t block_size() const { return block_; }
    // Slots made so far (for tests of the memory bound).
    std::size_t slots() const { return slots_.size(); }

private:
    struct Slot;

    Result<Slot*> acquire(const Emit& emit);
    Result<Slot*> new_slot();
    void submit(Slot* s);
    Status seal(bool last, const Emit& emit);
    // Emits the oldest block in flight if it is done (or once it is, when `wait`).
    Result<bool> pop_head(const Emit& emit, bool wait);
    Status emit_slot(Slot* s, const Emit& emit);
    void discard_in_flight();
    std::unexpected<Error> failed(Error e);
    void compress(Slot& s) noexcept;
    void compress_zlib(Slot& s) noexcept;
    // A whole entry in one call; zlib's compress when libdeflate has no memory.
    void compress_whole(Slot& s) noexcept;

    WorkerPool& pool_;
    const std::size_t block_;
    const int level_;
    const std::size_t max_in_flight_;

    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<Slot*> free_;
    // Blocks handed to the workers, oldest first (a ring: the final block may join a full
    // set of 2 x workers).
    std::vector<Slot*> flight_;
    std::size_t flight_head_ = 0, flight_count_ = 0;
    Slot* cur_ = nullptr;  // the block being filled

    std::mutex mu_;  // guards Slot::done
    std::condition_variable done_cv_;

    libdeflate_compressor* whole_ = nullptr;  // made on first need

    std::optional<Error> err_;
    bool finished_ = false;
    std::uint32_t crc_ = 0;
    std::int64_t written_ = 0;
};

}  // namespace qn::zip
