// What a collection keeps per collected file: N small files in folders of at most 50,000
// (a pattern stops at 100,000 matches) on an in-memory C: drive, collected by one FILE
// source a folder through the product's collector into a real
// archive (the product's store with its worker threads and its log sink), with the heap in
// use measured before the collection (after the files exist), after it (the archive still
// open: what the run holds for every file so far) and the process's peak resident size.
//
//   qn_collector_heap_bench [--files N] [--bytes B] [--per-folder F] [--ext E] [--no-log]
//                           [--expand-only] [--checked] [--out path.zip]
//
// --per-folder sets the folder size (default 50,000, at most 99,999) and --ext the names'
// extension (default pf): "--per-folder 99000 --ext job" is the staged Tasks folder of the
// whole-collection memory bench, whose 16-character names no longer fit a string's own buffer.
//
// --checked reads the files through the product's checked (no-follow) view over a fake NT
// namespace, as a run on Windows does, in place of a plain view over fake files: its
// listings and opens are the product's own.
//
// The fake files themselves are made before the first measure and do not count. The log
// lines go to the archive's log sink as in a run (--no-log leaves them out, to tell the
// log buffer from the rest).
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <cstdlib>
#include <cstring>
#include <string>

#include "artifacts/expand.h"
#include "fs/fs_fake_machine.h"
#include "collector/collector.h"
#include "plain_view.h"
#include "run/log.h"
#include "store/zip/file.h"
#include "store/zip_store.h"
#include "sys/fake/fake_files.h"

// Every C++ allocation counted, so the peak of what is in use during the collection is
// seen too, not only what it keeps: a folder's listing and expanded paths live only while
// that folder is taken.
namespace {
namespace counted {
std::atomic<std::size_t> now{0}, peak{0};
void* take(std::size_t n, std::size_t align) {
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n ? n : 1) : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    const std::size_t in = now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    for (std::size_t seen = peak.load(); in > seen && !peak.compare_exchange_weak(seen, in);) {
    }
    return p;
}
void give(void* p) {
    if (p == nullptr) return;
    now.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
}  // namespace counted

}  // namespace

void* operator new(std::size_t n) { return counted::take(n, 0); }
void* operator new[](std::size_t n) { return counted::take(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted::take(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted::take(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted::take(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { counted::give(p); }
void operator delete[](void* p) noexcept { counted::give(p); }
void operator delete(void* p, std::size_t) noexcept { counted::give(p); }
void operator delete[](void* p, std::size_t) noexcept { counted::give(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted::give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted::give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted::give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted::give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted::give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted::give(p); }

namespace {

std::size_t heap_in_use() { return mallinfo2().uordblks + mallinfo2().hblkhd; }

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

double mib(double b) { return b / 1048576.0; }

// Notes what is in use when the first file of the collection is taken: by then the
// pattern is expanded, so the peak so far is the expansion's, with nothing kept yet.
class FirstCopy final : public qn::logging::Writer {
public:
    qn::Status write_log(std::string_view line) override {
        if (!seen && line.find("Collect FILE") != std::string_view::npos) {
            seen = true;
            peak = counted::peak.load();
        }
        return qn::ok();
    }
    bool seen = false;
    std::size_t peak = 0;
};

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
    bool expand_only = false;  // for a heap profiler: the first folder's expansion, then out
    bool checked = false;
    long per_folder = 50000;
    std::string ext = "pf";
    std::string out = "/tmp/qn-heap-bench.zip";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--files" && i + 1 < argc) files_n = std::atol(argv[++i]);
        else if (a == "--bytes" && i + 1 < argc) bytes = std::atol(argv[++i]);
        else if (a == "--no-log") with_log = false;
        else if (a == "--expand-only") expand_only = true;
        else if (a == "--checked") checked = true;
        else if (a == "--per-folder" && i + 1 < argc) per_folder = std::atol(argv[++i]);
        else if (a == "--ext" && i + 1 < argc) ext = argv[++i];
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--files N] [--bytes B] [--per-folder F] [--ext E] [--no-log] [--expand-only] [--checked] "
                         "[--out path.zip]\n", argv[0]);
            return 2;
        }
    }

    logging::reset_logging();
    logging::set_streams({[](std::string_view) {}, [](std::string_view) {}});
    sys::fake::FakeFiles files;
    files.keep_opened(false);
    if (per_folder < 1 || per_folder > 99999 || ext.empty() || ext.size() > 8 ||
        ext.find_first_of("*?[]{}\\/") != std::string::npos) {
        std::fprintf(stderr, "--per-folder: 1 to 99999; --ext: 1 to 8 plain characters\n");
        return 2;
    }
    const long kPerFolder = per_folder;
    const long folders = (files_n + kPerFolder - 1) / kPerFolder;
    fs::testing::FakeMachine machine;
    if (!checked) {
        files.add_dir("C:\\Bench");
        for (long d = 0; d < folders; ++d) files.add_dir("C:\\Bench\\d" + std::to_string(d));
    }
    std::string content(static_cast<std::size_t>(bytes), 'x');
    for (long i = 0; i < files_n; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "C:\\Bench\\d%ld\\BENCH-%06ld.%s", i / kPerFolder, i, ext.c_str());
        // Content differs per file (its number) so no two entries are alike.
        std::string c = content;
        std::snprintf(c.data(), c.size(), "%ld", i);
        if (checked) machine.nt.file(fs::testing::FakeMachine::C(name + 3), c);
        else files.add_file(name, std::move(c), Time{1700000000 + i, 0});
    }
    malloc_trim(0);
    const std::size_t before = heap_in_use();
    const std::size_t counted_before = counted::now.load();
    counted::peak.store(counted_before);

    auto file = zip::create_file(out);
    if (!file) {
        std::fprintf(stderr, "cannot create %s: %s\n", out.c_str(), file.error().text().c_str());
        return 1;
    }
    auto store = store::ZipStore::create(**file);
    LogSink sink(*store);
    if (with_log) logging::add_logger(&sink);
    FirstCopy first;
    logging::add_logger(&first);

    collector::Setup setup;
    if (checked) setup.source_fs = machine.view();
    else setup.source_fs = std::make_shared<collector::PlainWindowsView>(files, std::vector<std::string>{"C"});
    setup.prefixes = std::vector<std::string>{"C"};
    setup.host_name = "benchhost";
    auto col = collector::NewCollector(*store, "", {}, setup);
    if (!col) {
        std::fprintf(stderr, "collector: %s\n", col.error().text().c_str());
        return 1;
    }
    if (expand_only) {
        artifacts::Source s;
        s.Parent = "BenchFiles";
        s.Type = "FILE";
        s.Attributes.Paths = {"C:\\Bench\\d0\\*." + ext};
        s.Attributes.Separator = "\\";
        auto expanded = artifacts::ExpandSource(s, **col);
        std::printf("expanded %zu paths, %.1f MiB in use over before (peak %.1f)\n", expanded.Attributes.Paths.size(),
                    mib(static_cast<double>(counted::now.load() - counted_before)),
                    mib(static_cast<double>(counted::peak.load() - counted_before)));
        std::fflush(stdout);
        std::_Exit(0);
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (long d = 0; d < folders; ++d) {
        artifacts::Source s;
        s.Parent = "BenchFiles";
        s.Type = "FILE";
        s.Attributes.Paths = {"C:\\Bench\\d" + std::to_string(d) + "\\*." + ext};
        s.Attributes.Separator = "\\";
        (*col)->Collect("BenchFiles", s);
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    malloc_trim(0);
    const std::size_t after = heap_in_use();
    const int entries = store->entries();

    logging::reset_logger();
    auto closed = store->close();
    const std::size_t counted_peak = counted::peak.load();
    const double per_file = files_n > 0 ? (static_cast<double>(after) - static_cast<double>(before)) / files_n : 0;
    std::printf("files %ld of %ld bytes, log to the archive: %s\n", files_n, bytes, with_log ? "yes" : "no");
    std::printf("entries %d, collect %.2f s, close %s\n", entries, secs, closed ? "ok" : closed.error().text().c_str());
    std::printf("heap in use: before %.1f MiB, after the collection %.1f MiB, kept %.1f MiB = %.0f bytes a file\n",
                mib(static_cast<double>(before)), mib(static_cast<double>(after)),
                mib(static_cast<double>(after) - static_cast<double>(before)), per_file);
    std::printf("C++ allocations in use: peak during the collection %.1f MiB over before (%.0f bytes a file)\n",
                mib(static_cast<double>(counted_peak - counted_before)),
                files_n > 0 ? static_cast<double>(counted_peak - counted_before) / files_n : 0.0);
    std::printf("C++ allocations in use: peak while the first pattern was expanded %.1f MiB over before (%.0f bytes a file "
                "of the first folder)\n",
                mib(static_cast<double>(first.peak - counted_before)),
                static_cast<double>(first.peak - counted_before) / static_cast<double>(std::min(files_n, kPerFolder)));
    std::printf("peak RSS of the process (fake files included): %.1f MiB\n", peak_rss_kib() / 1024.0);
    return closed ? 0 : 1;
}
