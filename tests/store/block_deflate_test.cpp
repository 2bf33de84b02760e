// Deflate in blocks on a worker pool: the joined pieces are one raw deflate stream of
// exactly the input, whatever the sizes of the writes and of the entry; blocks see the
// input before them; failures of the consumer or of zlib stop the entry cleanly.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "store/test_files.h"
#include "store/zip/block_deflate.h"

namespace qn::zip {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, unsigned seed = 1) { return testing::xorshift_bytes(n, seed * 2654435761u + 7); }

Bytes repeated_text(std::size_t n) {
    static const std::string line =
        "2024-05-01 12:00:07 collector: copied C:\\Windows\\System32\\config\\SOFTWARE (84934656 bytes)\r\n";
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(line[i % line.size()]);
    // A counter now and then, so the text is not one period only.
    for (std::size_t i = 0; i + 4 < n; i += 997) b[i] = static_cast<std::uint8_t>('0' + (i / 997) % 10);
    return b;
}

std::uint32_t crc_of(const Bytes& b) {
    return static_cast<std::uint32_t>(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

// The whole raw deflate stream, which must end exactly at the end of `in`.
Result<Bytes> inflate_raw(const Bytes& in) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return fail("inflateInit2");
    Bytes out;
    Bytes buf(64 * 1024);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - z.avail_out));
        if (rc != Z_OK && rc != Z_STREAM_END) {
            const std::string msg = z.msg ? z.msg : "no message";
            inflateEnd(&z);
            return fail("inflate " + std::to_string(rc) + ": " + msg);
        }
    }
    const uInt left = z.avail_in;
    inflateEnd(&z);
    if (left != 0) return fail(std::to_string(left) + " bytes after the end of the stream");
    return out;
}

// A plain single-stream deflate with the archive's settings.
Bytes deflate_single(const Bytes& in, int level = 5) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Collects what is emitted, and checks it arrives on the thread that writes.
struct Collector {
    Bytes out;
    int calls = 0;
    int fail_at = 0;  // the call that fails (1-based); 0: none
    bool wrong_thread = false;
    std::thread::id caller = std::this_thread::get_id();

    Emit emit() {
        return [this](std::span<const std::uint8_t> d) -> Status {
            ++calls;
            if (std::this_thread::get_id() != caller) wrong_thread = true;
            if (calls == fail_at) return fail("disk full");
            out.insert(out.end(), d.begin(), d.end());
            return ok();
        };
    }
};

// Writes `data` in pieces whose sizes cycle through `pieces`, then finishes.
Status deflate_in_pieces(BlockDeflater& d, const Bytes& data, const std::vector<std::size_t>& pieces,
                         const Emit& emit) {
    std::size_t off = 0;
    for (std::size_t i = 0; off < data.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - off);
        QN_TRY_STATUS(d.write(std::span<const std::uint8_t>(data.data() + off, n), emit));
        off += n;
    }
    return d.finish(emit);
}

void expect_round_trip(BlockDeflater& d, const Bytes& data, const std::vector<std::size_t>& pieces) {
    Collector c;
    d.reset();
    auto st = deflate_in_pieces(d, data, pieces, c.emit());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(c.wrong_thread);
    EXPECT_EQ(d.written(), static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(d.crc(), crc_of(data));
    auto back = inflate_raw(c.out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == data) << "inflated " << back->size() << " bytes of " << data.size();
    auto single = inflate_raw(deflate_single(data));
    ASSERT_TRUE(single) << single.error().message();
    EXPECT_TRUE(*single == *back);
}

// ---- the pool ----------------------------------------------------------------------

TEST(WorkerPool, DefaultWorkersLeavesACoreAndTakesAtMostFour) {
    const struct {
        unsigned cores;
        int want;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {8, 4}, {64, 4}};
    for (const auto& c : cases) EXPECT_EQ(WorkerPool::DefaultWorkers(c.cores), c.want) << c.cores << " cores";
    EXPECT_GE(WorkerPool::DefaultWorkers(), 1);
    EXPECT_LE(WorkerPool::DefaultWorkers(), 4);
}

TEST(WorkerPool, ThrowingTaskIsCountedAndTheWorkerGoesOn) {
    WorkerPool pool(1);
    pool.submit([] { throw std::runtime_error("block 7 exploded"); });
    pool.submit([] { throw 42; });
    std::promise<void> after;
    pool.submit([&] { after.set_value(); });
    after.get_future().wait();
    EXPECT_EQ(pool.failed(), 2);
    EXPECT_EQ(pool.first_failure(), "block 7 exploded");
}

TEST(WorkerPool, DestructionRunsWhatIsQueued) {
    std::atomic<int> ran{0};
    {
        WorkerPool pool(2);
        // More than the ring holds at first, so it grows while tasks are queued.
        for (int i = 0; i < 100; ++i) pool.submit([&] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 100);
}

TEST(WorkerPool, AtLeastOneWorker) {
    WorkerPool pool(0);
    EXPECT_EQ(pool.workers(), 1);
    std::promise<int> p;
    pool.submit([&] { p.set_value(5); });
    EXPECT_EQ(p.get_future().get(), 5);
}

// ---- round trips -------------------------------------------------------------------

constexpr std::size_t kBlock = 4096;

class BlockDeflateRoundTrip : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(BlockDeflateRoundTrip, SizesAroundBlocksInVariedPieces) {
    const auto [workers, compressible] = GetParam();
    WorkerPool pool(workers);
    // One deflater for every case: each entry starts from a reset, with the buffers of the last.
    BlockDeflater d(pool, kBlock);
    const std::size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 3 * kBlock + 17, 20 * kBlock + 555};
    const std::vector<std::vector<std::size_t>> schedules = {
        {1}, {7, 333, 4099, 1}, {3 * kBlock + 5}, {kBlock}};
    for (std::size_t size : sizes) {
        const Bytes data = compressible ? repeated_text(size) : random_bytes(size, static_cast<unsigned>(size));
        for (const auto& pieces : schedules) {
            SCOPED_TRACE("size " + std::to_string(size) + ", first piece " + std::to_string(pieces[0]));
            expect_round_trip(d, data, pieces);
        }
    }
    // Slots are made once and reused: never more than the in-flight bound and the one filled.
    EXPECT_LE(d.slots(), 2 * static_cast<std::size_t>(workers) + 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, BlockDeflateRoundTrip,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::Bool()),
                         [](const auto& p) {
                             return std::to_string(std::get<0>(p.param)) + "Workers" +
                                    (std::get<1>(p.param) ? "Text" : "Random");
                         });

TEST(BlockDeflater, DefaultBlockSizeMixedData) {
    WorkerPool pool(4);
    BlockDeflater d(pool);
    EXPECT_EQ(d.block_size(), 256u * 1024);
    Bytes data = repeated_text(700 * 1024);
    const Bytes noise = random_bytes(800 * 1024 + 123, 9);
    data.insert(data.end(), noise.begin(), noise.end());
    expect_round_trip(d, data, {100000});
    // A second entry with the same buffers.
    expect_round_trip(d, noise, {65536, 1});
    EXPECT_LE(d.slots(), 9u);
}

// Blocks refer back into the 32 KiB before them, across several earlier blocks: a
// random chunk repeated at a distance of 20000 bytes compresses as in one stream. Blocks
// compressed without that history (or with only the block before) would each hold the
// chunk's bytes again: about the whole input.
TEST(BlockDeflater, BlocksSeeTheWindowBeforeThem) {
    const Bytes chunk = random_bytes(20000, 3);
    Bytes data;
    for (int i = 0; i < 20; ++i) data.insert(data.end(), chunk.begin(), chunk.end());
    const std::size_t single = deflate_single(data).size();
    for (int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkerPool pool(workers);
        BlockDeflater d(pool, kBlock);
        Collector c;
        ASSERT_TRUE(deflate_in_pieces(d, data, {10000}, c.emit()));
        auto back = inflate_raw(c.out);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(*back == data);
        EXPECT_LT(c.out.size(), single + single / 2) << "single stream: " << single;
        EXPECT_LT(c.out.size(), data.size() / 8);
    }
}

// libdeflate's continued deflate, which the blocks use: pieces of any size, each given the
// input before it as history and all but the last ended on a byte boundary, join into one
// stream that ends exactly where the last piece does. History beyond 32 KiB is ignored,
// and levels without the lazy parser refuse, so the caller can fall back to zlib.
TEST(LibdeflateContinued, PiecesOfAnySizeJoinIntoOneStream) {
    Bytes far;  // a random chunk again 30000 bytes on: reachable only through the history
    {
        const Bytes chunk = random_bytes(20000, 11);
        const Bytes gap = random_bytes(10000, 12);
        for (int i = 0; i < 4; ++i) {
            far.insert(far.end(), chunk.begin(), chunk.end());
            far.insert(far.end(), gap.begin(), gap.end());
        }
    }
    const struct {
        const char* name;
        Bytes data;
    } inputs[] = {{"random", random_bytes(150000, 5)}, {"text", repeated_text(150000)}, {"far repeats", far}};
    const std::size_t pieces[] = {1, 19, 20, 21, 64, 4999, 5000, 65535, 65537, 150000};
    for (int level : {5, 7, 9}) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        ASSERT_NE(c, nullptr);
        for (const auto& in : inputs) {
            for (std::size_t piece : pieces) {
                for (bool whole_history : {false, true}) {
                    SCOPED_TRACE(std::string(in.name) + ", level " + std::to_string(level) + ", pieces of " +
                                 std::to_string(piece) + (whole_history ? ", all history given" : ""));
                    Bytes out;
                    for (std::size_t at = 0; at < in.data.size();) {
                        const std::size_t n = std::min(piece, in.data.size() - at);
                        const bool last = at + n == in.data.size();
                        Bytes buf(libdeflate_deflate_compress_bound(c, n) + 5);
                        const std::size_t dict = whole_history ? at : std::min<std::size_t>(at, 32768);
                        const std::size_t got = libdeflate_deflate_compress_continued(
                            c, in.data.data() + at, n, dict, last ? 1 : 0, buf.data(), buf.size());
                        ASSERT_NE(got, 0u) << "at " << at;
                        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
                        at += n;
                    }
                    auto back = inflate_raw(out);
                    ASSERT_TRUE(back) << back.error().message();
                    EXPECT_TRUE(*back == in.data);
                    if (piece >= 4999 && in.data != inputs[0].data) {
                        EXPECT_LT(out.size(), in.data.size() / 3) << "the history was not used";
                    }
                }
            }
        }
        libdeflate_free_compressor(c);
    }
    for (int level : {1, 4, 10, 12}) {
        libdeflate_compressor* c = libdeflate_alloc_compressor(level);
        ASSERT_NE(c, nullptr);
        const Bytes data = repeated_text(1000);
        Bytes buf(libdeflate_deflate_compress_bound(c, data.size()) + 5);
        EXPECT_EQ(libdeflate_deflate_compress_continued(c, data.data(), data.size(), 0, 1, buf.data(), buf.size()), 0u)
            << "level " << level;
        libdeflate_free_compressor(c);
    }
}

// ---- failures ----------------------------------------------------------------------

TEST(BlockDeflater, EmitFailureStopsTheEntryAndResetRecovers) {
    // 10 full blocks and a half: 11 pieces of output.
    const Bytes data = repeated_text(10 * kBlock + kBlock / 2);
    const struct {
        const char* name;
        int fail_at;
    } cases[] = {{"first block", 1}, {"a middle block", 6}, {"the last block", 11}};
    for (int workers : {1, 4}) {
        WorkerPool pool(workers);
        BlockDeflater d(pool, kBlock);
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(workers) + " workers");
            d.reset();
            Collector c;
            c.fail_at = tc.fail_at;
            auto st = deflate_in_pieces(d, data, {1000}, c.emit());
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().message(), "disk full");
            EXPECT_EQ(c.calls, tc.fail_at);
            // It stays failed, and nothing more comes out.
            auto again = d.write(std::span<const std::uint8_t>(data.data(), 3 * kBlock), c.emit());
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().message(), "disk full");
            auto fin = d.finish(c.emit());
            ASSERT_FALSE(fin);
            EXPECT_EQ(fin.error().message(), "disk full");
            EXPECT_EQ(c.calls, tc.fail_at);
            // A fresh entry after the reset is whole and alone.
            expect_round_trip(d, random_bytes(5 * kBlock + 9, 4), {777});
        }
    }
}

TEST(BlockDeflater, DeflateFailureInABlockIsAnError) {
    // zlib refuses level 42 when a block's stream is set up.
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {{"small entry", 100}, {"several blocks", 6 * kBlock + 1}};
    for (int workers : {1, 4}) {
        WorkerPool pool(workers);
        BlockDeflater d(pool, kBlock, 42);
        for (const auto& tc : cases) {
            SCOPED_TRACE(std::string(tc.name) + ", " + std::to_string(workers) + " workers");
            d.reset();
            Collector c;
            auto st = deflate_in_pieces(d, repeated_text(tc.size), {1500}, c.emit());
            ASSERT_FALSE(st);
            EXPECT_NE(st.error().message().find("deflate"), std::string::npos) << st.error().message();
            EXPECT_EQ(c.calls, 0);
            EXPECT_FALSE(d.finish(c.emit()));
        }
        EXPECT_EQ(pool.failed(), 0);
    }
}

TEST(BlockDeflater, AbandonDiscardsBlocksInFlight) {
    WorkerPool pool(2);
    BlockDeflater d(pool, kBlock);
    Collector c;
    const Bytes data = random_bytes(12 * kBlock, 6);
    ASSERT_TRUE(d.write(data, c.emit()));
    const int before = c.calls;
    d.abandon();
    EXPECT_EQ(c.calls, before);
    EXPECT_FALSE(d.write(data, c.emit()));
    EXPECT_FALSE(d.finish(c.emit()));
    EXPECT_EQ(c.calls, before);
    expect_round_trip(d, repeated_text(3 * kBlock + 1), {kBlock + 1});
}

TEST(BlockDeflater, DestroyedWithBlocksInFlight) {
    WorkerPool pool(4);
    Collector c;
    for (int i = 0; i < 3; ++i) {
        BlockDeflater d(pool, kBlock);
        ASSERT_TRUE(d.write(random_bytes(8 * kBlock + 5, 7), c.emit()));
    }
    // The pool is still good for a whole entry.
    BlockDeflater d(pool, kBlock);
    expect_round_trip(d, repeated_text(9 * kBlock), {5000});
}

// An entry cut off in the middle of a block leaves neither its bytes nor its history to
// the next: the same text again would otherwise be compressed against the old one.
TEST(BlockDeflater, ResetMidEntryStartsAfresh) {
    for (int workers : {1, 4}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        WorkerPool pool(workers);
        BlockDeflater d(pool, kBlock);
        Collector c;
        const Bytes data = repeated_text(2 * kBlock + kBlock / 2);
        ASSERT_TRUE(d.write(data, c.emit()));
        expect_round_trip(d, data, {kBlock / 3});
    }
}

TEST(BlockDeflater, WriteAfterFinishNeedsReset) {
    WorkerPool pool(1);
    BlockDeflater d(pool, kBlock);
    Collector c;
    const Bytes data = repeated_text(100);
    ASSERT_TRUE(deflate_in_pieces(d, data, {100}, c.emit()));
    EXPECT_FALSE(d.write(data, c.emit()));
    EXPECT_FALSE(d.finish(c.emit()));
    expect_round_trip(d, data, {1});
}

}  // namespace
}  // namespace qn::zip
