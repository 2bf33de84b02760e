// What a collection keeps per collected file: N small files in folders of at most 50,000
// (a pattern stops at 100,000 matches) on an in-memory C: drive, collected by one FILE
// source a folder through the product's collector into a real
// archive (the product's store with its worker threads and its log sink), with the heap in
// use measured before the collection (after the files exist), after it (the archive still
// open: what the run holds for every file so far) and the process's peak resident size.
//
//   qn_collector_heap_bench [--files N] [--bytes B] [--no-log] [--out path.zip]
//
// The fake files themselves are made before the first measure and do not count. The log
// lines go to the archive's log sink as in a run (--no-log leaves them out, to tell the
// log buffer from the rest).
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collector/collector.h"
#include "plain_view.h"
#include "run/log.h"
#include "store/zip/file.h"
#include "store/zip_store.h"
#include "sys/fake/fake_files.h"

namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double mib(double b) { return b / 1048576.0; }

// The archive's log sink, as a run wires it.
class LogSink final : public qn::logging::Writer {
public:
    explicit LogSink(qn::store::ZipStore& zs) : zs_(zs) {}
    qn::Status write_log(std::string_view line) override { return zs_.write_log(line); }

private:
    qn::store::ZipStore& zs_;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace qn;
    long files_n = 20000, bytes = 4096;
    bool with_log = true;
    std::string out = "/tmp/qn-heap-bench.zip";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--files" && i + 1 < argc) files_n = std::atol(argv[++i]);
        else if (a == "--bytes" && i + 1 < argc) bytes = std::atol(argv[++i]);
        else if (a == "--no-log") with_log = false;
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--files N] [--bytes B] [--no-log] [--out path.zip]\n", argv[0]);
            return 2;
        }
    }

    logging::reset_logging();
    logging::set_streams({[](std::string_view) {}, [](std::string_view) {}});
    sys::fake::FakeFiles files;
    constexpr long kPerFolder = 50000;
    const long folders = (files_n + kPerFolder - 1) / kPerFolder;
    files.add_dir("C:\\Bench");
    for (long d = 0; d < folders; ++d) files.add_dir("C:\\Bench\\d" + std::to_string(d));
    std::string content(static_cast<std::size_t>(bytes), 'x');
    for (long i = 0; i < files_n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "C:\\Bench\\d%ld\\BENCH-%06ld.pf", i / kPerFolder, i);
        // Content differs per file (its number) so no two entries are alike.
        std::string c = content;
        std::snprintf(c.data(), c.size(), "%ld", i);
        files.add_file(name, std::move(c), Time{1700000000 + i, 0});
    }
    malloc_trim(0);
    const std::size_t before = heap_in_use();

    auto file = zip::create_file(out);
    if (!file) {
        std::fprintf(stderr, "cannot create %s: %s\n", out.c_str(), file.error().text().c_str());
        return 1;
    }
    auto store = store::ZipStore::create(**file);
    LogSink sink(*store);
    if (with_log) logging::add_logger(&sink);

    collector::Setup setup;
    setup.source_fs = std::make_shared<collector::PlainWindowsView>(files, std::vector<std::string>{"C"});
    setup.prefixes = std::vector<std::string>{"C"};
    setup.host_name = "benchhost";
    auto col = collector::NewCollector(*store, "", {}, setup);
    if (!col) {
        std::fprintf(stderr, "collector: %s\n", col.error().text().c_str());
        return 1;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (long d = 0; d < folders; ++d) {
        artifacts::Source s;
        s.Parent = "BenchFiles";
        s.Type = "FILE";
        s.Attributes.Paths = {"C:\\Bench\\d" + std::to_string(d) + "\\*.pf"};
        s.Attributes.Separator = "\\";
        (*col)->Collect("BenchFiles", s);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    malloc_trim(0);
    const std::size_t after = heap_in_use();
    const int entries = store->entries();

    logging::reset_logger();
    auto closed = store->close();
    const double per_file = files_n > 0 ? (static_cast<double>(after) - static_cast<double>(before)) / files_n : 0;
    std::printf("files %ld of %ld bytes, log to the archive: %s\n", files_n, bytes, with_log ? "yes" : "no");
    std::printf("entries %d, collect %.2f s, close %s\n", entries, secs, closed ? "ok" : closed.error().text().c_str());
    std::printf("heap in use: before %.1f MiB, after the collection %.1f MiB, kept %.1f MiB = %.0f bytes a file\n",
                mib(static_cast<double>(before)), mib(static_cast<double>(after)),
                mib(static_cast<double>(after) - static_cast<double>(before)), per_file);
    std::printf("peak RSS of the process (fake files included): %.1f MiB\n", peak_rss_kib() / 1024.0);
    return closed ? 0 : 1;
}
