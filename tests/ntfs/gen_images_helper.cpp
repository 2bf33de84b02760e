// Test images from tools/ntfsgen and ntfs-3g's tools as oracles (Linux only).
#if !defined(_WIN32)
#include "ntfs/gen_images.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "base/crypto.h"

namespace qn::ntfs::gen {

namespace fs = std::filesystem;

std::string Expected::fact(const std::string& key) const {
    const auto it = facts.find(key);
    return it == facts.end() ? std::string() : it->second;
}

// Base 0 lets the prefix choose the radix: "10" gives 10, "0x10" gives 16 and "010" is read as
// octal, 8. A value that does not start with a number throws from std::stoull.
std::uint64_t Expected::number(const std::string& key) const {
    const std::string v = fact(key);
    return v.empty() ? 0 : std::stoull(v, nullptr, 0);
}

bool generatorAvailable() {
#ifdef QN_NTFSGEN
    return true;
#else
    return false;
#endif
}

namespace {

// mkntfs lives in /usr/sbin, which an ordinary user's PATH may lack.
std::string findTool(const std::string& name) {
    // A name holding a slash is already a path and skips the search.
    if (name.find('/') != std::string::npos) return name;
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Appended last, so a tool found on the PATH wins over the system directories.
    dirs += ":/usr/sbin:/sbin";
    std::stringstream ss(dirs);
    for (std::string d; std::getline(ss, d, ':');) {
        if (d.empty()) continue;
        const std::string p = d + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    // Nothing matched: execv does no PATH search, so the bare name normally fails there and the
    // child exits with 127.
    return name;
}

// Runs argv with stdout (and stderr when `withStderr`) going to `sink`; the exit status.
int spawn(const std::vector<std::string>& argv, bool withStderr, const std::function<void(const char*, std::size_t)>& sink) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const std::string program = findTool(argv.at(0));
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // The child's output goes into the pipe. Both original descriptors are closed once
        // duplicated, so only 1 (and 2) keep the write end open.
        dup2(fds[1], 1);
        if (withStderr) dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        setenv("LC_ALL", "C.UTF-8", 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(program.c_str(), args.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which exit would run and flush a second time.
        _exit(127);
    }
    // The parent must drop its write end, or read would never report end of file and the loop
    // would hang.
    close(fds[1]);
    std::vector<char> buf(1 << 20);
    // The pipe is drained before waitpid: a child blocked on a full pipe would never exit.
    for (;;) {
        const ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n <= 0) break;
        sink(buf.data(), static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

ToolResult runTool(const std::vector<std::string>& argv, bool withStderr) {
    ToolResult r;
    r.status = spawn(argv, withStderr, [&](const char* p, std::size_t n) { r.out.append(p, n); });
    return r;
}

std::vector<Digest> ntfscatDigests(const std::vector<std::string>& args, const std::vector<Window>& windows) {
    std::vector<std::unique_ptr<crypto::Sha256>> hashes;
    std::vector<Digest> out(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) hashes.push_back(std::make_unique<crypto::Sha256>());
    std::vector<std::string> argv{"ntfscat"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::uint64_t at = 0;
    // stderr stays out of the pipe here, since a warning mixed into the data would change sizes
    // and hashes.
    const int status = spawn(argv, false, [&](const char* p, std::size_t n) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            // Clips the chunk [at, at + n) to the window. With at = 100, n = 50 and a window of
            // offset 120, length 10, from is 120 and to is 130, so 10 bytes starting at p + 20 are
            // hashed. Windows may overlap, as each has its own hash.
            const std::uint64_t from = std::max(at, windows[i].offset);
            std::uint64_t to = at + n;
            if (windows[i].length) to = std::min(to, windows[i].offset + *windows[i].length);
            if (from >= to) continue;
            hashes[i]->update({reinterpret_cast<const std::uint8_t*>(p + (from - at)), to - from});
            out[i].size += to - from;
        }
        at += n;
    });
    // One run serves all windows, so they share its status. A window past the end of the output
    // keeps size 0 and gets the hash of empty input.
    for (std::size_t i = 0; i < windows.size(); ++i) {
        out[i].status = status;
        const auto d = hashes[i]->finish();
        out[i].sha256 = crypto::hex(d);
    }
    return out;
}

std::vector<std::string> ntfscatArgs(const std::string& image, const std::string& path) {
    const auto slash = path.rfind('/');
    // The search starts at the last slash, so a colon in a directory name is not taken for a
    // stream. "/d/f:s" gives -n s image /d/f.
    const auto colon = path.find(':', slash == std::string::npos ? 0 : slash);
    if (colon == std::string::npos) return {image, path};
    return {"-n", path.substr(colon + 1), image, path.substr(0, colon)};
}

Digest ntfscatDigest(const std::string& image, const std::string& path) {
    return ntfscatDigests(ntfscatArgs(image, path), {Window{}}).front();
}

// Each line is a path, then tab-separated key=value fields. One malformed line discards the whole
// result, and `error` is written only then.
std::map<std::string, Expected> parseManifest(const std::string& text, std::string* error) {
    std::map<std::string, Expected> files;
    std::stringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::stringstream fields(line);
        std::string path;
        std::getline(fields, path, '\t');
        Expected e;
        for (std::string f; std::getline(fields, f, '\t');) {
            // Only the first '=' splits the field, so a value may contain more of them.
            const auto eq = f.find('=');
            if (eq == std::string::npos) {
                if (error) *error = "line " + std::to_string(number) + ": no '=' in " + f;
                return {};
            }
            const std::string key = f.substr(0, eq), value = f.substr(eq + 1);
            if (key == "kind") {
                e.kind = value;
            } else if (key == "record") {
                e.record = std::stoull(value);
            } else if (key == "seq") {
                e.sequence = static_cast<std::uint16_t>(std::stoul(value));
            } else if (key == "size") {
                e.size = std::stoull(value);
            } else if (key == "sha256") {
                e.sha256 = value;
            } else {
                e.facts[key] = value;
            }
        }
        if (path.empty() || e.kind.empty()) {
            if (error) *error = "line " + std::to_string(number) + ": no path or kind";
            return {};
        }
        // A path listed twice keeps its last entry.
        files[path] = std::move(e);
    }
    return files;
}

GeneratedImage makeOddImage(const std::string& dir, const std::vector<std::string>& scenarios) {
    GeneratedImage g;
#ifndef QN_NTFSGEN
    (void)dir;
    (void)scenarios;
    g.error = "ntfsgen was not built (libntfs-3g missing)";
    return g;
#else
    std::error_code ec;
    fs::create_directories(dir, ec);
    g.path = (fs::path(dir) / "odd.img").string();
    const std::string manifest = (fs::path(dir) / "odd.manifest").string();
    fs::remove(g.path, ec);
    {
        // The temporary stream creates the empty file and closes it at once; resize_file needs an
        // existing file.
        std::ofstream(g.path, std::ios::binary).flush();
    }
    // This call resets ec, so an earlier failure to create the directory or file shows up here.
    fs::resize_file(g.path, 96ull << 20, ec);
    if (ec) {
        g.error = "cannot make " + g.path + ": " + ec.message();
        return g;
    }
    // -F is needed because the target is a regular file, not a block device; -Q skips zeroing the
    // clusters.
    if (const auto r = runTool({"mkntfs", "-F", "-Q", "-s", "512", "-c", "4096", g.path}); r.status != 0) {
        g.error = "mkntfs failed (" + std::to_string(r.status) + "): " + r.out;
        return g;
    }
    std::vector<std::string> argv{QN_NTFSGEN, "-o", manifest, g.path};
    argv.insert(argv.end(), scenarios.begin(), scenarios.end());
    if (const auto r = runTool(argv); r.status != 0) {
        g.error = "ntfsgen failed (" + std::to_string(r.status) + "): " + r.out;
        return g;
    }
    std::ifstream in(manifest, std::ios::binary);
    g.manifest.assign(std::istreambuf_iterator<char>(in), {});
    // A parse error lands in g.error, which makes ok() false. An unreadable manifest gives empty
    // text and is caught by the next check.
    g.files = parseManifest(g.manifest, &g.error);
    if (g.error.empty() && g.files.empty()) g.error = "the manifest names nothing";
    return g;
#endif
}

}  // namespace qn::ntfs::gen
#endif
