// Deflate throughput of one large entry: a single zlib stream against the block deflater
// on 1, 2 and 4 workers, over real files (concatenated into memory first, so the disk is
// out of the measurement). Each run also takes the CRC-32, as the archive writer does;
// every output is inflated afterwards and checked against the input.
//
//   qn_block_deflate_bench [--dir PATH] [--mib N] [--runs R]
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "store/zip/block_deflate.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Both paths are fed in pieces of this size, so they see the same pattern of calls.
constexpr std::size_t kPiece = 1 << 20;  // the collection reads files in 1 MiB buffers

// Joins the files under dir, in path order, into at most want bytes. A tree smaller than that
// gives a shorter buffer, so callers go by its size and not by the size they asked for. The count
// in files includes files that open but turn out to be empty.
Bytes load(const std::string& dir, std::size_t want, std::size_t& files) {
    Bytes all;
    all.reserve(want);
    std::vector<fs::path> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // The symlink test is needed because is_regular_file follows links, and a library reached
        // through a link would be loaded twice.
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        paths.push_back(it->path());
    }
    std::sort(paths.begin(), paths.end());  // the same input from run to run
    files = 0;
    for (const auto& p : paths) {
        if (all.size() >= want) break;
        std::ifstream in(p, std::ios::binary);
        if (!in) continue;
        const std::size_t before = all.size();
        // The last file is cut at the limit: with want at 100, 70 bytes loaded and a 50-byte file,
        // the buffer grows to 100 and only 30 bytes are read.
        all.resize(std::min(want, before + static_cast<std::size_t>(fs::file_size(p, ec))));
        in.read(reinterpret_cast<char*>(all.data() + before), static_cast<std::streamsize>(all.size() - before));
        // A short read leaves zero bytes at the tail, so the buffer shrinks to what arrived.
        all.resize(before + static_cast<std::size_t>(in.gcount()));
        ++files;
    }
    return all;
}

struct Outcome {
    double seconds = 0;
    Bytes out;
    std::uint32_t crc = 0;
};

Outcome single_stream(const Bytes& in) {
    Outcome o;
    o.out.reserve(in.size() / 2);
    const auto t0 = Clock::now();
    z_stream z{};
    // Negative window bits select raw deflate with no zlib header or trailer, which inflates_to
    // expects from both paths.
    deflateInit2(&z, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    Bytes buf(256 * 1024);
    std::uint32_t crc = 0;
    for (std::size_t off = 0;;) {
        const std::size_t n = std::min(kPiece, in.size() - off);
        crc = static_cast<std::uint32_t>(crc32(crc, in.data() + off, static_cast<uInt>(n)));
        z.next_in = const_cast<Bytef*>(in.data() + off);
        z.avail_in = static_cast<uInt>(n);
        off += n;
        // The last piece carries Z_FINISH itself. Input of 2.5 MiB takes three passes and finishes
        // on the third; 2 MiB finishes on the second, and empty input on the first.
        const int flush = off == in.size() ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = deflate(&z, flush);
            o.out.insert(o.out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf.size() - z.avail_out));
        } while (flush == Z_FINISH ? rc != Z_STREAM_END : z.avail_out == 0);
        if (flush == Z_FINISH) break;
    }
    deflateEnd(&z);
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    o.crc = crc;
    return o;
}

Outcome blocks(const Bytes& in, int workers) {
    Outcome o;
    o.out.reserve(in.size() / 2);
    // The pool is built before the clock starts, so its construction is not measured. It is
    // declared ahead of the deflater that takes it and is therefore destroyed after it.
    qn::zip::WorkerPool pool(workers);
    qn::zip::BlockDeflater d(pool);
    // Appends without a lock, so it relies on calls that come one at a time and in stream order.
    const qn::zip::Emit emit = [&](std::span<const std::uint8_t> b) -> qn::Status {
        o.out.insert(o.out.end(), b.begin(), b.end());
        return qn::ok();
    };
    const auto t0 = Clock::now();
    for (std::size_t off = 0; off < in.size(); off += kPiece) {
        const std::size_t n = std::min(kPiece, in.size() - off);
        if (!d.write(std::span<const std::uint8_t>(in.data() + off, n), emit)) std::abort();
    }
    // finish can still emit output, so it belongs inside the timed part, and the CRC is read only
    // after it.
    if (!d.finish(emit)) std::abort();
    o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    o.crc = d.crc();
    return o;
}

// Inflates in 1 MiB chunks and compares each with the matching range of plain, so no second full
// copy is held. Truncated input ends the loop with an error code instead of Z_STREAM_END, and
// bytes left after the stream also fail the check.
bool inflates_to(const Bytes& comp, const Bytes& plain) {
    z_stream z{};
    inflateInit2(&z, -15);
    Bytes buf(1 << 20);
    z.next_in = const_cast<Bytef*>(comp.data());
    z.avail_in = static_cast<uInt>(comp.size());
    std::size_t at = 0;
    int rc = Z_OK;
    bool same = true;
    while (rc == Z_OK) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t n = buf.size() - z.avail_out;
        // The length test comes first so that the comparison cannot run past the end of plain.
        if (at + n > plain.size() || !std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n),
                                                 plain.begin() + static_cast<std::ptrdiff_t>(at)))
            same = false;
        at += n;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END && same && at == plain.size() && z.avail_in == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/usr/lib";
    std::size_t mib = 200;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option without its value fails the i + 1 test and falls through to the usage message.
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
        else if (a == "--mib" && i + 1 < argc) mib = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: %s [--dir PATH] [--mib N] [--runs R]\n", argv[0]);
            return 2;
        }
    }
    std::size_t files = 0;
    const Bytes in = load(dir, mib << 20, files);
    const std::uint32_t want_crc = static_cast<std::uint32_t>(crc32(0, in.data(), static_cast<uInt>(in.size())));
    std::printf("input: %.1f MiB from %zu files under %s; best of %d runs; %u hardware threads\n",
                static_cast<double>(in.size()) / (1 << 20), files, dir.c_str(), runs,
                std::thread::hardware_concurrency());
    std::printf("%-22s %10s %14s %8s %s\n", "", "MB/s", "output bytes", "ratio", "check");
    bool all_good = true;
    // Keeps the fastest of the runs and checks that run's output against the input, outside the
    // timed part. One mismatch makes the exit code 1.
    auto report = [&](const char* name, auto&& run) {
        Outcome best;
        for (int r = 0; r < runs; ++r) {
            Outcome o = run();
            // The first run is taken unconditionally, because a fresh Outcome holds 0 seconds and
            // nothing could beat it.
            if (r == 0 || o.seconds < best.seconds) best = std::move(o);
        }
        const bool good = best.crc == want_crc && inflates_to(best.out, in);
        all_good = all_good && good;
        // Speed uses decimal megabytes while the input line uses MiB: 200 MiB is 209.7 MB, so 2
        // seconds gives 104.9 MB/s.
        std::printf("%-22s %10.1f %14zu %8.4f %s\n", name, static_cast<double>(in.size()) / 1e6 / best.seconds,
                    best.out.size(), static_cast<double>(best.out.size()) / static_cast<double>(in.size()),
                    good ? "ok" : "MISMATCH");
        std::fflush(stdout);
    };
    report("single stream", [&] { return single_stream(in); });
    for (int w : {1, 2, 4}) {
        const std::string name = "blocks, " + std::to_string(w) + " worker" + (w > 1 ? "s" : "");
        report(name.c_str(), [&] { return blocks(in, w); });
    }
    return all_good ? 0 : 1;
}
