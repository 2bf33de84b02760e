/*
 * Replaces the host and the console by objects with public fields: a test fills them in, installs
 * the object, runs the code and then reads what was recorded. The record lists are not cleared
 * between calls, so a fake used for a second run still holds the entries of the first.
 */
#pragma once
// In-memory host and console for tests. Install with ScopedHost / ScopedConsole.
#include <map>
#include <mutex>

#include "sys/console.h"
#include "sys/host.h"

namespace qn::sys::fake {

class FakeHost : public Host {
public:
    std::optional<std::string> hostname = "testhost";  // nothing: the name cannot be read
    std::string exe = "C:\\tools\\quarrion.exe";
    std::optional<std::string> cwd = "C:\\cases";
    // Entries have the form NAME=value. getenv() returns the first whose name matches, so a second
    // USERPROFILE appended by a test has no effect on it.
    std::vector<std::string> env = {"USERPROFILE=C:\\Users\\responder", "SystemDrive=C:",
                                    "SystemRoot=C:\\Windows"};
    std::string tmp = "C:\\Users\\responder\\AppData\\Local\\Temp";
    bool admin = true;
    std::vector<std::string> probed;  // devices asked for
    // Starts at the clock's epoch and moves only when a test sets it.
    std::chrono::system_clock::time_point clock{};

    Result<std::string> host_name() override;
    Result<std::string> executable_path() override { return exe; }
    Result<std::string> working_directory() override;
    std::vector<std::string> environment() override { return env; }
    std::optional<std::string> getenv(std::string_view name) override;
    std::string temp_directory() override { return tmp; }
    Status probe_raw_device(std::string_view device) override;
    std::chrono::system_clock::time_point now() override { return clock; }
    std::optional<MemoryPeak> peak;  // what memory_peak answers
    std::optional<MemoryPeak> memory_peak() override { return peak; }

    // File operations are recorded, not performed.
    std::vector<std::string> made_dirs;
    // Keyed by the path exactly as given, case included. A second write to a path replaces its
    // content, and remove_all() leaves the entry in place.
    std::map<std::string, std::string> files;
    std::vector<std::string> removed;
    bool fail_temp_dir = false;
    bool fail_write = false;
    int temp_counter = 0;

    Status make_dirs(const std::string& path) override;
    Result<std::string> make_temp_dir(const std::string& parent, const std::string& prefix) override;
    Status write_file(const std::string& path, std::string_view content) override;
    Status remove_all(const std::string& path) override;
};

class FakeConsole : public Console {
public:
    bool has_stdin = true;
    bool is_console = true;  // false: the handle is a pipe or file (mode calls fail)
    bool set_fails = false;
    std::uint32_t mode = 0x1F7;  // typical input mode, QuickEdit (0x40) on
    std::vector<std::uint32_t> set_calls;

    std::optional<Handle> stdin_handle() override;
    Result<std::uint32_t> get_mode(Handle h) override;
    Status set_mode(Handle h, std::uint32_t m) override;
    void watch_interrupts(std::function<void()> on_interrupt) override { interrupt = std::move(on_interrupt); }
    // Empty until watch_interrupts() is called, and calling it while empty throws
    // std::bad_function_call; a later watch replaces it.
    std::function<void()> interrupt;  // what Ctrl-C would call
};

// The end of the scope passes null and not the object installed before, so scopes must not be
// nested. Declare the fake first, so that it is destroyed only after this has uninstalled it.
struct ScopedHost {
    explicit ScopedHost(Host* h) { set_host(h); }
    ~ScopedHost() { set_host(nullptr); }
    ScopedHost(const ScopedHost&) = delete;
    ScopedHost& operator=(const ScopedHost&) = delete;
};

struct ScopedConsole {
    explicit ScopedConsole(Console* c) { set_console(c); }
    ~ScopedConsole() { set_console(nullptr); }
    ScopedConsole(const ScopedConsole&) = delete;
    ScopedConsole& operator=(const ScopedConsole&) = delete;
};

}  // namespace qn::sys::fake
