// Raw NTFS read throughput: our reader and ntfs-3g's ntfscat read the same fragmented file
// of an image, in one run.
//
//   qn_ntfs_bench [--image PATH] [--file /data/big.bin] [--dir DIR] [--mib N] [--reps R]
//                 [--mode hash|discard] [--no-drop] [--keep]
//
// Without --image, bench/ntfs/make-bench-image.sh makes <dir>/bench.img: a file of N MiB
// (default 1024) of /usr/lib's bytes in thousands of runs. Each side is a process writing
// the file to a pipe: ntfscat, and this program run as `--cat` (Volume::open with the page
// cache the collection uses: 1 MiB × 64, large reads past it; openStream, 1 MiB reads).
// This process drains both pipes the same way: through SHA-256 (--mode hash, and the
// digests must agree) or into nothing (--mode discard). As root the page cache is dropped before every read (else both read
// from a warm cache, after one read each to warm it). Reported: MB/s (10^6 bytes) of each
// read and their medians, the ratio, and each producer's peak RSS and bytes read from the
// disk (with a warm cache, nothing).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "ntfs/ntfs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string image;
    std::string file = "/data/big.bin";
    std::string dir = (fs::temp_directory_path() / "qn-ntfs-bench").string();
    long mib = 1024;
    int reps = 3;
    bool hash = true;
    bool drop = true;
    bool keep = false;
};

// ---- the producer run as `--cat`: our reader writing the stream to stdout ------------------

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

int catWithOurReader(const std::string& image, const std::string& path) {
    auto dev = qn::ntfs::openImageFile(image);
    if (!dev) {
        std::fprintf(stderr, "%s: %s\n", image.c_str(), dev.error().text().c_str());
        return 1;
    }
    auto vol = qn::ntfs::Volume::open(*dev);  // the collection's page cache
    if (!vol) {
        std::fprintf(stderr, "%s: %s\n", image.c_str(), vol.error().text().c_str());
        return 1;
    }
    auto number = (*vol)->lookup(path);
    if (!number) {
        std::fprintf(stderr, "%s\n", number.error().text().c_str());
        return 1;
    }
    auto s = (*vol)->openStream(*number);
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().text().c_str());
        return 1;
    }
    std::vector<std::uint8_t> buf(1 << 20);
    for (std::uint64_t at = 0;;) {
        auto n = (*s)->read_at(at, buf);
        if (!n) {
            std::fprintf(stderr, "read at %llu: %s\n", static_cast<unsigned long long>(at), n.error().text().c_str());
            return 1;
        }
        if (*n == 0) break;
        if (!writeAll(1, buf.data(), *n)) return 1;
        at += *n;
    }
    return 0;
}

// ---- one timed read -----------------------------------------------------------------------------

struct Run {
    int status = -1;
    std::uint64_t bytes = 0;
    std::string sha256;
    double seconds = 0;
    long peak_rss_kib = 0;  // the producer's
    std::uint64_t disk_bytes = 0;  // what the producer read from the disk (not the page cache)
};

Run timedRead(const std::vector<std::string>& argv, bool hash) {
    Run r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    // Room for a whole 1 MiB write: a producer writing large pieces is not held in step
    // with the hashing (either side's pieces fit).
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return r;
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    qn::crypto::Sha256 h;
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
        const ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (hash) h.update({buf.data(), static_cast<std::size_t>(n)});
        r.bytes += static_cast<std::uint64_t>(n);
    }
    close(fds[0]);
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.peak_rss_kib = ru.ru_maxrss;
    r.disk_bytes = static_cast<std::uint64_t>(ru.ru_inblock) * 512;
    if (hash) r.sha256 = qn::crypto::hex(h.finish());
    return r;
}

bool dropCaches() {
    sync();
    std::ofstream f("/proc/sys/vm/drop_caches");
    if (!f) return false;
    f << "3\n";
    f.flush();
    return static_cast<bool>(f);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string selfPath() {
    std::error_code ec;
    const auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("qn_ntfs_bench") : p.string();
}

// Runs of the file as our reader sees them: data runs, holes, and the $DATA attribute
// extents (one per MFT record holding part of the runlist).
struct Layout {
    std::uint64_t size = 0, runs = 0, holes = 0, extents = 0, records = 0;
    std::string error;
};

Layout layoutOf(const std::string& image, const std::string& path) {
    Layout l;
    auto dev = qn::ntfs::openImageFile(image);
    if (!dev) return {.error = dev.error().text()};
    auto vol = qn::ntfs::Volume::open(*dev);
    if (!vol) return {.error = vol.error().text()};
    auto number = (*vol)->lookup(path);
    if (!number) return {.error = number.error().text()};
    auto attrs = (*vol)->attributes(*number);
    if (!attrs) return {.error = attrs.error().text()};
    std::set<std::uint64_t> records;
    for (const auto& a : *attrs) {
        if (a.type != qn::ntfs::kAttrData || !a.name.empty()) continue;
        ++l.extents;
        records.insert(a.record);
        if (a.lowest_vcn == 0) l.size = a.data_size;
        for (const auto& r : a.runs) (r.lcn ? l.runs : l.holes) += 1;
    }
    l.records = records.size();
    return l;
}

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--image PATH] [--file PATH_IN_VOLUME] [--dir DIR] [--mib N] [--reps R]\n"
                 "          [--mode hash|discard] [--no-drop] [--keep]\n",
                 argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--cat") == 0) return catWithOurReader(argv[2], argv[3]);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage(argv[0]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--image") {
            o.image = value();
        } else if (a == "--file") {
            o.file = value();
        } else if (a == "--dir") {
            o.dir = value();
        } else if (a == "--mib") {
            o.mib = std::stol(value());
        } else if (a == "--reps") {
            o.reps = std::max(1, std::stoi(value()));
        } else if (a == "--mode") {
            const std::string m = value();
            if (m != "hash" && m != "discard") return usage(argv[0]);
            o.hash = m == "hash";
        } else if (a == "--no-drop") {
            o.drop = false;
        } else if (a == "--keep") {
            o.keep = true;
        } else {
            return usage(argv[0]);
        }
    }

    bool made = false;
    if (o.image.empty()) {
#ifdef QN_NTFS_BENCH_IMAGE
        std::printf("making %s/bench.img (%ld MiB file) ...\n", o.dir.c_str(), o.mib);
        std::fflush(stdout);
        const auto t = Clock::now();
        const std::string cmd = std::string("bash '") + QN_SOURCE_DIR + "/bench/ntfs/make-bench-image.sh' '" +
                                QN_NTFS_BENCH_IMAGE + "' '" + o.dir + "' " + std::to_string(o.mib);
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "could not make the image\n");
            return 1;
        }
        std::printf("made in %.1f s\n", std::chrono::duration<double>(Clock::now() - t).count());
        o.image = o.dir + "/bench.img";
        made = true;
#else
        std::fprintf(stderr, "built without libntfs-3g: give --image\n");
        return 2;
#endif
    }

    const Layout l = layoutOf(o.image, o.file);
    if (!l.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", o.file.c_str(), l.error.c_str());
        return 1;
    }
    std::printf("file %s of %s: %llu bytes in %llu runs (extents) and %llu holes; its runlist in %llu $DATA "
                "attributes over %llu MFT records\n",
                o.file.c_str(), o.image.c_str(), static_cast<unsigned long long>(l.size),
                static_cast<unsigned long long>(l.runs), static_cast<unsigned long long>(l.holes),
                static_cast<unsigned long long>(l.extents), static_cast<unsigned long long>(l.records));

    bool cold = o.drop && dropCaches();
    const std::vector<std::string> ours{selfPath(), "--cat", o.image, o.file};
    const std::vector<std::string> cat{"ntfscat", o.image, o.file};
    std::printf("mode: %s; %s\n",
                o.hash ? "hash (each side's output piped into SHA-256 in this process)"
                       : "discard (each side's output piped into this process and dropped)",
                cold ? "page cache dropped before every read (cold)"
                     : "page cache NOT dropped: both read from a warm cache (one warm-up read each)");
    if (!cold) {
        timedRead(ours, false);
        timedRead(cat, false);
    }

    std::printf("%-4s %-8s %9s %9s %12s %14s\n", "rep", "reader", "seconds", "MB/s", "peak RSS", "read from disk");
    std::vector<double> oursRate, catRate;
    long oursRss = 0, catRss = 0;
    std::set<std::string> digests;
    bool failed = false;
    for (int rep = 1; rep <= o.reps; ++rep) {
        // Alternate which side reads first.
        for (int k = 0; k < 2; ++k) {
            const bool isOurs = (k == 0) == (rep % 2 == 1);
            if (cold) dropCaches();
            const Run r = timedRead(isOurs ? ours : cat, o.hash);
            const double rate = static_cast<double>(r.bytes) / r.seconds / 1e6;
            std::printf("%-4d %-8s %9.3f %9.1f %9.1f MiB %10.1f MiB\n", rep, isOurs ? "ours" : "ntfscat", r.seconds,
                        rate, static_cast<double>(r.peak_rss_kib) / 1024, static_cast<double>(r.disk_bytes) / (1 << 20));
            std::fflush(stdout);
            if (r.status != 0 || r.bytes != l.size) {
                std::fprintf(stderr, "%s: status %d, %llu bytes of %llu\n", isOurs ? "ours" : "ntfscat", r.status,
                             static_cast<unsigned long long>(r.bytes), static_cast<unsigned long long>(l.size));
                failed = true;
            }
            if (o.hash) digests.insert(r.sha256);
            (isOurs ? oursRate : catRate).push_back(rate);
            long& rss = isOurs ? oursRss : catRss;
            rss = std::max(rss, r.peak_rss_kib);
        }
    }
    const double mo = median(oursRate), mc = median(catRate);
    std::printf("median: ours %.1f MB/s, ntfscat %.1f MB/s, ratio ours/ntfscat %.2f\n", mo, mc, mo / mc);
    std::printf("peak RSS: ours %.1f MiB, ntfscat %.1f MiB\n", static_cast<double>(oursRss) / 1024,
                static_cast<double>(catRss) / 1024);
    if (o.hash) {
        if (digests.size() == 1) {
            std::printf("sha256: %s (every read of both sides)\n", digests.begin()->c_str());
        } else {
            std::printf("sha256: the reads DISAGREE (%zu different digests)\n", digests.size());
            failed = true;
        }
    }
    if (made && !o.keep) {
        std::error_code ec;
        fs::remove_all(o.dir, ec);
    }
    return failed ? 1 : 0;
}
