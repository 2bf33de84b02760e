// Deflate compressors compared on real files, one thread: zlib as the archive writer
// uses it (raw deflate, windowBits 15, memLevel 8, default strategy) against libdeflate.
//
//   deflate_bench [--mib N] [--small N] [--runs R] [--zlib-levels 3,4,5,6]
//                 [--ld-levels 3,4,5,6] [--max-file-mib N] [--seed S]
//
// Corpus: N MiB (default 300) of regular files over 8 KiB taken in equal shares from
// /usr/lib, /usr/share and /usr/bin, plus a set of small files (default 10,000) of
// 1-8 KiB from the same trees; files are picked in a seeded shuffle of the sorted
// listing, hard links counted once, and everything is read into memory before any
// timing. Each file is compressed as its own deflate stream.
//
// Large-file rows:
//   zlib whole          one stream per file, fed in 1 MiB pieces (today's writer)
//   zlib blocks+dict    256 KiB blocks, each from a reset state primed with the previous
//                       32 KiB of input, ended with Z_SYNC_FLUSH (Z_FINISH on the last)
//   zlib blocks nodict  the same without the dictionary (to show what it buys)
//   libdeflate whole    the whole file in one call
//   libdeflate blocks   each 256 KiB block in one call: a complete stream per block,
//                       which is not one entry's stream
//   libdeflate joined   those blocks made into one stream: zlib's inflate(Z_BLOCK) walks
//                       each non-final block's output to find where its last deflate
//                       block starts and ends, the BFINAL bit is cleared there and an
//                       empty stored block (what Z_SYNC_FLUSH emits) byte-aligns the join
//   libdeflate primed   what the archive writer does: each 256 KiB block by quarrion's
//                       continued deflate, with the 32 KiB before it as history, all but
//                       the last ending on a byte boundary: one stream
// Small-file rows: zlib and libdeflate per file (one block, so no block variant).
//
// Each run of a row is a child process forked after loading; R rounds each run every
// row once. The table shows the best and median CPU time of the thread as MB/s of input
// (10^6 bytes), the best wall time, the compressed total, and the row's peak memory
// above what the child started with (the corpus is held by every row alike and is left
// out). A further run of each row keeps the output and inflates it back with zlib; a
// row whose output does not give back every input byte exactly shows why instead of ok,
// and the program exits 1.
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kDict = 32 * 1024;
constexpr std::size_t kRead = 1024 * 1024;     // the writer is fed in pieces of this size
constexpr std::size_t kZlibOut = 256 * 1024;   // and drains deflate through a buffer this big
const char* const kRoots[] = {"/usr/lib", "/usr/share", "/usr/bin"};

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "deflate_bench: %s\n", msg.c_str());
    std::exit(2);
}

double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wall() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t klen = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, klen, key) == 0 && line.size() > klen && line[klen] == ':')
            return std::strtol(line.c_str() + klen + 1, nullptr, 10);
    return -1;
}

// ---- corpus ------------------------------------------------------------------------

struct File {
    std::string path;
    int root = 0;
    std::vector<std::uint8_t> data;
};

struct Options {
    double mib = 300;
    long small = 10000;
    int runs = 3;
    std::vector<int> zlib_levels{3, 4, 5, 6};
    std::vector<int> ld_levels{3, 4, 5, 6};
    double max_file_mib = 32;
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
};

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

template <class T>
void shuffle(std::vector<T>& v, Rng& rng) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[rng.next() % i]);
}

bool read_whole(const std::string& path, std::uint64_t size, std::vector<std::uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.resize(size);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size) return false;
    return in.peek() == std::char_traits<char>::eof();  // a file that grew is not what we listed
}

struct Corpus {
    std::vector<File> large;
    std::vector<File> small;
};

Corpus load_corpus(const Options& o) {
    struct Cand {
        std::string path;
        std::uint64_t size;
        int root;
    };
    std::vector<Cand> large[3];
    std::vector<Cand> small;
    std::set<std::pair<dev_t, ino_t>> seen;
    const auto cap = static_cast<std::uint64_t>(o.max_file_mib * 1024 * 1024);
    for (int r = 0; r < 3; ++r) {
        std::error_code ec;
        fs::recursive_directory_iterator it(kRoots[r], fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
            const auto size = static_cast<std::uint64_t>(st.st_size);
            if (size > 8192 && size <= cap)
                large[r].push_back({it->path().string(), size, r});
            else if (size >= 1024 && size <= 8192)
                small.push_back({it->path().string(), size, r});
        }
    }
    Rng rng{o.seed};
    Corpus c;
    const auto share = static_cast<std::uint64_t>(o.mib * 1024 * 1024 / 3);
    for (auto& list : large) {
        std::sort(list.begin(), list.end(), [](const Cand& a, const Cand& b) { return a.path < b.path; });
        shuffle(list, rng);
        std::uint64_t got = 0;
        for (const auto& cand : list) {
            if (got >= share) break;
            File f{cand.path, cand.root, {}};
            if (!read_whole(cand.path, cand.size, f.data)) continue;
            got += cand.size;
            c.large.push_back(std::move(f));
        }
    }
    std::sort(small.begin(), small.end(), [](const Cand& a, const Cand& b) { return a.path < b.path; });
    shuffle(small, rng);
    for (const auto& cand : small) {
        if (static_cast<long>(c.small.size()) >= o.small) break;
        File f{cand.path, cand.root, {}};
        if (read_whole(cand.path, cand.size, f.data)) c.small.push_back(std::move(f));
    }
    return c;
}

std::uint64_t total_bytes(const std::vector<File>& files) {
    std::uint64_t n = 0;
    for (const auto& f : files) n += f.data.size();
    return n;
}

// ---- output sinks ------------------------------------------------------------------

// Timed runs only count: no row pays for keeping its output.
struct Counter {
    std::uint64_t bytes = 0;
    void put(const std::uint8_t*, std::size_t n) { bytes += n; }
    void independent(const std::uint8_t*, std::size_t n, std::size_t, std::size_t) { bytes += n; }
};

// The checking run keeps one file's output and inflates it back.
struct Checker {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> scratch;
    std::uint64_t bytes = 0;
    const File* file = nullptr;
    std::string error;

    void put(const std::uint8_t* p, std::size_t n) {
        stream.insert(stream.end(), p, p + n);
        bytes += n;
    }
    // A piece that is a complete stream of its own, for input [off, off + len).
    void independent(const std::uint8_t* p, std::size_t n, std::size_t off, std::size_t len) {
        bytes += n;
        if (error.empty() && !inflates_to(p, n, file->data.data() + off, len))
            error = file->path + ": block at " + std::to_string(off) + " does not inflate back";
    }
    void begin(const File& f) {
        file = &f;
        stream.clear();
    }
    void end_stream() {
        if (error.empty() && !inflates_to(stream.data(), stream.size(), file->data.data(), file->data.size()))
            error = file->path + ": stream does not inflate back";
    }

    // The whole of `in` must be one raw deflate stream giving exactly `want`.
    bool inflates_to(const std::uint8_t* in, std::size_t n, const std::uint8_t* want, std::size_t wlen) {
        z_stream z{};
        if (inflateInit2(&z, -15) != Z_OK) return false;
        scratch.resize(wlen + 1);  // one spare byte catches a stream that gives too much
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        const int rc = inflate(&z, Z_FINISH);
        const bool good = rc == Z_STREAM_END && z.total_in == n && z.total_out == wlen &&
                          std::memcmp(scratch.data(), want, wlen) == 0;
        inflateEnd(&z);
        return good;
    }
};

// ---- compressors -------------------------------------------------------------------

struct Zlib {
    z_stream z{};
    std::vector<std::uint8_t> out;
    explicit Zlib(int level) : out(kZlibOut) {
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
    }
    ~Zlib() { deflateEnd(&z); }
    Zlib(const Zlib&) = delete;
    Zlib& operator=(const Zlib&) = delete;

    template <class Sink>
    void pump(int flush, Sink& sink) {
        for (;;) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) die("deflate failed");
            sink.put(out.data(), out.size() - z.avail_out);
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return;
            } else if (z.avail_out != 0) {
                return;
            }
        }
    }

    template <class Sink>
    void whole(const File& f, Sink& sink) {
        deflateReset(&z);
        const std::size_t n = f.data.size();
        std::size_t off = 0;
        do {
            const std::size_t len = std::min(kRead, n - off);
            z.next_in = const_cast<Bytef*>(f.data.data() + off);
            z.avail_in = static_cast<uInt>(len);
            off += len;
            pump(off == n ? Z_FINISH : Z_NO_FLUSH, sink);
        } while (off < n);
    }

    template <class Sink>
    void blocks(const File& f, bool dict, Sink& sink) {
        const std::size_t n = f.data.size();
        std::size_t off = 0;
        do {
            const std::size_t len = std::min(kBlock, n - off);
            deflateReset(&z);
            if (dict && off > 0) {
                const std::size_t d = std::min(kDict, off);
                if (deflateSetDictionary(&z, f.data.data() + off - d, static_cast<uInt>(d)) != Z_OK)
                    die("deflateSetDictionary");
            }
            z.next_in = const_cast<Bytef*>(f.data.data() + off);
            z.avail_in = static_cast<uInt>(len);
            off += len;
            pump(off == n ? Z_FINISH : Z_SYNC_FLUSH, sink);
        } while (off < n);
    }
};

// Finds, in a complete raw deflate stream, the bit where its final block's header starts
// and the bit where that block ends. Deflate marks neither, so every block is decoded:
// inflate(Z_BLOCK) returns at each block end and data_type then gives the bits it holds
// beyond that point.
struct FinalBlockFinder {
    z_stream z{};
    std::vector<std::uint8_t> scratch;
    FinalBlockFinder() : scratch(kBlock) {
        if (inflateInit2(&z, -15) != Z_OK) die("inflateInit2");
    }
    ~FinalBlockFinder() { inflateEnd(&z); }
    FinalBlockFinder(const FinalBlockFinder&) = delete;
    FinalBlockFinder& operator=(const FinalBlockFinder&) = delete;

    bool find(const std::uint8_t* in, std::size_t n, std::size_t raw_len, std::uint64_t& header,
              std::uint64_t& end) {
        if (raw_len > scratch.size()) return false;
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(in);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        std::uint64_t block_start = 0;
        for (;;) {
            const int rc = inflate(&z, Z_BLOCK);
            if (rc != Z_OK) return false;  // Z_STREAM_END before the final block's end was seen is wrong too
            if (z.data_type & 128) {
                const std::uint64_t pos = static_cast<std::uint64_t>(z.total_in) * 8 - (z.data_type & 63);
                if (z.data_type & 64) {
                    header = block_start;
                    end = pos;
                    return true;
                }
                block_start = pos;
            }
        }
    }
};

struct Ld {
    libdeflate_compressor* c;
    std::vector<std::uint8_t> out;
    FinalBlockFinder* finder = nullptr;
    double find_cpu = 0;
    std::uint64_t found = 0;

    Ld(int level, std::size_t max_in) : c(libdeflate_alloc_compressor(level)) {
        if (!c) die("libdeflate_alloc_compressor");
        out.resize(libdeflate_deflate_compress_bound(c, max_in) + 8);
    }
    ~Ld() { libdeflate_free_compressor(c); }
    Ld(const Ld&) = delete;
    Ld& operator=(const Ld&) = delete;

    std::size_t compress(const std::uint8_t* in, std::size_t n) {
        const std::size_t got = libdeflate_deflate_compress(c, in, n, out.data(), out.size() - 8);
        if (got == 0) die("libdeflate_deflate_compress gave nothing");
        return got;
    }

    template <class Sink>
    void whole(const File& f, Sink& sink) {
        sink.put(out.data(), compress(f.data.data(), f.data.size()));
    }

    template <class Sink>
    void blocks(const File& f, Sink& sink) {
        const std::size_t n = f.data.size();
        std::size_t off = 0;
        do {
            const std::size_t len = std::min(kBlock, n - off);
            sink.independent(out.data(), compress(f.data.data() + off, len), off, len);
            off += len;
        } while (off < n);
    }

    template <class Sink>
    void joined(const File& f, Sink& sink) {
        const std::size_t n = f.data.size();
        std::size_t off = 0;
        do {
            const std::size_t len = std::min(kBlock, n - off);
            std::size_t got = compress(f.data.data() + off, len);
            off += len;
            if (off < n) got = unfinal(got, len);
            sink.put(out.data(), got);
        } while (off < n);
    }

    template <class Sink>
    void primed(const File& f, Sink& sink) {
        const std::size_t n = f.data.size();
        std::size_t off = 0;
        do {
            const std::size_t len = std::min(kBlock, n - off);
            const std::size_t got = libdeflate_deflate_compress_continued(
                c, f.data.data() + off, len, std::min<std::size_t>(off, 32768), off + len == n ? 1 : 0, out.data(),
                out.size());
            if (got == 0) die("libdeflate_deflate_compress_continued gave nothing");
            sink.put(out.data(), got);
            off += len;
        } while (off < n);
    }

    // Turns the complete stream in `out` into a non-final, byte-aligned piece.
    std::size_t unfinal(std::size_t got, std::size_t raw_len) {
        std::uint64_t header = 0, end = 0;
        const double t0 = thread_cpu();
        const bool ok = finder->find(out.data(), got, raw_len, header, end);
        find_cpu += thread_cpu() - t0;
        ++found;
        if (!ok || (end + 7) / 8 != got || !(out[header / 8] >> (header % 8) & 1))
            die("could not find the final block of libdeflate's output");
        out[header / 8] &= static_cast<std::uint8_t>(~(1u << (header % 8)));
        // Empty stored block: three zero header bits, zero padding to the byte, LEN 0, NLEN ~0.
        const std::size_t aligned = static_cast<std::size_t>((end + 3 + 7) / 8);
        if (aligned > got) out[got] = 0;
        out[end / 8] &= static_cast<std::uint8_t>((1u << (end % 8)) - 1);
        const std::uint8_t tail[4] = {0x00, 0x00, 0xff, 0xff};
        std::memcpy(out.data() + aligned, tail, 4);
        return aligned + 4;
    }
};

// ---- rows --------------------------------------------------------------------------

enum class Kind { ZlibWhole, ZlibBlocks, ZlibBlocksNoDict, LdWhole, LdBlocks, LdJoined, LdPrimed };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::ZlibWhole: return "zlib whole";
        case Kind::ZlibBlocks: return "zlib blocks+dict";
        case Kind::ZlibBlocksNoDict: return "zlib blocks nodict";
        case Kind::LdWhole: return "libdeflate whole";
        case Kind::LdBlocks: return "libdeflate blocks";
        case Kind::LdJoined: return "libdeflate joined";
        case Kind::LdPrimed: return "libdeflate primed";
    }
    return "?";
}

struct Row {
    bool small = false;
    Kind kind;
    int level;
};

struct Result {
    int ok = 0;
    double cpu_best = 0, cpu_median = 0, wall_best = 0;
    std::uint64_t out_bytes = 0;
    long extra_kb = 0;
    double find_cpu = 0;        // of the joined row's best run: time spent finding final blocks
    std::uint64_t found = 0;
    double ld_decomp_cpu = 0;   // the same blocks decompressed by libdeflate, for comparison
    char msg[240] = {};
};

bool is_ld(Kind k) {
    return k == Kind::LdWhole || k == Kind::LdBlocks || k == Kind::LdJoined || k == Kind::LdPrimed;
}

template <class Sink>
void run_row(const Row& row, const std::vector<File>& files, Zlib* zl, Ld* ld, Sink& sink) {
    for (const auto& f : files) {
        if constexpr (std::is_same_v<Sink, Checker>) sink.begin(f);
        switch (row.kind) {
            case Kind::ZlibWhole: zl->whole(f, sink); break;
            case Kind::ZlibBlocks: zl->blocks(f, true, sink); break;
            case Kind::ZlibBlocksNoDict: zl->blocks(f, false, sink); break;
            case Kind::LdWhole: ld->whole(f, sink); break;
            case Kind::LdBlocks: ld->blocks(f, sink); break;
            case Kind::LdJoined: ld->joined(f, sink); break;
            case Kind::LdPrimed: ld->primed(f, sink); break;
        }
        if constexpr (std::is_same_v<Sink, Checker>)
            if (row.kind != Kind::LdBlocks) sink.end_stream();
    }
}

// One timed run in a fresh child: compressor state is made inside the timing, as a
// writer makes it per archive (and a block writer per worker); it is a small part of it.
Result timed_run(const Row& row, const std::vector<File>& files) {
    Result res;
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // peak RSS starts again from here
    }
    const long base_kb = status_kb("VmRSS");
    std::size_t max_in = 0;
    for (const auto& f : files) max_in = std::max(max_in, f.data.size());
    const double w0 = wall(), c0 = thread_cpu();
    Counter sink;
    if (is_ld(row.kind)) {
        Ld ld(row.level, row.kind == Kind::LdWhole ? max_in : kBlock);
        FinalBlockFinder finder;
        if (row.kind == Kind::LdJoined) ld.finder = &finder;
        run_row(row, files, nullptr, &ld, sink);
        res.found = ld.found;
        res.find_cpu = ld.find_cpu;
    } else {
        Zlib zl(row.level);
        run_row(row, files, &zl, nullptr, sink);
    }
    const double c1 = thread_cpu(), w1 = wall();
    res.extra_kb = status_kb("VmHWM") - base_kb;
    res.cpu_best = res.cpu_median = c1 - c0;
    res.wall_best = w1 - w0;
    res.out_bytes = sink.bytes;
    res.ok = 1;
    return res;
}

// Untimed: keeps each file's output and inflates it back.
Result checking_run(const Row& row, const std::vector<File>& files) {
    Result res;
    std::size_t max_in = 0;
    for (const auto& f : files) max_in = std::max(max_in, f.data.size());
    Checker check;
    if (is_ld(row.kind)) {
        Ld ld(row.level, row.kind == Kind::LdWhole ? max_in : kBlock);
        FinalBlockFinder finder;
        ld.finder = &finder;
        run_row(row, files, nullptr, &ld, check);
    } else {
        Zlib zl(row.level);
        run_row(row, files, &zl, nullptr, check);
    }
    res.out_bytes = check.bytes;
    if (!check.error.empty()) {
        std::snprintf(res.msg, sizeof res.msg, "%s", check.error.c_str());
        return res;
    }

    // How fast a fast decoder gets through the same blocks: a bound for any walk that
    // has to decode every symbol to find the final block.
    if (row.kind == Kind::LdJoined) {
        Ld ld(row.level, kBlock);
        std::vector<std::uint8_t> dec(kBlock);
        libdeflate_decompressor* d = libdeflate_alloc_decompressor();
        double t = 0;
        for (const auto& f : files) {
            for (std::size_t off = 0; off + kBlock < f.data.size(); off += kBlock) {
                const std::size_t got = ld.compress(f.data.data() + off, kBlock);
                const double t0 = thread_cpu();
                const auto rc = libdeflate_deflate_decompress(d, ld.out.data(), got, dec.data(), kBlock, nullptr);
                t += thread_cpu() - t0;
                if (rc != LIBDEFLATE_SUCCESS) die("libdeflate_deflate_decompress");
            }
        }
        libdeflate_free_decompressor(d);
        res.ld_decomp_cpu = t;
    }
    res.ok = 1;
    return res;
}

Result in_child(const Row& row, const std::vector<File>& files, bool check) {
    int fd[2];
    if (pipe(fd) != 0) die("pipe");
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close(fd[0]);
        const Result r = check ? checking_run(row, files) : timed_run(row, files);
        const ssize_t w = write(fd[1], &r, sizeof r);
        _exit(w == static_cast<ssize_t>(sizeof r) ? 0 : 1);
    }
    close(fd[1]);
    Result r;
    std::size_t got = 0;
    while (got < sizeof r) {
        const ssize_t n = read(fd[0], reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (got != sizeof r) {
        r = Result{};
        std::snprintf(r.msg, sizeof r.msg, "child failed (status %d)", status);
    }
    return r;
}

// ---- report ------------------------------------------------------------------------

std::vector<int> parse_levels(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p;) {
        char* e = nullptr;
        const long l = std::strtol(p, &e, 10);
        if (e == p || l < 0 || l > 12) die(std::string("bad level list: ") + s);
        v.push_back(static_cast<int>(l));
        p = *e == ',' ? e + 1 : e;
        if (*e && *e != ',') die(std::string("bad level list: ") + s);
    }
    return v;
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "?";
}

struct Done {
    Row row;
    Result res;
};

double mbps(std::uint64_t bytes, double secs) { return secs > 0 ? static_cast<double>(bytes) / 1e6 / secs : 0; }

// Speed of libdeflate at the size of `target`, from the libdeflate rows of kind `k`.
void equal_size(const char* title, const Done& target, const std::vector<Done>& done, Kind k,
                std::uint64_t in_bytes) {
    std::vector<const Done*> ld;
    for (const auto& d : done)
        if (d.row.kind == k && d.row.small == target.row.small && d.res.ok) ld.push_back(&d);
    if (ld.empty() || !target.res.ok) return;
    const double ts = static_cast<double>(target.res.out_bytes);
    const double tspeed = mbps(in_bytes, target.res.cpu_best);
    std::printf("\n%s\n  %s level %d: %.2f MB, %.1f MB/s\n", title, kind_name(target.row.kind), target.row.level,
                ts / 1e6, tspeed);
    const Done* nearest = ld.front();
    for (const auto* d : ld)
        if (std::fabs(static_cast<double>(d->res.out_bytes) - ts) <
            std::fabs(static_cast<double>(nearest->res.out_bytes) - ts))
            nearest = d;
    const double ns = static_cast<double>(nearest->res.out_bytes);
    const double nspeed = mbps(in_bytes, nearest->res.cpu_best);
    std::printf("  nearest: %s level %d: %.2f MB (%+.2f%%), %.1f MB/s (%.2fx)\n", kind_name(k), nearest->row.level,
                ns / 1e6, (ns / ts - 1) * 100, nspeed, nspeed / tspeed);
    // Linear in size between the two levels that bracket the target, on time per byte.
    const Done* lo = nullptr;  // larger output than target
    const Done* hi = nullptr;  // smaller output than target
    for (const auto* d : ld) {
        const double s = static_cast<double>(d->res.out_bytes);
        if (s >= ts && (!lo || s < static_cast<double>(lo->res.out_bytes))) lo = d;
        if (s <= ts && (!hi || s > static_cast<double>(hi->res.out_bytes))) hi = d;
    }
    if (lo && hi && lo != hi) {
        const double s0 = static_cast<double>(lo->res.out_bytes), s1 = static_cast<double>(hi->res.out_bytes);
        const double f = (s0 - ts) / (s0 - s1);
        const double t = lo->res.cpu_best + f * (hi->res.cpu_best - lo->res.cpu_best);
        std::printf("  interpolated between levels %d and %d at equal size: %.1f MB/s (%.2fx)\n", lo->row.level,
                    hi->row.level, mbps(in_bytes, t), mbps(in_bytes, t) / tspeed);
    } else {
        std::printf("  zlib's size is outside the measured libdeflate levels: no interpolation\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--mib") o.mib = std::atof(next());
        else if (a == "--small") o.small = std::atol(next());
        else if (a == "--runs") o.runs = std::max(1, std::atoi(next()));
        else if (a == "--zlib-levels") o.zlib_levels = parse_levels(next());
        else if (a == "--ld-levels") o.ld_levels = parse_levels(next());
        else if (a == "--max-file-mib") o.max_file_mib = std::atof(next());
        else if (a == "--seed") o.seed = std::strtoull(next(), nullptr, 0) | 1;
        else die("unknown argument " + a);
    }

    const double t0 = wall();
    const Corpus c = load_corpus(o);
    const std::uint64_t large_bytes = total_bytes(c.large), small_bytes = total_bytes(c.small);
    std::printf("cpu: %s\nzlib %s, libdeflate %s; one thread; %d runs per row\n", cpu_model().c_str(), zlibVersion(),
                LIBDEFLATE_VERSION_STRING, o.runs);
    std::printf("corpus read in %.1f s; process peak RSS after reading: %.1f MiB\n", wall() - t0,
                static_cast<double>(status_kb("VmHWM")) / 1024);
    std::size_t max_large = 0;
    for (int r = 0; r < 3; ++r) {
        std::uint64_t n = 0, b = 0;
        for (const auto& f : c.large)
            if (f.root == r) ++n, b += f.data.size();
        std::printf("  large from %-10s %6llu files %8.1f MB\n", kRoots[r], static_cast<unsigned long long>(n),
                    static_cast<double>(b) / 1e6);
    }
    const std::uint64_t edges[] = {64 << 10, 256 << 10, 1 << 20, 8 << 20, ~0ull};
    const char* names[] = {"8K-64K", "64K-256K", "256K-1M", "1M-8M", ">8M"};
    for (int i = 0; i < 5; ++i) {
        std::uint64_t n = 0, b = 0;
        for (const auto& f : c.large) {
            const std::uint64_t s = f.data.size();
            if (s <= edges[i] && (i == 0 || s > edges[i - 1])) ++n, b += s;
        }
        std::printf("  large %-9s %6llu files %8.1f MB\n", names[i], static_cast<unsigned long long>(n),
                    static_cast<double>(b) / 1e6);
    }
    for (const auto& f : c.large) max_large = std::max(max_large, f.data.size());
    std::printf("large set: %zu files, %.1f MB (largest %.1f MB); small set: %zu files of 1-8 KiB, %.1f MB\n",
                c.large.size(), static_cast<double>(large_bytes) / 1e6, static_cast<double>(max_large) / 1e6,
                c.small.size(), static_cast<double>(small_bytes) / 1e6);

    std::vector<Row> rows;
    rows.push_back({false, Kind::ZlibWhole, 5});
    for (int l : o.zlib_levels) rows.push_back({false, Kind::ZlibBlocks, l});
    rows.push_back({false, Kind::ZlibBlocksNoDict, 5});
    for (int l : o.ld_levels) rows.push_back({false, Kind::LdWhole, l});
    for (int l : o.ld_levels) rows.push_back({false, Kind::LdBlocks, l});
    for (int l : o.ld_levels) rows.push_back({false, Kind::LdJoined, l});
    for (int l : o.ld_levels)
        if (l >= 5 && l <= 9) rows.push_back({false, Kind::LdPrimed, l});
    for (int l : o.zlib_levels) rows.push_back({true, Kind::ZlibWhole, l});
    for (int l : o.ld_levels) rows.push_back({true, Kind::LdWhole, l});

    std::printf("\nMB/s: input MB (10^6 bytes) per second of thread CPU, best and median of the runs; wall: best.\n"
                "extra MiB: peak RSS of the row above the corpus. input at once: what the method must hold.\n\n");
    std::printf("%-6s %-19s %3s %11s %7s %8s %8s %8s %9s %-15s %s\n", "set", "method", "lvl", "out MB", "ratio",
                "MB/s", "median", "wall", "extra MiB", "input at once", "check");
    // Rounds go over every row in turn, so that a change in the machine's load over the
    // run falls on all rows alike rather than on whichever row was running.
    std::vector<std::vector<Result>> runs(rows.size());
    for (int round = 0; round < o.runs; ++round) {
        std::fprintf(stderr, "round %d of %d\n", round + 1, o.runs);
        for (std::size_t i = 0; i < rows.size(); ++i)
            runs[i].push_back(in_child(rows[i], rows[i].small ? c.small : c.large, false));
    }
    std::vector<Done> done;
    char held_whole[32];
    std::snprintf(held_whole, sizeof held_whole, "file (%.0f MB)", static_cast<double>(max_large) / 1e6);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const auto& files = row.small ? c.small : c.large;
        const std::uint64_t in = row.small ? small_bytes : large_bytes;
        Result r;
        std::vector<double> cpu;
        r.ok = 1;
        r.wall_best = 1e300;
        for (const auto& t : runs[i]) {
            if (!t.ok || t.out_bytes != runs[i].front().out_bytes) {
                r.ok = 0;
                std::snprintf(r.msg, sizeof r.msg, "%s", t.ok ? "output size changed between runs" : t.msg);
                break;
            }
            if (cpu.empty() || t.cpu_best < *std::min_element(cpu.begin(), cpu.end())) {
                r.find_cpu = t.find_cpu;
                r.found = t.found;
            }
            cpu.push_back(t.cpu_best);
            r.wall_best = std::min(r.wall_best, t.wall_best);
            r.extra_kb = std::max(r.extra_kb, t.extra_kb);
            r.out_bytes = t.out_bytes;
        }
        std::sort(cpu.begin(), cpu.end());
        r.cpu_best = cpu.front();
        r.cpu_median = cpu[cpu.size() / 2];
        if (r.ok) {
            const Result chk = in_child(row, files, true);
            r.ld_decomp_cpu = chk.ld_decomp_cpu;
            if (!chk.ok) {
                r.ok = 0;
                std::snprintf(r.msg, sizeof r.msg, "%s", chk.msg);
            } else if (chk.out_bytes != r.out_bytes) {
                r.ok = 0;
                std::snprintf(r.msg, sizeof r.msg, "checking run gave a different size");
            }
        }
        done.push_back({row, r});
        const char* held = row.small                      ? "file (<=8 KiB)"
                           : row.kind == Kind::ZlibWhole  ? "1 MiB (stream)"
                           : row.kind == Kind::LdWhole    ? held_whole
                           : row.kind == Kind::ZlibBlocks || row.kind == Kind::LdPrimed ? "256+32 KiB"
                                                          : "256 KiB";
        std::printf("%-6s %-19s %3d %11.2f %6.2f%% %8.1f %8.1f %8.1f %9.1f %-15s %s\n", row.small ? "small" : "large",
                    kind_name(row.kind), row.level, static_cast<double>(r.out_bytes) / 1e6,
                    100.0 * static_cast<double>(r.out_bytes) / static_cast<double>(in), mbps(in, r.cpu_best),
                    mbps(in, r.cpu_median), mbps(in, r.wall_best), static_cast<double>(r.extra_kb) / 1024, held,
                    r.ok ? "ok" : r.msg);
        if (row.kind == Kind::LdJoined && r.ok && r.found > 0) {
            std::printf("       finding final blocks: %llu blocks, %.3f s of the best run (%.1f%%, %.1f MB/s of "
                        "input); libdeflate's decoder on the same blocks: %.3f s\n",
                        static_cast<unsigned long long>(r.found), r.find_cpu, 100 * r.find_cpu / r.cpu_best,
                        mbps(r.found * kBlock, r.find_cpu), r.ld_decomp_cpu);
        }
        std::fflush(stdout);
    }

    auto find = [&](bool small, Kind k, int level) -> const Done* {
        for (const auto& d : done)
            if (d.row.small == small && d.row.kind == k && d.row.level == level) return &d;
        return nullptr;
    };
    if (const Done* z = find(false, Kind::ZlibWhole, 5))
        equal_size("Equal size, large set, whole files: libdeflate against zlib 5 (CPU MB/s)", *z, done, Kind::LdWhole,
                   large_bytes);
    if (const Done* z = find(false, Kind::ZlibBlocks, 5))
        equal_size("Equal size, large set, 256 KiB blocks as one stream: libdeflate joined against zlib 5 blocks+dict",
                   *z, done, Kind::LdJoined, large_bytes);
    if (const Done* z = find(false, Kind::ZlibBlocks, 5))
        equal_size("Equal size, large set, primed 256 KiB blocks: libdeflate primed against zlib 5 blocks+dict", *z,
                   done, Kind::LdPrimed, large_bytes);
    if (const Done* z = find(true, Kind::ZlibWhole, 5))
        equal_size("Equal size, small set: libdeflate against zlib 5", *z, done, Kind::LdWhole, small_bytes);

    bool all_ok = true;
    for (const auto& d : done) all_ok = all_ok && d.res.ok;
    std::printf("\n%s\n", all_ok ? "every row inflated back to its input" : "SOME ROWS FAILED");
    return all_ok ? 0 : 1;
}
