// Walk-rate comparison: the glob matcher over the POSIX view against find(1), on one
// generated tree, in one run.
//
//   qn_glob_bench [--files N] [--runs R] [--dir PATH] [--keep] [--pattern P]
//
// The tree is <dir>/C/tree: 10 directories per level, 4 levels, the files spread evenly
// over the deepest directories, one in three named *.txt. Both walkers find the *.txt
// files below C/tree (the matcher with "C/tree/**10/*.txt", find with -name '*.txt');
// each is run once to warm the caches, then R times, and the median time is reported as
// entries walked per second.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "doublestar/glob.h"
#include "doublestar/listing_cache.h"
#include "doublestar/testing/posix_fs.h"

namespace {

namespace ds = qn::doublestar;
using Clock = std::chrono::steady_clock;

struct Options {
    long files = 200000;
    int runs = 5;
    // Empty means a new temporary directory is made for the run and, unless `keep` is set, removed
    // at the end.
    std::string dir;
    bool keep = false;
    std::string pattern = "C/tree/**10/*.txt";
};

// Counts kept by make_tree as it creates the tree, not taken from a scan of the disk; `dirs`
// includes C/tree itself.
struct Tree {
    long files = 0;
    long dirs = 0;
    long txt = 0;
};

// Reads errno, so it has to be called straight after the failing call, before anything else can
// overwrite it.
void die(const std::string& what) {
    std::fprintf(stderr, "qn_glob_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Builds the directories breadth first: `level` holds the paths of the current depth and is
// replaced by their children, so it ends as the 10,000 deepest ones. `dirs` comes to 1 + 10 + 100
// + 1000 + 10000 = 11111.
Tree make_tree(const std::string& root, long files) {
    constexpr int fanout = 10;
    constexpr int levels = 4;
    Tree t;
    std::vector<std::string> level{root + "/C/tree"};
    std::filesystem::create_directories(level[0]);
    t.dirs = 1;
    for (int l = 0; l < levels; ++l) {
        std::vector<std::string> next;
        for (const auto& d : level) {
            for (int i = 0; i < fanout; ++i) {
                std::string sub = d + "/dir" + std::to_string(i);
                // An existing directory is accepted, so a tree can be built again over an earlier
                // one given with --dir.
                if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) die("mkdir " + sub);
                next.push_back(std::move(sub));
                ++t.dirs;
            }
        }
        level = std::move(next);
    }
    // Rounded up so that no file is left over: 200000 files give 20 per directory, while 25000
    // give 3, and the `made < files` test below then stops partway through the directories,
    // leaving the later ones empty.
    const long per = (files + static_cast<long>(level.size()) - 1) / static_cast<long>(level.size());
    long made = 0;
    for (const auto& d : level) {
        for (long i = 0; i < per && made < files; ++i, ++made) {
            // `made` runs on across directories, so which names get .txt shifts from one to the
            // next: with 20 files each, the first starts with file0.txt, the second (made = 20)
            // with file0.dat.
            const bool txt = made % 3 == 0;
            std::string f = d + "/file" + std::to_string(i) + (txt ? ".txt" : ".dat");
            int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            if (fd < 0) die("create " + f);
            ::close(fd);
            if (txt) ++t.txt;
        }
    }
    t.files = made;
    return t;
}

// Runs find on the tree and counts the lines it prints.
long run_find(const std::string& root) {
    // The parent must close its copy of the write end before reading, or the read loop would never
    // see end of file.
    int fds[2];
    if (::pipe(fds) != 0) die("pipe");
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::string start = root + "/C/tree";
        ::execlp("find", "find", start.c_str(), "-name", "*.txt", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    long lines = 0;
    char buf[65536];
    // The pipe is drained before waitpid: find would block on a full pipe and never exit if the
    // parent waited first.
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines += std::count(buf, buf + n, '\n');
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A failed exec shows up here too, as exit status 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "qn_glob_bench: find failed\n");
        std::exit(1);
    }
    return lines;
}

// Needs `runs` of at least 1, which the option parsing ensures. `fn` must return the same count
// each time; the warm-up's count goes to `result` and each timed run is held to it.
double median_seconds(int runs, const std::function<long()>& fn, long& result) {
    result = fn();  // warm-up
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        long r = fn();
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (r != result) {
            std::fprintf(stderr, "qn_glob_bench: results differ between runs (%ld, %ld)\n", r, result);
            std::exit(1);
        }
    }
    std::sort(times.begin(), times.end());
    // For an even number of runs this is the upper of the two middle times: with 4 runs, the third
    // smallest.
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves `i` onto it, so the loop's own increment then
        // passes to the next option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "qn_glob_bench: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--files") o.files = std::stol(value());
        else if (a == "--runs") o.runs = std::max(1, std::stoi(value()));
        else if (a == "--dir") o.dir = value();
        else if (a == "--keep") o.keep = true;
        else if (a == "--pattern") o.pattern = value();
        else {
            std::fprintf(stderr, "usage: qn_glob_bench [--files N] [--runs R] [--dir PATH] [--keep] [--pattern P]\n");
            return 2;
        }
    }
    // Records that the directory is the program's own; one given with --dir is never deleted.
    bool made_dir = false;
    if (o.dir.empty()) {
        // mkdtemp replaces the X's in place, so the string must be writable and afterwards holds
        // the real name.
        std::string tmpl = (std::filesystem::temp_directory_path() / "qn-glob-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
        o.dir = tmpl;
        made_dir = true;
    }

    auto t0 = Clock::now();
    Tree tree = make_tree(o.dir, o.files);
    const double gen = std::chrono::duration<double>(Clock::now() - t0).count();
    // The same numerator serves all three walkers, whatever the pattern: 211111 entries with the
    // default options.
    const long entries = tree.files + tree.dirs;
    std::printf("tree: %s/C/tree: %ld files, %ld directories (%ld *.txt), made in %.2f s\n", o.dir.c_str(),
                tree.files, tree.dirs, tree.txt, gen);

    // A string_view need not end in a null byte, so its length is passed as the precision. Going
    // to stderr keeps log lines out of the results on stdout.
    ds::SetLogger([](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); });
    ds::testing::PosixFS view(o.dir);

    long glob_matches = 0, cached_matches = 0, find_matches = 0;
    // An error does not stop the benchmark; the last one seen in any run of the plain view is
    // printed beside the pattern.
    std::string glob_error;
    const double glob_s = median_seconds(o.runs, [&] {
        ds::GlobResult r = ds::GlobReport(view, o.pattern);
        if (r.error) glob_error = r.error->text();
        return static_cast<long>(r.matches.size());
    }, glob_matches);
    // Creating the cache is inside the timed function, so its cost counts and no listing carries
    // over from the warm-up.
    const double cached_s = median_seconds(o.runs, [&] {
        auto cache = ds::NewListingCache(view);  // fresh per walk, as per source
        return static_cast<long>(ds::GlobReport(*cache, o.pattern).matches.size());
    }, cached_matches);
    // This time includes starting the find process and reading its output through the pipe.
    const double find_s = median_seconds(o.runs, [&] { return run_find(o.dir); }, find_matches);

    const double glob_rate = entries / glob_s, cached_rate = entries / cached_s, find_rate = entries / find_s;
    std::printf("pattern: %s%s%s\n", o.pattern.c_str(), glob_error.empty() ? "" : "  error: ", glob_error.c_str());
    std::printf("%-28s %9s %10s %16s\n", "walker", "matches", "median s", "entries/s");
    std::printf("%-28s %9ld %10.4f %16.0f\n", "glob (view)", glob_matches, glob_s, glob_rate);
    std::printf("%-28s %9ld %10.4f %16.0f\n", "glob (fresh listing cache)", cached_matches, cached_s, cached_rate);
    std::printf("%-28s %9ld %10.4f %16.0f\n", "find -name '*.txt'", find_matches, find_s, find_rate);
    // With equal entry counts the ratio is find's time over the matcher's: 0.4 s against 0.5 s
    // gives 0.80. The target is only printed and does not affect the exit status.
    std::printf("ratio glob/find: %.2f (view), %.2f (listing cache); target >= 0.50\n", glob_rate / find_rate,
                cached_rate / find_rate);
    // Only a note, since --pattern changes what the matcher looks for while find keeps to *.txt.
    if (glob_matches != find_matches) {
        std::printf("note: the walkers found different numbers of files\n");
    }

    if (made_dir && !o.keep) {
        // With an error_code, a failed removal does not throw; the results are already printed and
        // the exit status stays 0.
        std::error_code ec;
        std::filesystem::remove_all(o.dir, ec);
    } else {
        std::printf("tree kept in %s\n", o.dir.c_str());
    }
    return 0;
}
