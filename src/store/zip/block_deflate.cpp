/*
 * Compresses one entry block by block and hands the pieces on in input order, keeping a combined
 * CRC-32 of the plain bytes. The caller's thread fills the current slot; sealing it queues it in a
 * ring for the pool and primes the next slot with the input's tail. The oldest slot is emitted
 * once its done flag is set, then reused. That flag is read and written under the deflater's
 * mutex, while the ring, the free list and the stored error belong to the caller's thread. After a
 * finish or an error, reset has to come before the next write.
 */
#include "store/zip/block_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace qn::zip {

// ---- pool --------------------------------------------------------------------------

WorkerPool::WorkerPool(int workers) : ring_(16) {
    const int n = std::max(1, workers);
    threads_.reserve(static_cast<std::size_t>(n));
    // When a thread cannot be started, the destructor will not run, and destroying a std::thread
    // that was not joined ends the process. The threads already running are therefore stopped and
    // joined before the exception goes on.
    try {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
        throw;
    }
}

WorkerPool::~WorkerPool() {
    {
        // Set under the mutex, or a worker that has just tested the condition but does not sleep
        // yet would miss the notification and wait forever.
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

int WorkerPool::DefaultWorkers(unsigned hardware_concurrency) {
    // The standard lets the count be 0 when unknown; testing first keeps 0 - 1 from wrapping round
    // to a huge number and giving 4. So 0 and 1 give 1, 4 gives 3, and 16 gives 4.
    if (hardware_concurrency <= 1) return 1;
    return static_cast<int>(std::min(4u, hardware_concurrency - 1));
}

int WorkerPool::DefaultWorkers() { return DefaultWorkers(std::thread::hardware_concurrency()); }

void WorkerPool::submit(std::function<void()> task) {
    {
        std::lock_guard lk(mu_);
        // A full ring is copied out oldest first, because positions taken modulo the old size mean
        // nothing in the new one. With 16 places and head_ at 5, old place 5 moves to 0, old place
        // 4 to 15, and the new task lands in 16.
        if (count_ == ring_.size()) {
            std::vector<std::function<void()>> bigger(ring_.size() * 2);
            for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
            ring_.swap(bigger);
            head_ = 0;
        }
        ring_[(head_ + count_) % ring_.size()] = std::move(task);
        ++count_;
    }
    cv_.notify_one();
}

std::int64_t WorkerPool::failed() const {
    std::lock_guard lk(mu_);
    return failed_;
}

std::string WorkerPool::first_failure() const {
    std::lock_guard lk(mu_);
    return first_failure_;
}

void WorkerPool::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lk(mu_);
            cv_.wait(lk, [&] { return stop_ || count_ > 0; });
            // The wait ends with an empty queue only once stop_ is set, so tasks still queued at
            // shutdown are run before the threads leave.
            if (count_ == 0) return;
            task = std::move(ring_[head_]);
            // A moved-from std::function may still hold something; clearing it makes sure the ring
            // keeps no captured objects alive.
            ring_[head_] = nullptr;
            head_ = (head_ + 1) % ring_.size();
            --count_;
        }
        try {
            // Runs without the mutex, so other workers can take tasks and submit does not wait for
            // this one.
            task();
        } catch (const std::exception& e) {
            note_failure(e.what());
        } catch (...) {
            note_failure("an exception that is not a std::exception");
        }
    }
}

// Called inside the handler, while what() is still alive.
void WorkerPool::note_failure(const char* what) noexcept {
    std::lock_guard lk(mu_);
    ++failed_;
    if (first_failure_.empty()) {
        // Copying the text can itself run out of memory, and an exception leaving this noexcept
        // function would end the process. The failure stays counted either way.
        try {
            first_failure_ = what;
        } catch (...) {
        }
    }
}

// ---- blocks ------------------------------------------------------------------------

namespace {

// Deflate's window: the most of the earlier input a block can refer back to.
constexpr std::size_t kWindow = 32 * 1024;
// Blocks are handed to zlib (and crc32) in one call each.
constexpr std::size_t kMaxBlock = std::size_t{1} << 30;

// zlib's deflateBound for these settings, plus the sync-flush marker and some slack.
std::size_t out_bound(std::size_t block) { return block + (block >> 12) + (block >> 14) + (block >> 25) + 64; }
// What a continued block may add to libdeflate's bound: the empty stored block ending it.
constexpr std::size_t kContinuedExtra = 5;

// What went wrong in a block, kept as plain values: a worker must not need memory to report.
enum class BlockFault { None, Init, Dictionary, Deflate, NoMemory, Thrown };

}  // namespace

struct BlockDeflater::Slot {
    std::unique_ptr<std::uint8_t[]> buf;  // kWindow bytes of priming input, then the block
    std::size_t dict = 0;                 // priming bytes, ending at buf + kWindow
    std::size_t len = 0;                  // block bytes, from buf + kWindow
    bool last = false;
    std::vector<std::uint8_t> out;
    // Only this many bytes of `out` are output; the vector's size is just the room available.
    std::size_t out_len = 0;
    std::uint32_t crc = 0;
    BlockFault fault = BlockFault::None;
    int zrc = Z_OK;
    bool done = false;  // under the deflater's mutex while the block is in flight
    libdeflate_compressor* ld = nullptr;  // made on first need
    z_stream z{};                         // only when libdeflate cannot be had
    bool z_ready = false;

    std::uint8_t* data() { return buf.get() + kWindow; }
    ~Slot() {
        if (ld != nullptr) libdeflate_free_compressor(ld);
        if (z_ready) deflateEnd(&z);
    }
};

namespace {

// Called from emit_slot on the caller's thread, because building the text may allocate and the
// compress functions must not throw.
Error fault_error(BlockFault f, int zrc, int level) {
    switch (f) {
        case BlockFault::Init:
            return Error("zip: deflate could not start (level " + std::to_string(level) + ", zlib error " +
                         std::to_string(zrc) + ")");
        case BlockFault::Dictionary: return Error("zip: deflate dictionary refused (zlib error " + std::to_string(zrc) + ")");
        case BlockFault::Deflate: return Error("zip: deflate failed (zlib error " + std::to_string(zrc) + ")");
        case BlockFault::NoMemory: return Error("zip: out of memory deflating a block");
        case BlockFault::Thrown: return Error("zip: deflating a block failed unexpectedly");
        case BlockFault::None: break;
    }
    return Error("zip: deflate failed");
}

}  // namespace

// A block size of 0 selects the default. With 4 workers, 8 blocks may be in flight and there are 9
// slots at most, one of them being filled. Reserving that many up front means that giving a slot
// back to free_ never allocates.
BlockDeflater::BlockDeflater(WorkerPool& pool, std::size_t block_size, int level)
    : pool_(pool),
      block_(std::clamp<std::size_t>(block_size == 0 ? kDefaultBlock : block_size, 1, kMaxBlock)),
      level_(level),
      max_in_flight_(2 * static_cast<std::size_t>(pool.workers())),
      flight_(max_in_flight_ + 1) {
    slots_.reserve(max_in_flight_ + 1);
    free_.reserve(max_in_flight_ + 1);
}

BlockDeflater::~BlockDeflater() {
    // Tasks in the pool hold pointers to this object and its slots, so neither may go away before
    // the last of them has finished.
    discard_in_flight();
    if (whole_ != nullptr) libdeflate_free_compressor(whole_);
}

void BlockDeflater::reset() {
    discard_in_flight();
    err_.reset();
    finished_ = false;
    crc_ = 0;
    written_ = 0;
    // The half-filled slot is kept for reuse. With dict at 0 the new entry cannot refer back to
    // bytes of the previous one, which are not in its own stream.
    if (cur_ != nullptr) cur_->dict = cur_->len = 0;
}

void BlockDeflater::abandon() {
    discard_in_flight();
    if (cur_ != nullptr) cur_->dict = cur_->len = 0;
    // An earlier error stays, so that the first cause is the one reported.
    if (!err_) err_ = Error("zip: the entry's deflate stream was abandoned");
}

Status BlockDeflater::write(std::span<const std::uint8_t> data, const Emit& emit) {
    if (err_) return fail(*err_);
    if (finished_) return fail("zip: write after the end of the entry's deflate stream");
    while (!data.empty()) {
        if (cur_ == nullptr) {
            QN_TRY(cur_, acquire(emit));
            cur_->dict = cur_->len = 0;
        }
        // Never 0, since a block is sealed as soon as it is full. With 256 KiB blocks, a first
        // write of 600 KiB fills two and leaves 88 KiB in the third.
        const std::size_t n = std::min(data.size(), block_ - cur_->len);
        std::memcpy(cur_->data() + cur_->len, data.data(), n);
        cur_->len += n;
        written_ += static_cast<std::int64_t>(n);
        data = data.subspan(n);
        // Sealed as not the last even if no more data follows. An entry of exactly one block thus
        // gets a second, empty final block from finish, which ends the stream.
        if (cur_->len == block_) QN_TRY_STATUS(seal(false, emit));
    }
    return ok();
}

Status BlockDeflater::finish(const Emit& emit) {
    if (err_) return fail(*err_);
    if (finished_) return fail("zip: write after the end of the entry's deflate stream");
    // No slot is held if nothing was written. An empty entry needs one all the same, as a deflate
    // stream must contain a final block.
    if (cur_ == nullptr) {
        QN_TRY(cur_, acquire(emit));
        cur_->dict = cur_->len = 0;
    }
    QN_TRY_STATUS(seal(true, emit));
    while (flight_count_ > 0) {
        QN_TRY(bool popped, pop_head(emit, true));
        (void)popped;
    }
    finished_ = true;
    return ok();
}

Status BlockDeflater::drain(const Emit& emit) {
    if (err_) return fail(*err_);
    while (flight_count_ > 0) {
        QN_TRY(bool popped, pop_head(emit, true));
        (void)popped;
    }
    return ok();
}

// Seals the block being filled and sends it on; the next one (unless this is the last)
// is primed with the window of input before it.
Status BlockDeflater::seal(bool last, const Emit& emit) {
    Slot* s = cur_;
    s->last = last;
    if (last) {
        // The slot now goes to the ring or the free list; left in cur_, it could be filled for the
        // next entry while also being handed out by acquire.
        cur_ = nullptr;
        if (flight_count_ == 0) {
            // Nothing else to wait for: no reason to hand the block over.
            if (s->dict == 0) {  // the first block: the whole entry
                compress_whole(*s);
            } else {
                compress(*s);
            }
            return emit_slot(s, emit);
        }
        submit(s);
        return ok();
    }
    // Waiting for a slot may emit older blocks. Should that fail, cur_ still points to s, which
    // `failed` empties for reuse.
    QN_TRY(Slot* next, acquire(emit));
    // Priming bytes lie directly before the block, so one copy can span both when blocks are
    // smaller than the window. With 10 KiB blocks the second is primed with 10 KiB, the third with
    // 20, the fourth with 30 and later ones with 32.
    const std::size_t d = std::min(kWindow, s->dict + s->len);
    std::memcpy(next->data() - d, s->data() + s->len - d, d);
    next->dict = d;
    next->len = 0;
    submit(s);
    // Moved on before anything is emitted: if emitting fails, s returns to the free list from the
    // ring and must not be cur_ as well.
    cur_ = next;
    // Hand on whatever is finished already, without waiting.
    while (flight_count_ > 0) {
        // Stops at the first unfinished block, even if later ones are done, because the output has
        // to stay in order.
        QN_TRY(bool popped, pop_head(emit, false));
        if (!popped) break;
    }
    return ok();
}

Result<BlockDeflater::Slot*> BlockDeflater::acquire(const Emit& emit) {
    for (;;) {
        if (!free_.empty()) {
            Slot* s = free_.back();
            free_.pop_back();
            return s;
        }
        // Slots are made before waiting is considered, and only when no free one exists, so a
        // small entry needs just one.
        if (slots_.size() < max_in_flight_ + 1) return new_slot();
        // Every other slot is in flight: the oldest block has to go out first.
        QN_TRY(bool popped, pop_head(emit, true));
        (void)popped;
    }
}

Result<BlockDeflater::Slot*> BlockDeflater::new_slot() {
    try {
        auto s = std::make_unique<Slot>();
        // Plain new[] leaves the bytes unset, where make_unique would zero the whole buffer, 288
        // KiB at the default block size.
        s->buf.reset(new std::uint8_t[kWindow + block_]);
        s->out.resize(out_bound(block_));
        slots_.push_back(std::move(s));
    } catch (const std::bad_alloc&) {
        return failed(Error("zip: out of memory for a deflate block"));
    }
    return slots_.back().get();
}

void BlockDeflater::submit(Slot* s) {
    {
        std::lock_guard lk(mu_);
        // A reused slot still has `done` set from its previous block; without this, pop_head could
        // emit it before it is compressed.
        s->done = false;
    }
    flight_[(flight_head_ + flight_count_) % flight_.size()] = s;
    ++flight_count_;
    pool_.submit([this, s] {
        compress(*s);
        // Notified under the lock: once the caller sees `done` it may destroy this object.
        std::lock_guard lk(mu_);
        s->done = true;
        done_cv_.notify_all();
    });
}

Result<bool> BlockDeflater::pop_head(const Emit& emit, bool wait) {
    Slot* s = flight_[flight_head_];
    {
        std::unique_lock lk(mu_);
        if (wait) {
            done_cv_.wait(lk, [&] { return s->done; });
        } else if (!s->done) {
            return false;
        }
    }
    // Taken off the ring before emitting. On an error emit_slot empties the ring into the free
    // list, and a slot still in it would be listed twice.
    flight_head_ = (flight_head_ + 1) % flight_.size();
    --flight_count_;
    QN_TRY_STATUS(emit_slot(s, emit));
    return true;
}

Status BlockDeflater::emit_slot(Slot* s, const Emit& emit) {
    // Given back first so that no error path loses it. Its bytes stay intact during `emit`
    // provided that `emit` does not call back into this deflater.
    free_.push_back(s);
    if (s->fault != BlockFault::None) return failed(fault_error(s->fault, s->zrc, level_));
    // Joins two CRCs using the length of the second input, which works only if blocks arrive in
    // order. The start value 0 is the CRC of no bytes.
    crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, s->crc, static_cast<z_off_t>(s->len)));
    if (s->out_len > 0) {
        if (auto st = emit(std::span<const std::uint8_t>(s->out.data(), s->out_len)); !st)
            return failed(std::move(st).error());
    }
    return ok();
}

void BlockDeflater::discard_in_flight() {
    while (flight_count_ > 0) {
        Slot* s = flight_[flight_head_];
        {
            std::unique_lock lk(mu_);
            // Even unwanted blocks are waited for, since a worker may still be writing to the
            // slot; their faults are ignored.
            done_cv_.wait(lk, [&] { return s->done; });
        }
        flight_head_ = (flight_head_ + 1) % flight_.size();
        --flight_count_;
        free_.push_back(s);
    }
    flight_head_ = 0;
}

std::unexpected<Error> BlockDeflater::failed(Error e) {
    // Output after a gap would be useless, so the remaining blocks are dropped and err_ makes
    // write, finish and drain repeat the error until reset.
    discard_in_flight();
    if (cur_ != nullptr) cur_->dict = cur_->len = 0;
    err_ = e;
    return fail(std::move(e));
}

void BlockDeflater::compress_whole(Slot& s) noexcept {
    s.fault = BlockFault::None;
    s.zrc = Z_OK;
    s.out_len = 0;
    if (whole_ == nullptr) whole_ = libdeflate_alloc_compressor(level_);
    if (whole_ == nullptr) return compress_zlib(s);
    try {
        const std::size_t bound = libdeflate_deflate_compress_bound(whole_, s.len);
        if (s.out.size() < bound) s.out.resize(bound);
    } catch (const std::bad_alloc&) {
        s.fault = BlockFault::NoMemory;
        return;
    }
    // The cast to uInt cannot lose bits, as a block is at most 2^30 bytes.
    s.crc = static_cast<std::uint32_t>(crc32(0, s.data(), static_cast<uInt>(s.len)));
    s.out_len = libdeflate_deflate_compress(whole_, s.data(), s.len, s.out.data(), s.out.size());
    // Within the bound it always fits; were it not to, zlib does it.
    if (s.out_len == 0) compress_zlib(s);
}

// On a worker, or on the caller for a final block nothing waits behind. libdeflate
// continues the stream from the window before the block; zlib, primed with the same
// window, does the block when libdeflate has no memory or does not take the level.
void BlockDeflater::compress(Slot& s) noexcept {
    s.fault = BlockFault::None;
    s.zrc = Z_OK;
    s.out_len = 0;
    // One compressor per slot, because blocks are compressed at the same time and a compressor
    // serves one thread at once. whole_ is used on the caller's thread alone, so one is enough.
    if (s.ld == nullptr) s.ld = libdeflate_alloc_compressor(level_);
    if (s.ld != nullptr) {
        try {
            const std::size_t bound = libdeflate_deflate_compress_bound(s.ld, s.len) + kContinuedExtra;
            if (s.out.size() < bound) s.out.resize(bound);
        } catch (const std::bad_alloc&) {
            s.fault = BlockFault::NoMemory;
            return;
        }
        s.crc = static_cast<std::uint32_t>(crc32(0, s.data(), static_cast<uInt>(s.len)));
        s.out_len = libdeflate_deflate_compress_continued(s.ld, s.data(), s.len, s.dict, s.last ? 1 : 0,
                                                          s.out.data(), s.out.size());
        // A length of 0 means the output did not fit; zlib, which can grow the buffer as it goes,
        // then does the block afresh.
        if (s.out_len != 0) return;
    }
    compress_zlib(s);
}

void BlockDeflater::compress_zlib(Slot& s) noexcept {
    s.fault = BlockFault::None;
    s.zrc = Z_OK;
    s.out_len = 0;
    try {
        z_stream& z = s.z;
        int rc;
        if (!s.z_ready) {
            z = z_stream{};
            // Negative window bits select raw deflate, without zlib's header and trailing
            // checksum.
            rc = deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            if (rc != Z_OK) {
                s.fault = BlockFault::Init;
                s.zrc = rc;
                return;
            }
            s.z_ready = true;
        } else if ((rc = deflateReset(&z)) != Z_OK) {
            s.fault = BlockFault::Deflate;
            s.zrc = rc;
            return;
        }
        if (s.dict > 0) {
            // Needed for every primed block, since a reset forgets the previous dictionary, and it
            // must come before any input is compressed.
            rc = deflateSetDictionary(&z, s.data() - s.dict, static_cast<uInt>(s.dict));
            if (rc != Z_OK) {
                s.fault = BlockFault::Dictionary;
                s.zrc = rc;
                return;
            }
        }
        s.crc = static_cast<std::uint32_t>(crc32(0, s.data(), static_cast<uInt>(s.len)));
        z.next_in = s.data();
        z.avail_in = static_cast<uInt>(s.len);
        // A sync flush pushes out all input and ends on a byte boundary without closing the
        // stream, so the next piece can simply follow.
        const int flush = s.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (s.out_len == s.out.size()) s.out.resize(s.out.size() + s.out.size() / 2 + 1024);
            // Set again each round, because growing the vector may move it.
            z.next_out = s.out.data() + s.out_len;
            z.avail_out = static_cast<uInt>(s.out.size() - s.out_len);
            rc = deflate(&z, flush);
            s.out_len = s.out.size() - z.avail_out;
            if (rc == Z_STREAM_ERROR || (rc == Z_BUF_ERROR && z.avail_out != 0)) {
                s.fault = BlockFault::Deflate;
                s.zrc = rc;
                return;
            }
            // A full output buffer may mean that more is pending, so a flush counts as complete
            // only with room left over. The final block is complete only when zlib reports the end
            // of the stream.
            if (s.last ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return;
        }
    } catch (const std::bad_alloc&) {
        s.fault = BlockFault::NoMemory;
    } catch (...) {
        s.fault = BlockFault::Thrown;
    }
}

}  // namespace qn::zip
