/*
 * Records which program made the archive and in what surroundings, and keeps the console from
 * pausing it. The build constants feed commitInfo and versionString, which supply both the log
 * line and the stored version record. versionRecord also hashes the running executable, and
 * writeVersion and writeEnvironment store their texts and log a failure instead of returning it.
 * quietConsole stands apart: it changes the console mode and hands back the function that restores
 * it.
 */
#include "run/version.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/crypto.h"
#include "run/driver.h"
#include "run/log.h"
#include "run/panics.h"
#include "qn/build_info.h"
#include "sys/console.h"
#include "sys/host.h"

namespace qn::run {
namespace {

// Replaces line breaks with visible escapes, so a path or error text containing one cannot start a
// line of its own in the version record.
std::string single_line(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}


}  // namespace

std::pair<std::string, std::string> commitInfo() {
    std::string commit = build::kCommit;
    // A missing commit is reported as "unknown" in both cases; versionString tests for that word.
    if (commit.empty() || commit == "unknown") return {"unknown", "none"};
    return {commit, "ldflags"};
}

std::string versionString() {
    std::string v = build::kVersion;
    if (!v.empty()) return v;
    auto [commit, source] = commitInfo();
    if (commit == "unknown") return "dev";
    // A 40-character commit gives "dev-" and its first 12 characters; a shorter one is used whole.
    return "dev-" + commit.substr(0, 12);
}

std::string toolchainVersion() { return std::string("gcc ") + __VERSION__; }

static std::string edition() {
    std::string e = build::kEdition;
    return e.empty() ? "standard" : e;
}

std::string versionLogLine() {
    return format("quarrion %s (commit %s, edition %s, %s/%s, %s)", versionString(), commitInfo().first, edition(),
                  build::kOs, build::kArch, toolchainVersion());
}

// Failures to find, open or read the executable become the text of the affected fields, so the
// record has the same keys in the same order whatever happens.
std::string versionRecord(Time started) {
    auto [commit, source] = commitInfo();
    std::string exe_text, sha, size;
    auto exe = sys::host().executable_path();
    if (!exe) {
        exe_text = "unknown (error: " + exe.error().text() + ")";
        sha = size = "error: " + exe.error().text();
    } else {
        exe_text = *exe;
        // The u8string makes std::filesystem decode the path as UTF-8; a plain string would be
        // read in the system's code page on Windows and could break non-ASCII paths.
        std::ifstream f(std::filesystem::path(std::u8string(exe->begin(), exe->end())), std::ios::binary);
        if (!f) {
            sha = size = "error: open " + *exe + ": cannot open the program file";
        } else {
            crypto::Sha256 h;
            // Reads in blocks of 1 MiB, so the program is not held in memory whole.
            std::vector<char> buf(1 << 20);
            std::uint64_t n = 0;
            while (f) {
                f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
                // The last, short read sets the stream's fail state but still delivers bytes. They
                // are hashed here before the loop tests the stream: 2.5 MiB takes three reads, the
                // last of 0.5 MiB.
                auto got = f.gcount();
                if (got <= 0) break;
                h.update({reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(got)});
                n += static_cast<std::uint64_t>(got);
            }
            // bad() reports a real read error and not the normal end of file, so the hash of a
            // partly read file is not given out.
            if (f.bad()) {
                sha = size = "error: read " + *exe + ": read failed";
            } else {
                auto d = h.finish();
                sha = crypto::hex(d);
                size = std::to_string(n);
            }
        }
    }
    std::pair<const char*, std::string> lines[] = {
        {"product", "quarrion"},
        {"version", versionString()},
        {"commit", commit},
        {"commit_source", source},
        {"edition", edition()},
        {"os/arch", std::string(build::kOs) + "/" + build::kArch},
        {"toolchain", toolchainVersion()},
        {"executable", exe_text},
        {"executable_sha256", sha},
        {"executable_size", size},
        {"started_utc", rfc3339_utc(started)},
    };
    std::string out;
    for (const auto& [k, v] : lines) out += std::string(k) + ": " + single_line(v) + "\n";
    return out;
}

void writeVersion(RunStore& store, Time started) {
    if (auto s = store.StoreText("summary/collector_version.txt", versionRecord(started)); !s) {
        logging::log_print("collector version: " + s.error().text());
    }
}

void writeEnvironment(RunStore& store, const std::vector<std::string>& environment) {
    std::string text =
        "# The environment the quarrion process inherited when it started (one NAME=value per line).\n"
        "# COMMAND sources do NOT run with it: each gets HOME and PWD set to its own empty work directory,\n"
        "# GOTOOLCHAIN=local, interpreter hook variables removed and, as root on unix, a fixed trusted PATH\n"
        "# (README, output section). Their output reflects that hardened environment.\n";
    for (std::size_t i = 0; i < environment.size(); ++i) {
        // Line breaks go between the entries, and the one after the loop ends the last line.
        if (i) text += '\n';
        text += environment[i];
    }
    text += '\n';
    if (auto s = store.StoreText("summary/collector_environment.txt", text); !s) {
        logging::log_print("collector environment: " + s.error().text());
    }
}

std::string buildNoScannerReason() {
    return "built without the YARA engine (" + toolchainVersion() +
           "; the engine needs native C library support that this build does not link)";
}

// A click in a QuickEdit window starts a selection, which blocks the program's output. If there is
// no console input, or QuickEdit is off, this returns a function that does nothing and an empty
// note.
std::pair<std::function<void()>, std::string> quietConsole() {
    constexpr std::uint32_t kExtendedFlags = 0x80, kQuickEdit = 0x40, kMouseInput = 0x10;
    auto& con = sys::console();
    auto nothing = [] {};
    auto h = con.stdin_handle();
    if (!h) return {nothing, ""};
    auto mode = con.get_mode(*h);
    if (!mode) return {nothing, ""};
    // The QuickEdit bit counts only when the extended flag is set as well.
    if ((*mode & kExtendedFlags) == 0 || (*mode & kQuickEdit) == 0) return {nothing, ""};
    std::uint32_t old = *mode;
    // The extended flag stays set, as Windows needs it to apply the QuickEdit change. For example,
    // 0x1F7 becomes 0x1A7.
    if (auto s = con.set_mode(*h, old & ~(kQuickEdit | kMouseInput)); !s) {
        return {nothing, "console: could not turn QuickEdit mode off (" + s.error().text() +
                             "); a click in this window pauses the collection until Enter or Esc"};
    }
    // A once_flag cannot be copied but a std::function must be, so the copies share one flag and
    // restore the mode once between them.
    auto once = std::make_shared<std::once_flag>();
    auto handle = *h;
    return {[once, handle, old] { std::call_once(*once, [&] { (void)sys::console().set_mode(handle, old); }); },
            "console: QuickEdit mode is off while the collection runs (a click in this window does not pause it); "
            "the mode is restored at the end"};
}

}  // namespace qn::run
