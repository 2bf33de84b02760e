// Throughput of the archive path beside 7-Zip, over real files copied from this machine.
//
//   qn_throughput_bench [--dir PATH] [--sets mixed,small] [--mixed-mb MB] [--small N] [--many N]
//                       [--runs-mixed R] [--runs-small R] [--runs-many R] [--warmup-runs W]
//                       [--seven 5:1,5:on,3:1,3:on] [--no-verify] [--keep] [--rebuild] [--workers N]
//
// Build and run (one benchmark at a time on a shared machine; each set takes minutes):
//   cmake -S bench/throughput -B build/tb-bench -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/tb-bench -j4
//   build/tb-bench/qn_throughput_bench                           # mixed and small
//   build/tb-bench/qn_throughput_bench --sets many --many 200000  # the memory row
// MB are 10^6 bytes (input and archive sizes, MB/s); peak RSS is in MiB.
//
// Sets (built once and cached under --dir, default /tmp/qn-throughput; --rebuild makes them
// again). Files are chosen by a fixed-seed shuffle, so a set is the same on the same machine:
//   mixed  about --mixed-mb MB (850) of regular files copied from /usr/bin, /usr/sbin, /usr/lib,
//          /usr/libexec, /usr/share and /usr/include (no symlinks, no special files, no empty
//          files, none over 128 MiB; names of plain ASCII letters, digits and ._-+=,~@% only, so
//          that 7-Zip's list file reads them back literally): ELF binaries, text, compressed
//          files, images, whatever the shuffle draws, in the proportions the machine holds.
//   small  --small (10,000) whole real files of 1,024 to 8,192 bytes from /usr/share/doc,
//          /usr/include and /usr/share/man, the three taking turns (the man pages are gzip, the
//          headers text, the docs both); if those hold too few, /usr/share and /usr/lib fill in,
//          and only then prefixes of larger real files. The build prints how it filled.
//   many   --many N (off by default) files for a memory row: the small set copied under new
//          names, the second and later copies of a file cut to a random length of at least
//          1,024 bytes. Only our writer runs on it.
// Every set's makeup (count, bytes, kinds by magic number, where the files came from) is
// printed with the table.
//
// Rows. Before every row the set is read once in full (untimed), so each row starts from a
// warm page cache. Each row runs in a child process; its time is the child's wall time from
// fork to exit, its CPU time the child's user+system time, its peak RSS the child's ru_maxrss.
//   ours                      the collector's copy of each file: a walk of the set (readdir,
//                             lstat), then per file store_file_modified(relative path, mtime),
//                             1 MiB reads, MD5+SHA-1+SHA-256 over the bytes (DigestBeside, as the
//                             collector: a piece of 64 KiB or more is digested on a thread of its
//                             own while the store deflates it), the
//                             writes into the entry (deflate 5, WinZip AES-256, its own key
//                             derivation), and a JSON file record like the collector's (id,
//                             artifact, type, the three digests, size, name, origin path, export
//                             path, attributes with the stat size and the modified time; its
//                             average size is printed) inserted with insert_struct, which is a
//                             second entry with a key derivation of its own. Then close: the log
//                             entry, the central directory and the flush to disk. The store runs
//                             with the options the collection uses. Not included: the NT-native
//                             no-follow opens, refusals, dedup and caps of the real collection,
//                             and the log lines it writes per file.
//   ours, no digests/records  the same without the digests and without the records: the work
//                             7-Zip does, for a like-for-like view.
//   7-Zip -mx=L -mmt=T        `7z a -tzip -p<pw> -mem=AES256 -mx=L -mmt=T` over the same files
//                             (a list file of relative paths, run in the set's folder, so the
//                             entry names match ours and no folder entries are added), then an
//                             fsync of its archive (7-Zip does not flush; ours does), which is in
//                             its time and also shown alone. 7-Zip computes no digests and writes
//                             no records. Its deflate is its own encoder, not zlib: compare the
//                             archive sizes as well as the times.
// Ratios: for each 7-Zip row, our time / its time and our size / its size (>1 means we are
// slower or larger), for "ours" and for "ours, no digests/records".
// Peak RSS of a child includes what it inherits from this program at fork (its RSS then);
// that floor is measured (a child that exits at once, and one that execs /bin/true) and
// printed, and is kept small by building the sets in children too.
// R timed rounds per set (--runs-*: 1 for mixed, 3 for small, 1 for many), the rows taking
// turns within a round; the median time is printed, after W untimed rounds (--warmup-runs,
// 0), with the largest peak RSS of the timed rounds and the archive size of the last.
// --verify (on; --no-verify turns it off): `7z t` of our last archive of each set with the
// password, and its entries counted by name: one per file, one record per file (artifacts/)
// and the log entry (logs/).
// --workers N sets the writer's worker threads (deflate blocks, keys derived ahead): 0 for
// none, everything on the one thread; the default is what the collection uses (at most 4,
// never every core).
// The archives go to <dir>/out and are removed after each set unless --keep. The password is
// the repository's labelled test password (tests/data/test-archive-password), which the build
// also compiles into the store.
#include <dirent.h>
#include <fcntl.h>
#include <gcrypt.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/digest_beside.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "base/uuid.h"
#include "store/zip/block_deflate.h"
#include "store/zip/file.h"
#include "store/zip/pbkdf2.h"
#include "store/zip_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 1 << 20;
constexpr std::uint64_t kMixedFileMax = 128ull << 20;
constexpr std::uint64_t kSmallMin = 1024, kSmallMax = 8192;
constexpr std::uint64_t kSeed = 0x5eed'7a11'0c0f'fee5ull;
constexpr const char* kArtifact = "ThroughputBenchFiles";

struct SevenRow {
    int level = 5;
    std::string mmt = "1";
};

struct Options {
    std::string dir = "/tmp/qn-throughput";
    std::vector<std::string> sets = {"mixed", "small"};
    double mixed_mb = 850;
    long small = 10000;
    long many = 0;
    int runs_mixed = 1, runs_small = 3, runs_many = 1;
    int warmup_runs = 0;
    std::vector<SevenRow> seven = {{5, "1"}, {5, "on"}, {3, "1"}, {3, "on"}};
    bool verify = true;
    bool keep = false;
    bool rebuild = false;
    int workers = -1;  // the store's default
};

// ---- small helpers ------------------------------------------------------------------------

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "qn_throughput_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string password() {
    std::ifstream f(std::string(QN_SOURCE_DIR) + "/tests/data/test-archive-password", std::ios::binary);
    std::string pw(std::istreambuf_iterator<char>(f), {});
    if (pw.size() != 40) die("tests/data/test-archive-password does not hold 40 bytes");
    return pw;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::uint64_t fsize(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

std::string read_text(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string first_line_with(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(key) != std::string::npos) return line;
    }
    return {};
}

// A name 7-Zip's list file and our entry-name rule both take literally.
bool plain_name(std::string_view rel) {
    for (char c : rel) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::strchr("._-+=,~@%/", c) != nullptr;
        if (!ok || c == '\0') return false;
    }
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t end = std::min(rel.find('/', start), rel.size());
        const std::string_view el = rel.substr(start, end - start);
        if (el.empty() || el.find_first_not_of('.') == std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

// Regular files under `root` (no symlinks followed, nothing special), relative paths.
// `visit` gets the path relative to `root`, the stat, and the directory fd plus name.
void walk(const std::string& root, const std::string& rel,
          const std::function<void(const std::string&, const struct stat&, int, const char*)>& visit) {
    const std::string here = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(here.c_str());
    if (d == nullptr) return;
    const int dfd = dirfd(d);
    std::vector<std::string> subdirs;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
        struct stat st {};
        if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string child = rel.empty() ? std::string(n) : rel + "/" + n;
        if (S_ISDIR(st.st_mode)) {
            subdirs.push_back(child);
        } else if (S_ISREG(st.st_mode)) {
            visit(child, st, dfd, n);
        }
    }
    closedir(d);
    for (const auto& s : subdirs) walk(root, s, visit);
}

// ---- children ---------------------------------------------------------------------------

struct ChildResult {
    int rc = -1;
    double seconds = 0;      // fork to reaped
    double cpu = 0;          // user + system
    double maxrss_mib = 0;   // ru_maxrss
};

ChildResult reap(pid_t pid, Clock::time_point t0) {
    ChildResult r;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid) die("wait4 failed");
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    r.maxrss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
    return r;
}

// Runs `fn` in a forked child; its return value is the exit status.
ChildResult in_child(const std::function<int()>& fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        int rc = 1;
        try {
            rc = fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(rc);
    }
    return reap(pid, t0);
}

// Runs a program in `cwd`; its standard output goes to `out_fd` (or /dev/null when -1).
ChildResult spawn(const std::vector<std::string>& argv, const std::string& cwd, int out_fd = -1) {
    std::fflush(stdout);
    std::fflush(stderr);
    const auto t0 = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        const int fd = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return reap(pid, t0);
}

// A program's standard output, and its exit status.
std::pair<int, std::string> capture(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    const fs::path tmp = fs::temp_directory_path() / ("qn-tb-capture-" + std::to_string(getpid()));
    const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create " + tmp.string());
    // dup2 in the child clears O_CLOEXEC on its copy.
    const ChildResult r = spawn(argv, cwd, fd);
    close(fd);
    std::string text = read_text(tmp.string());
    fs::remove(tmp);
    return {r.rc, text};
}

// ---- corpora ----------------------------------------------------------------------------

struct Candidate {
    std::string abs, rel;
    std::uint64_t size = 0;
};

struct Scan {
    std::vector<Candidate> files;
    std::uint64_t skipped_names = 0;
};

Scan scan_roots(const std::vector<std::string>& roots, std::uint64_t min, std::uint64_t max) {
    Scan s;
    for (const auto& root : roots) {
        walk(root, "", [&](const std::string& rel, const struct stat& st, int, const char*) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            if (size < min || size > max) return;
            const std::string abs = root + "/" + rel;
            const std::string mirrored = abs.substr(1);  // "usr/lib/..."
            if (!plain_name(mirrored)) {
                ++s.skipped_names;
                return;
            }
            s.files.push_back({abs, mirrored, size});
        });
    }
    std::sort(s.files.begin(), s.files.end(), [](const Candidate& a, const Candidate& b) { return a.rel < b.rel; });
    return s;
}

template <class T>
void shuffle(std::vector<T>& v, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (std::size_t i = v.size(); i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(rng() % i);
        std::swap(v[i - 1], v[j]);
    }
}

// Copies at most `limit` bytes of `from` to `to` (parents made), with its modified time.
// Returns the bytes copied, or -1 when the source cannot be read.
std::int64_t copy_file(const std::string& from, const fs::path& to, std::uint64_t limit, std::vector<char>& buf) {
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return -1;
    }
    fs::create_directories(to.parent_path());
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) die("cannot create " + to.string());
    std::int64_t done = 0;
    while (static_cast<std::uint64_t>(done) < limit) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - done));
        const ssize_t n = read(in, buf.data(), want);
        if (n < 0) {
            done = -1;
            break;
        }
        if (n == 0) break;
        if (write(out, buf.data(), static_cast<std::size_t>(n)) != n) die("write failed: " + to.string());
        done += n;
    }
    close(in);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(out, times);
    close(out);
    if (done <= 0) fs::remove(to);
    return done <= 0 ? -1 : done;
}

// What the first bytes say a file is.
std::string kind_of(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    char b[4096];
    f.read(b, sizeof b);
    const auto n = static_cast<std::size_t>(f.gcount());
    auto starts = [&](std::string_view m) { return n >= m.size() && std::memcmp(b, m.data(), m.size()) == 0; };
    if (starts("\x7f" "ELF")) return "ELF binary";
    if (starts("\x1f\x8b") || starts("\xfd" "7zXZ") || starts("\x28\xb5\x2f\xfd") || starts("BZh") ||
        starts("PK\x03\x04") || starts("\x89PNG") || starts("\xff\xd8\xff") || starts("GIF8") ||
        starts("wOF2") || starts("wOFF"))
        return "compressed (gz/xz/zst/bz2/zip/png/jpeg/gif/woff)";
    if (starts("!<arch>")) return "ar archive (.a/.deb)";
    std::size_t odd = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(b[i]);
        if (c == 0 || (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f')) ++odd;
    }
    if (n > 0 && odd * 100 <= n) return "text";
    return "other binary";
}

struct Manifest {
    std::uint64_t files = 0, bytes = 0;
    std::string params;                    // what the set was built for
    std::vector<std::string> notes;        // how it was filled
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> kinds;  // kind -> files, bytes
};

void save_manifest(const fs::path& p, const Manifest& m) {
    std::ofstream f(p);
    f << "params " << m.params << "\nfiles " << m.files << "\nbytes " << m.bytes << "\n";
    for (const auto& n : m.notes) f << "note " << n << "\n";
    for (const auto& [k, v] : m.kinds) f << "kind " << v.first << " " << v.second << " " << k << "\n";
}

std::optional<Manifest> load_manifest(const fs::path& p) {
    std::ifstream f(p);
    if (!f) return std::nullopt;
    Manifest m;
    for (std::string line; std::getline(f, line);) {
        const auto sp = line.find(' ');
        if (sp == std::string::npos) continue;
        const std::string key = line.substr(0, sp), val = line.substr(sp + 1);
        if (key == "params") m.params = val;
        else if (key == "files") m.files = std::stoull(val);
        else if (key == "bytes") m.bytes = std::stoull(val);
        else if (key == "note") m.notes.push_back(val);
        else if (key == "kind") {
            std::istringstream in(val);
            std::uint64_t n = 0, b = 0;
            in >> n >> b;
            std::string k;
            std::getline(in >> std::ws, k);
            m.kinds[k] = {n, b};
        }
    }
    return m;
}

struct SetPaths {
    std::string name;
    fs::path base, tree, list, manifest;
};

SetPaths paths_of(const Options& o, const std::string& name) {
    SetPaths s;
    s.name = name;
    s.base = fs::path(o.dir) / name;
    s.tree = s.base / "tree";
    s.list = s.base / "list";
    s.manifest = s.base / "manifest";
    return s;
}

// Writes the list file and the kinds of the files in the set's tree.
void finish_set(const SetPaths& s, Manifest& m) {
    std::vector<std::string> rels;
    walk(s.tree.string(), "", [&](const std::string& rel, const struct stat& st, int, const char*) {
        rels.push_back(rel);
        m.bytes += static_cast<std::uint64_t>(st.st_size);
        auto& k = m.kinds[kind_of(s.tree / rel)];
        ++k.first;
        k.second += static_cast<std::uint64_t>(st.st_size);
    });
    std::sort(rels.begin(), rels.end());
    m.files = rels.size();
    std::ofstream l(s.list);
    for (const auto& r : rels) l << r << "\n";
    l.close();
    save_manifest(s.manifest, m);
}

int build_mixed(const SetPaths& s, const Options& o) {
    const std::uint64_t target = static_cast<std::uint64_t>(o.mixed_mb * 1e6);
    Scan sc = scan_roots({"/usr/bin", "/usr/sbin", "/usr/lib", "/usr/libexec", "/usr/share", "/usr/include"}, 1,
                         kMixedFileMax);
    shuffle(sc.files, kSeed);
    std::vector<char> buf(kReadBuffer);
    std::uint64_t total = 0, unreadable = 0, considered = 0;
    for (const auto& c : sc.files) {
        if (total >= target * 98 / 100) break;
        ++considered;
        if (total + c.size > target * 102 / 100) continue;  // would overshoot by much
        const std::int64_t n = copy_file(c.abs, s.tree / c.rel, c.size, buf);
        if (n < 0) {
            ++unreadable;
            continue;
        }
        total += static_cast<std::uint64_t>(n);
    }
    Manifest m;
    m.params = "mixed " + std::to_string(target);
    m.notes.push_back("drawn from " + std::to_string(sc.files.size()) +
                      " regular files of 1 byte to 128 MiB under /usr/{bin,sbin,lib,libexec,share,include}; " +
                      std::to_string(sc.skipped_names) + " left out for their names, " + std::to_string(unreadable) +
                      " unreadable");
    finish_set(s, m);
    return total >= target * 98 / 100 ? 0 : 3;
}

int build_small(const SetPaths& s, const Options& o) {
    const auto want = static_cast<std::size_t>(o.small);
    // Taken from the three folders in turns: drawn from their union, the man pages (all
    // gzip) would make two thirds of the set.
    const std::vector<std::string> roots = {"/usr/share/doc", "/usr/include", "/usr/share/man"};
    std::vector<Scan> primary;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        primary.push_back(scan_roots({roots[i]}, kSmallMin, kSmallMax));
        shuffle(primary.back().files, kSeed + i);
    }
    std::vector<char> buf(kReadBuffer);
    std::set<std::string> taken;
    std::vector<std::size_t> from(roots.size(), 0), next(roots.size(), 0);
    std::size_t from_secondary = 0, truncated = 0;
    auto take = [&](const Candidate& c, std::uint64_t limit) {
        if (taken.size() >= want || taken.contains(c.rel)) return false;
        if (copy_file(c.abs, s.tree / c.rel, limit, buf) < 0) return false;
        taken.insert(c.rel);
        return true;
    };
    for (bool more = true; more && taken.size() < want;) {
        more = false;
        for (std::size_t i = 0; i < roots.size(); ++i) {
            if (next[i] >= primary[i].files.size()) continue;
            more = true;
            from[i] += take(primary[i].files[next[i]++], kSmallMax);
        }
    }
    if (taken.size() < want) {
        Scan secondary = scan_roots({"/usr/share", "/usr/lib"}, kSmallMin, kSmallMax);
        shuffle(secondary.files, kSeed + 10);
        for (const auto& c : secondary.files) from_secondary += take(c, c.size);
    }
    if (taken.size() < want) {
        Scan bigger = scan_roots({"/usr/share", "/usr/lib"}, kSmallMax + 1, kMixedFileMax);
        shuffle(bigger.files, kSeed + 11);
        std::mt19937_64 rng(kSeed + 12);
        for (const auto& c : bigger.files) truncated += take(c, kSmallMin + rng() % (kSmallMax - kSmallMin + 1));
    }
    Manifest m;
    m.params = "small " + std::to_string(want) + " turns";
    for (std::size_t i = 0; i < roots.size(); ++i) {
        m.notes.push_back(std::to_string(from[i]) + " whole files of 1024..8192 bytes from " + roots[i] + " (of " +
                          std::to_string(primary[i].files.size()) + " there; the three folders take turns)");
    }
    if (from_secondary) m.notes.push_back(std::to_string(from_secondary) + " whole files of that size from /usr/share, /usr/lib");
    if (truncated) m.notes.push_back(std::to_string(truncated) + " prefixes of larger real files (too few whole ones)");
    finish_set(s, m);
    return taken.size() == want ? 0 : 3;
}

int build_many(const SetPaths& s, const SetPaths& small, const Options& o) {
    std::vector<std::string> rels;
    {
        std::ifstream l(small.list);
        for (std::string r; std::getline(l, r);) rels.push_back(r);
    }
    if (rels.empty()) return 3;
    std::vector<char> buf(kReadBuffer);
    std::mt19937_64 rng(kSeed + 4);
    std::uint64_t cut = 0;
    for (long i = 0; i < o.many; ++i) {
        const std::string& r = rels[static_cast<std::size_t>(i) % rels.size()];
        const std::string base = fs::path(r).filename().string();
        char dir[32];
        std::snprintf(dir, sizeof dir, "d%04ld", i / 1000);
        const fs::path to = s.tree / dir / (std::to_string(i) + "-" + base);
        const std::string from = (small.tree / r).string();
        std::uint64_t limit = kMixedFileMax;
        if (static_cast<std::size_t>(i) >= rels.size()) {
            const std::uint64_t size = fsize(from);
            limit = size <= kSmallMin ? size : kSmallMin + rng() % (size - kSmallMin + 1);
            ++cut;
        }
        if (copy_file(from, to, limit, buf) < 0) return 3;
    }
    Manifest m;
    auto sm = load_manifest(small.manifest);
    m.params = "many " + std::to_string(o.many) + " of small " + (sm ? sm->params + " " + std::to_string(sm->bytes) : "");
    m.notes.push_back("the small set copied under new names; " + std::to_string(cut) +
                      " later copies cut to a random length of at least 1024 bytes");
    finish_set(s, m);
    return 0;
}

std::string params_for(const std::string& name, const Options& o, const SetPaths& small) {
    if (name == "mixed") return "mixed " + std::to_string(static_cast<std::uint64_t>(o.mixed_mb * 1e6));
    if (name == "small") return "small " + std::to_string(o.small) + " turns";
    auto sm = load_manifest(small.manifest);
    return "many " + std::to_string(o.many) + " of small " + (sm ? sm->params + " " + std::to_string(sm->bytes) : "");
}

Manifest ensure_set(const Options& o, const std::string& name) {
    const SetPaths s = paths_of(o, name), small = paths_of(o, "small");
    if (name == "many") {
        Options so = o;
        so.rebuild = false;
        ensure_set(so, "small");
    }
    const std::string params = params_for(name, o, small);
    auto m = load_manifest(s.manifest);
    if (m && m->params == params && !o.rebuild) return *m;
    std::printf("building the %s set under %s ...\n", name.c_str(), s.base.c_str());
    const auto t0 = Clock::now();
    fs::remove_all(s.base);
    fs::create_directories(s.tree);
    const ChildResult r = in_child([&] {
        if (name == "mixed") return build_mixed(s, o);
        if (name == "small") return build_small(s, o);
        return build_many(s, small, o);
    });
    m = load_manifest(s.manifest);
    if (!m) die("building the " + name + " set failed");
    if (r.rc != 0) std::printf("  note: the %s set fell short of what was asked (see its makeup)\n", name.c_str());
    std::printf("  built in %.1f s\n", std::chrono::duration<double>(Clock::now() - t0).count());
    return *m;
}

// Reads every file of the set once, so the rows start from the page cache.
void warm(const SetPaths& s) {
    const ChildResult r = in_child([&] {
        std::vector<char> buf(kReadBuffer);
        std::ifstream l(s.list);
        for (std::string rel; std::getline(l, rel);) {
            const int fd = open((s.tree / rel).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return 1;
            while (read(fd, buf.data(), buf.size()) > 0) {
            }
            close(fd);
        }
        return 0;
    });
    if (r.rc != 0) die("reading the " + s.name + " set failed");
}

// ---- our writer ----------------------------------------------------------------------------

std::string windows_path(const std::string& rel) {
    std::string p = "C:\\" + rel;
    std::replace(p.begin(), p.end(), '/', '\\');
    return p;
}

// The file record as the collector writes it (keys in its order).
qn::json::Value file_record(const std::string& id, const std::string& rel, const std::string& entry, const struct stat& st,
                            std::int64_t copied, const qn::crypto::Digests& d) {
    using namespace qn;
    json::Object o;
    o.add("id", id);
    o.add_if("artifact", kArtifact);
    o.add("type", "file");
    o.add_if("hashes", std::map<std::string, std::string>{{"MD5", d.md5}, {"SHA-1", d.sha1}, {"SHA-256", d.sha256}});
    o.add_if("size", static_cast<double>(copied));
    o.add("name", fs::path(rel).filename().string());
    o.add_if("origin", std::map<std::string, json::Value>{{"path", windows_path(rel)}});
    o.add_if("export_path", entry);
    const Time mtime{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
    o.add_if("attributes", std::map<std::string, json::Value>{{"modified_time", rfc3339nano_utc(mtime)},
                                                              {"stat_size", static_cast<std::int64_t>(st.st_size)}});
    return json::Value(o);
}

// One archive of the set by our store; the child's exit status. Prints the average record
// size to `record_note` (a file) when records are written.
int g_workers = -1;

int ours(const SetPaths& s, const std::string& out, bool full, std::uint64_t expected, const std::string& record_note) {
    using namespace qn;
    auto file = zip::create_file(out);
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().message().c_str());
        return 1;
    }
    store::ZipStore::Options opt;  // what the collection uses
    opt.workers = g_workers;
    auto st = store::ZipStore::create(**file, std::move(opt));
    std::vector<std::uint8_t> buf(kReadBuffer);
    crypto::DigestBeside digests;  // as the collector digests a copy
    std::uint64_t files = 0, record_bytes = 0;
    bool failed = false;
    walk(s.tree.string(), "", [&](const std::string& rel, const struct stat& info, int dfd, const char* name) {
        if (failed) return;
        const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cannot open %s\n", rel.c_str());
            failed = true;
            return;
        }
        const Time mtime{info.st_mtim.tv_sec, static_cast<std::int32_t>(info.st_mtim.tv_nsec)};
        auto stored = st->store_file_modified(rel, mtime);
        if (!stored) {
            std::fprintf(stderr, "store_file %s: %s\n", rel.c_str(), stored.error().message().c_str());
            close(fd);
            failed = true;
            return;
        }
        crypto::DigestBeside* hash = full ? &digests : nullptr;
        if (hash) hash->reset();
        std::int64_t n = 0;
        for (;;) {
            const ssize_t got = read(fd, buf.data(), buf.size());
            if (got < 0) {
                std::fprintf(stderr, "read %s failed\n", rel.c_str());
                failed = true;
                break;
            }
            if (got == 0) break;
            const std::span<const std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(got));
            if (hash) hash->begin(chunk);
            auto w = stored->writer->write(chunk);
            if (hash) hash->wait();
            if (!w) {
                std::fprintf(stderr, "write %s: %s\n", rel.c_str(), w.error().message().c_str());
                failed = true;
                break;
            }
            n += got;
        }
        close(fd);
        if (failed) return;
        ++files;
        if (!full) return;
        const std::string id = new_record_id("file");
        const json::Value rec = file_record(id, rel, stored->name, info, n, hash->finish());
        record_bytes += rec.text().size();
        if (auto r = st->insert_struct(kArtifact, id, rec); !r) {
            std::fprintf(stderr, "insert_struct %s: %s\n", rel.c_str(), r.error().message().c_str());
            failed = true;
        }
    });
    if (failed) return 1;
    if (auto c = st->close(); !c) {
        std::fprintf(stderr, "close: %s\n", c.error().message().c_str());
        return 1;
    }
    if (auto c = (*file)->close(); !c) {
        std::fprintf(stderr, "file close: %s\n", c.error().message().c_str());
        return 1;
    }
    if (files != expected) {
        std::fprintf(stderr, "walked %" PRIu64 " files, the set has %" PRIu64 "\n", files, expected);
        return 1;
    }
    if (full && !record_note.empty() && files > 0) {
        std::ofstream(record_note) << record_bytes / files << "\n";
    }
    return 0;
}

bool count_entries(const std::string& archive, const Manifest& m, bool full, const std::string& pw, bool tested);

// ---- rows ---------------------------------------------------------------------------------

struct Row {
    std::string name;
    bool is_ours = false, full = false;
    SevenRow seven;
    std::vector<double> seconds, cpu, sync;
    double maxrss = 0;
    std::uint64_t size = 0;
    bool ok = true;
};

std::string archive_path(const Options& o, const std::string& set, const Row& r) {
    std::string tag = r.is_ours ? (r.full ? "ours" : "ours-bare") : "7z-mx" + std::to_string(r.seven.level) + "-mmt" + r.seven.mmt;
    return (fs::path(o.dir) / "out" / (set + "-" + tag + ".zip")).string();
}

void run_row(const Options& o, const SetPaths& s, const Manifest& m, Row& r, bool timed, const std::string& pw,
             const std::string& record_note) {
    const std::string out = archive_path(o, s.name, r);
    fs::remove(out);
    warm(s);
    ChildResult c;
    double sync_s = 0;
    if (r.is_ours) {
        c = in_child([&] { return ours(s, out, r.full, m.files, record_note); });
    } else {
        const auto t0 = Clock::now();
        c = spawn({"7z", "a", "-tzip", "-p" + pw, "-mem=AES256", "-mx=" + std::to_string(r.seven.level), "-mmt=" + r.seven.mmt,
                   "-bd", "-y", out, "@" + s.list.string()},
                  s.tree.string());
        const auto t1 = Clock::now();
        const int fd = open(out.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
        sync_s = std::chrono::duration<double>(Clock::now() - t1).count();
        c.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    }
    if (c.rc != 0) {
        std::fprintf(stderr, "  %s on %s failed (status %d)\n", r.name.c_str(), s.name.c_str(), c.rc);
        r.ok = false;
    }
    r.size = fsize(out);
    if (timed) {
        r.seconds.push_back(c.seconds);
        r.cpu.push_back(c.cpu);
        r.sync.push_back(sync_s);
        r.maxrss = std::max(r.maxrss, c.maxrss_mib);
    }
}

// `7z t` of our archive and its entries by top folder. True when it all adds up.
bool verify(const std::string& archive, const Manifest& m, bool full, const std::string& pw) {
    const ChildResult t = spawn({"7z", "t", "-p" + pw, archive}, {});
    std::printf("  7z t of %s: %s\n", fs::path(archive).filename().c_str(), t.rc == 0 ? "Everything is Ok" : "FAILED");
    // Counted in a child: the listing of a big archive is large, and this program's RSS is
    // every later child's floor.
    return in_child([&] { return count_entries(archive, m, full, pw, t.rc == 0) ? 0 : 1; }).rc == 0;
}

bool count_entries(const std::string& archive, const Manifest& m, bool full, const std::string& pw, bool tested) {
    auto [rc, listing] = capture({"7z", "l", "-ba", "-slt", "-p" + pw, archive});
    std::uint64_t total = 0, records = 0, logs = 0;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Path = ", 0) != 0) continue;
        ++total;
        const std::string name = line.substr(7);
        if (name.rfind("artifacts/", 0) == 0) ++records;
        else if (name.rfind("logs/", 0) == 0) ++logs;
    }
    const std::uint64_t files = total - records - logs;
    const std::uint64_t want_records = full ? m.files : 0;
    const bool ok = tested && rc == 0 && files == m.files && records == want_records && logs == 1;
    std::printf("  entries: %" PRIu64 " = %" PRIu64 " files + %" PRIu64 " records + %" PRIu64
                " log (expected %" PRIu64 " + %" PRIu64 " + 1): %s\n",
                total, files, records, logs, m.files, want_records, ok ? "ok" : "MISMATCH");
    return ok;
}

void print_makeup(const std::string& name, const Manifest& m) {
    std::printf("set %s: %" PRIu64 " files, %.1f MB (%" PRIu64 " bytes)\n", name.c_str(), m.files,
                static_cast<double>(m.bytes) / 1e6, m.bytes);
    for (const auto& n : m.notes) std::printf("  %s\n", n.c_str());
    for (const auto& [k, v] : m.kinds) {
        std::printf("  %-50s %7" PRIu64 " files %9.1f MB (%4.1f%% of bytes)\n", k.c_str(), v.first,
                    static_cast<double>(v.second) / 1e6, m.bytes ? 100.0 * static_cast<double>(v.second) / static_cast<double>(m.bytes) : 0);
    }
}

bool run_set(const Options& o, const std::string& name, const std::string& pw) {
    const Manifest m = ensure_set(o, name);
    const SetPaths s = paths_of(o, name);
    print_makeup(name, m);
    std::printf("  load average before: %s", read_text("/proc/loadavg").c_str());
    std::vector<Row> rows;
    rows.push_back({.name = "ours", .is_ours = true, .full = true});
    if (name != "many") {
        rows.push_back({.name = "ours, no digests/records", .is_ours = true, .full = false});
        for (const auto& sv : o.seven) {
            rows.push_back({.name = "7-Zip -mx=" + std::to_string(sv.level) + " -mmt=" + sv.mmt, .seven = sv});
        }
    }
    const int runs = name == "mixed" ? o.runs_mixed : name == "small" ? o.runs_small : o.runs_many;
    const std::string record_note = (fs::path(o.dir) / "out" / (name + "-record-bytes")).string();
    for (int i = 0; i < o.warmup_runs + runs; ++i) {
        const bool timed = i >= o.warmup_runs;
        std::printf("  round %d of %d%s\n", i + 1, o.warmup_runs + runs, timed ? "" : " (warm-up, untimed)");
        for (auto& r : rows) run_row(o, s, m, r, timed, pw, record_note);
        for (auto& r : rows) {
            if (r.is_ours) continue;
            if (!o.keep) fs::remove(archive_path(o, name, r));
        }
    }
    bool ok = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.ok; });
    if (o.verify) {
        for (const auto& r : rows) {
            if (r.is_ours && r.ok) ok = verify(archive_path(o, name, r), m, r.full, pw) && ok;
        }
    }
    const std::string rec = read_text(record_note);
    std::printf("  average file record: %s bytes of JSON\n", rec.empty() ? "?" : rec.substr(0, rec.find('\n')).c_str());
    if (!o.keep) {
        for (const auto& r : rows) fs::remove(archive_path(o, name, r));
    }

    std::printf("  load average after: %s", read_text("/proc/loadavg").c_str());
    const double mb = static_cast<double>(m.bytes) / 1e6;
    std::printf("\n%-6s %-26s %7s %9s %10s %8s %8s %8s %9s %9s %8s\n", "set", "writer", "files", "input MB", "archive MB",
                "seconds", "CPU s", "MB/s", "files/s", "RSS MiB", "sync s");
    for (const auto& r : rows) {
        const double t = median(r.seconds);
        char sync[16] = "-";
        if (!r.is_ours) std::snprintf(sync, sizeof sync, "%.2f", median(r.sync));
        std::printf("%-6s %-26s %7" PRIu64 " %9.1f %10.1f %8.2f %8.2f %8.1f %9.0f %9.1f %8s%s\n", name.c_str(), r.name.c_str(),
                    m.files, mb, static_cast<double>(r.size) / 1e6, t, median(r.cpu), t > 0 ? mb / t : 0,
                    t > 0 ? static_cast<double>(m.files) / t : 0, r.maxrss, sync, r.ok ? "" : "  FAILED");
    }
    if (rows.size() > 2) {
        std::printf("\n%-6s %-26s %-26s %10s %10s\n", "set", "ours row", "against", "time ratio", "size ratio");
        for (std::size_t a = 0; a < 2; ++a) {
            for (std::size_t b = 2; b < rows.size(); ++b) {
                const double tb = median(rows[b].seconds);
                std::printf("%-6s %-26s %-26s %10.2f %10.3f\n", name.c_str(), rows[a].name.c_str(), rows[b].name.c_str(),
                            tb > 0 ? median(rows[a].seconds) / tb : 0,
                            rows[b].size ? static_cast<double>(rows[a].size) / static_cast<double>(rows[b].size) : 0);
            }
        }
    }
    std::printf("\n");
    return ok;
}

// ---- machine facts --------------------------------------------------------------------------

void print_facts(const Options& o) {
    const std::string cpuinfo = read_text("/proc/cpuinfo");
    std::string model = first_line_with(cpuinfo, "model name");
    if (auto c = model.find(':'); c != std::string::npos) model = model.substr(c + 2);
    std::string mem = first_line_with(read_text("/proc/meminfo"), "MemTotal");
    struct utsname u {};
    uname(&u);
    auto [rc, seven] = capture({"7z"});
    std::string seven_version = first_line_with(seven, "7-Zip");
    const std::string p7 = first_line_with(seven, "p7zip");
    const bool sha_ni = cpuinfo.find(" sha_ni") != std::string::npos, aes = cpuinfo.find(" aes") != std::string::npos;
    std::printf("machine: %ld cores online, CPU %s (aes %s, sha_ni %s), %s, %s %s\n", sysconf(_SC_NPROCESSORS_ONLN),
                model.c_str(), aes ? "yes" : "no", sha_ni ? "yes" : "no", mem.c_str(), u.sysname, u.release);
    std::printf("7z: %s%s%s\n", seven_version.c_str(), p7.empty() ? "" : " | ", p7.c_str());
    std::printf("ours: zlib %s, libgcrypt %s, SHA-1 of the key derivation: %s, compiler %s%s\n", zlibVersion(),
                gcry_check_version(nullptr), qn::zip::sha1_path_name(qn::zip::sha1_path()), __VERSION__,
#ifdef NDEBUG
                ", NDEBUG"
#else
                ", assertions on (not a release build)"
#endif
    );
    std::printf("writer workers: %d%s\n", o.workers < 0 ? qn::zip::WorkerPool::DefaultWorkers() : o.workers,
                o.workers < 0 ? " (the collection's default)" : "");
    const ChildResult forked = in_child([] { return 0; });
    const ChildResult execd = spawn({"/bin/true"}, {});
    std::printf("peak RSS floor of a child (inherited from this program): forked %.1f MiB, exec'd /bin/true %.1f MiB\n",
                forked.maxrss_mib, execd.maxrss_mib);
    std::printf("7-Zip computes no digests and writes no records; \"ours\" does both (MD5, SHA-1, SHA-256 and a JSON\n"
                "record entry per file); \"ours, no digests/records\" is the same work as 7-Zip's. Seconds and CPU s are\n"
                "medians; 7-Zip's seconds include the fsync of its archive (sync s); ours include its own flush.\n\n");
}

int usage(const char* argv0) {
    std::fprintf(stderr,
                 "usage: %s [--dir PATH] [--sets mixed,small[,many]] [--mixed-mb MB] [--small N] [--many N]\n"
                 "          [--runs-mixed R] [--runs-small R] [--runs-many R] [--warmup-runs W]\n"
                 "          [--seven LEVEL:MMT,...] [--no-verify] [--keep] [--rebuild] [--workers N]\n"
                 "  --many N adds the set \"many\" (N files; ours only, for the memory row)\n",
                 argv0);
    return 2;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(s);
    while (std::getline(in, cur, sep)) {
        if (!cur.empty()) out.push_back(cur);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        auto num = [&]() { return std::atol(val().c_str()); };
        if (a == "--dir") o.dir = val();
        else if (a == "--sets") o.sets = split(val(), ',');
        else if (a == "--mixed-mb") o.mixed_mb = std::atof(val().c_str());
        else if (a == "--small") o.small = num();
        else if (a == "--many") o.many = num();
        else if (a == "--runs-mixed") o.runs_mixed = static_cast<int>(std::max(1L, num()));
        else if (a == "--runs-small") o.runs_small = static_cast<int>(std::max(1L, num()));
        else if (a == "--runs-many") o.runs_many = static_cast<int>(std::max(1L, num()));
        else if (a == "--warmup-runs") o.warmup_runs = static_cast<int>(std::max(0L, num()));
        else if (a == "--seven") {
            o.seven.clear();
            for (const auto& item : split(val(), ',')) {
                const auto c = item.find(':');
                if (c == std::string::npos) return usage(argv[0]);
                o.seven.push_back({std::atoi(item.substr(0, c).c_str()), item.substr(c + 1)});
            }
        } else if (a == "--verify") o.verify = true;
        else if (a == "--no-verify") o.verify = false;
        else if (a == "--keep") o.keep = true;
        else if (a == "--rebuild") o.rebuild = true;
        else if (a == "--workers") o.workers = g_workers = static_cast<int>(num());
        else if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        } else return usage(argv[0]);
    }
    if (o.many > 0 && std::find(o.sets.begin(), o.sets.end(), "many") == o.sets.end()) o.sets.push_back("many");
    for (const auto& s : o.sets) {
        if (s != "mixed" && s != "small" && s != "many") return usage(argv[0]);
        if (s == "many" && o.many <= 0) die("the many set needs --many N");
    }
    fs::create_directories(fs::path(o.dir) / "out");
    const std::string pw = password();
    print_facts(o);
    bool ok = true;
    for (const auto& s : o.sets) ok = run_set(o, s, pw) && ok;
    return ok ? 0 : 1;
}
