// Archive-writing throughput: the zip store and 7-Zip write the same file sets into
// WinZip AES-256 archives (deflate level 5, one thread), in one run.
//
//   qn_zip_bench [--dir PATH] [--runs R] [--large-mib N] [--small N] [--keep] [--verify]
//
// Two sets are generated under <dir>: "large" (N MiB in three files: log text, a mix of
// structured records and random blocks like a registry hive, and random bytes) and
// "small" (N files of 100 bytes to 8 KiB of text). Each writer runs once to warm the
// caches, then R times; the median is reported as MB/s of input and entries/s. Our side
// goes through the store as the collection does (1 MiB reads, store_file, write) and
// ends with the flush to disk; 7-Zip is `7z a -tzip -mem=AES256 -mx=5 -mmt=1`.
// --verify has 7-Zip test our archives.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "store/zip/file.h"
#include "store/zip/pbkdf2.h"
#include "store/zip_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The directory holds the generated sets and the archives alike. The run count leaves out the
// warm-up round.
struct Options {
    std::string dir = (fs::temp_directory_path() / "qn-zip-bench").string();
    int runs = 3;
    long large_mib = 320;
    long small = 10000;
    bool keep = false;
    bool verify = false;
};

// A xorshift generator: a state of 1 becomes 1082269761 after one call. The state must start
// nonzero, since zero would stay zero for good. Fixed seeds make the generated data repeatable.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

// Calls fill on an emptied buffer until size bytes are written. fill must append at least one byte
// per call, or the loop would not end. A size of 0 creates an empty file.
void write_file(const fs::path& p, const std::function<void(std::string&)>& fill, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::string buf;
    std::size_t done = 0;
    while (done < size) {
        buf.clear();
        fill(buf);
        // The final chunk is trimmed to fit: a 300-byte fill for a 100-byte file writes only the
        // first 100.
        const std::size_t n = std::min(buf.size(), size - done);
        out.write(buf.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// Splits the total 2:2:1, so 320 MiB becomes 128, 128 and 64 MiB. One generator runs through the
// three files in turn, so changing the size or content of one also changes the data in those after
// it.
void make_large(const fs::path& root, long mib) {
    const std::size_t total = static_cast<std::size_t>(mib) << 20;
    Rng r{0x9e3779b97f4a7c15ull};
    static const char* words[] = {"service", "started", "stopped", "user", "logon", "failed", "process", "C:\\Windows\\System32",
                                  "svchost.exe", "token", "network", "0x00000000", "session", "audit", "policy"};
    write_file(root / "log.txt",
               [&](std::string& b) {
                   for (int i = 0; i < 2000; ++i) {
                       b += "2024-03-05T14:";
                       b += std::to_string(r.next() % 60) + ":" + std::to_string(r.next() % 60) + " EventID=" +
                            std::to_string(4600 + r.next() % 100);
                       for (int w = 0; w < 6; ++w) {
                           b += ' ';
                           b += words[r.next() % std::size(words)];
                       }
                       b += " pid=" + std::to_string(r.next() % 65536) + "\n";
                   }
               },
               total * 2 / 5);
    write_file(root / "hive.bin",
               [&](std::string& b) {
                   // Cells of structured records with names and counters, and some opaque blobs.
                   for (int i = 0; i < 64; ++i) {
                       // About one cell in four is 512 random bytes, which deflate can hardly
                       // shrink; the others repeat a few words and runs of zeros.
                       if (r.next() % 4 == 0) {
                           for (int k = 0; k < 512; ++k) b.push_back(static_cast<char>(r.next()));
                       } else {
                           for (int k = 0; k < 16; ++k) {
                               b += "nk\x20\x00";
                               b += words[r.next() % std::size(words)];
                               b.append(8, '\0');
                               // The value is below 1000, so on a little-endian machine its first
                               // four bytes hold all of it.
                               const std::uint64_t v = r.next() % 1000;
                               b.append(reinterpret_cast<const char*>(&v), 4);
                           }
                       }
                   }
               },
               total * 2 / 5);
    write_file(root / "random.bin",
               [&](std::string& b) {
                   // Each fill gives 8192 values of 8 bytes, or 64 KiB.
                   for (int i = 0; i < 8192; ++i) {
                       const std::uint64_t v = r.next();
                       b.append(reinterpret_cast<const char*>(&v), 8);
                   }
               },
               total / 5);
}

void make_small(const fs::path& root, long count) {
    Rng r{42};
    static const char* words[] = {"alpha", "beta", "gamma", "delta", "registry", "value", "key", "path", "=", "\n"};
    for (long i = 0; i < count; ++i) {
        // The remainder is at most 8091, so sizes run from 100 to 8191 bytes.
        const std::size_t size = 100 + r.next() % 8092;
        // Each directory takes 500 files: number 1234 becomes d2/f1234.txt.
        write_file(root / ("d" + std::to_string(i / 500)) / ("f" + std::to_string(i) + ".txt"),
                   [&](std::string& b) {
                       for (int k = 0; k < 64; ++k) {
                           b += words[r.next() % std::size(words)];
                           b += ' ';
                       }
                   },
                   size);
    }
}

struct SetInfo {
    std::vector<fs::path> files;  // relative to the set's root
    std::uint64_t bytes = 0;
};

// Collects paths relative to root, which later serve both as entry names and, joined to root
// again, as the files to open.
SetInfo scan(const fs::path& root) {
    SetInfo s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        s.files.push_back(fs::relative(e.path(), root));
        s.bytes += e.file_size();
    }
    // Directory iteration has no fixed order; sorting gives our archive the same entry order in
    // each round.
    std::sort(s.files.begin(), s.files.end());
    return s;
}

// Writes the set into a new archive at out, one entry after another through a single reused
// buffer. A false return makes measure stop the whole benchmark.
bool ours(const fs::path& root, const SetInfo& set, const std::string& out) {
    auto f = qn::zip::create_file(out);
    if (!f) {
        std::fprintf(stderr, "%s\n", f.error().message().c_str());
        return false;
    }
    auto st = qn::store::ZipStore::create(**f);
    std::vector<char> buf(1 << 20);
    for (const auto& rel : set.files) {
        // The generic form puts forward slashes in entry names, as zip requires.
        auto e = st->store_file(rel.generic_string());
        if (!e) {
            std::fprintf(stderr, "%s\n", e.error().message().c_str());
            return false;
        }
        FILE* in = std::fopen((root / rel).c_str(), "rb");
        if (!in) return false;
        for (;;) {
            const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
            if (n == 0) break;
            if (!e->writer->write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), n))) {
                std::fclose(in);
                return false;
            }
        }
        std::fclose(in);
    }
    // The store was created over the file, so it is closed first, while the file is still open.
    auto c = st->close();
    (void)(*f)->close();
    return static_cast<bool>(c);
}

// Runs a program found through PATH with cwd as its working directory and waits for it. Returns
// its exit code, or -1 if a signal ended it; 126 means the directory change failed and 127 that
// the program could not be started.
int spawn(const std::vector<std::string>& argv, const std::string& cwd) {
    // Buffered text would otherwise be copied into the child by fork and printed a second time
    // when freopen flushes it.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // Only stdout is silenced, so error messages from the child still reach the terminal.
        std::freopen("/dev/null", "w", stdout);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit keeps the child from running the parent's exit handlers or flushing its inherited
        // buffers.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reads the file byte for byte, so a trailing newline would become part of the password. 7-Zip
// gets it for writing and for testing, so --verify succeeds only if our archives open with the
// same one.
std::string password() {
    std::ifstream f(std::string(QN_SOURCE_DIR) + "/tests/data/test-archive-password", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Takes a copy because it sorts. The list must not be empty; an even count gives the upper of the
// two middle values, so 1, 2, 3, 4 yields 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Result {
    double ours_s = 0, seven_s = 0;
};

// Alternates the two writers within each round, so a slow change in machine load falls on both.
// With 3 runs there are 4 rounds, and the first is not recorded.
Result measure(const Options& o, const std::string& name, const fs::path& root, const SetInfo& set) {
    // The archives sit beside the set directories and not inside them, so neither writer packs an
    // earlier archive.
    const std::string our_zip = (fs::path(o.dir) / (name + "-ours.zip")).string();
    const std::string seven_zip = (fs::path(o.dir) / (name + "-7z.zip")).string();
    const std::string pw = password();
    std::vector<double> a, b;
    for (int i = 0; i <= o.runs; ++i) {
        fs::remove(our_zip);
        auto t0 = Clock::now();
        if (!ours(root, set, our_zip)) {
            std::fprintf(stderr, "our writer failed\n");
            std::exit(1);
        }
        const double ta = std::chrono::duration<double>(Clock::now() - t0).count();
        // 7-Zip's add command updates an archive that already exists, so the old one has to go
        // before each round. Removal happens while no clock is being read.
        fs::remove(seven_zip);
        t0 = Clock::now();
        // Running in root with "." gives 7-Zip the same files under relative names. The measured
        // time includes starting the process.
        const int rc = spawn({"7z", "a", "-tzip", "-mem=AES256", "-mx=5", "-mmt=1", "-p" + pw, seven_zip, "."}, root.string());
        const double tb = std::chrono::duration<double>(Clock::now() - t0).count();
        if (rc != 0) {
            std::fprintf(stderr, "7z failed (%d)\n", rc);
            std::exit(1);
        }
        if (i > 0) {  // the first round warms the caches
            a.push_back(ta);
            b.push_back(tb);
        }
    }
    if (o.verify) {
        // Tests the archive left by the last round, after all timing is done. The result is
        // printed and does not affect the exit code.
        const int rc = spawn({"7z", "t", "-p" + pw, our_zip}, o.dir);
        std::printf("  7z t of our %s archive: %s\n", name.c_str(), rc == 0 ? "ok" : "FAILED");
    }
    std::printf("  archive sizes: ours %llu, 7-Zip %llu bytes\n", static_cast<unsigned long long>(fs::file_size(our_zip)),
                static_cast<unsigned long long>(fs::file_size(seven_zip)));
    return {median(a), median(b)};
}

// The ratio is 7-Zip's time over ours, so above 1 means ours is faster: 6 s against 4 s prints
// 1.50x.
void report(const char* name, const SetInfo& set, const Result& r) {
    const double mb = static_cast<double>(set.bytes) / 1e6;
    const double n = static_cast<double>(set.files.size());
    std::printf("%-6s %6zu files %9.1f MB | ours %8.2f s %8.1f MB/s %9.1f entries/s | 7-Zip %8.2f s %8.1f MB/s %9.1f entries/s | "
                "ratio %.2fx\n",
                name, set.files.size(), mb, r.ours_s, mb / r.ours_s, n / r.ours_s, r.seven_s, mb / r.seven_s, n / r.seven_s,
                r.seven_s / r.ours_s);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Advances the loop's own index, so the value is not parsed as an option on the next pass.
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--dir") o.dir = val();
        else if (a == "--runs") o.runs = std::max(1, std::atoi(val().c_str()));
        else if (a == "--large-mib") o.large_mib = std::atol(val().c_str());
        else if (a == "--small") o.small = std::atol(val().c_str());
        else if (a == "--keep") o.keep = true;
        else if (a == "--verify") o.verify = true;
        else {
            std::fprintf(stderr, "usage: %s [--dir PATH] [--runs R] [--large-mib N] [--small N] [--keep] [--verify]\n", argv[0]);
            return 2;
        }
    }
    const fs::path dir(o.dir), large = dir / "large", small = dir / "small";
    // A set kept from an earlier run is used as it is, so --large-mib and --small matter only when
    // their directory does not exist yet.
    if (!fs::exists(large)) make_large(large, o.large_mib);
    if (!fs::exists(small)) make_small(small, o.small);
    // Sizes and counts come from the disk and not from the options, so the figures stay right for
    // a reused set.
    const SetInfo ls = scan(large), ss = scan(small);
    std::printf("SHA-1 for the key derivation: %s; median of %d runs after one warm-up\n",
                qn::zip::sha1_path_name(qn::zip::sha1_path()), o.runs);
    const Result lr = measure(o, "large", large, ls);
    const Result sr = measure(o, "small", small, ss);
    report("large", ls, lr);
    report("small", ss, sr);
    // Removes the whole directory given by --dir, with anything else stored in it, and not just
    // the sets and archives.
    if (!o.keep) fs::remove_all(dir);
    return 0;
}
