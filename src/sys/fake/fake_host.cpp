/*
 * Answers the host and console calls from plain fields that a test sets beforehand, and notes the
 * calls that would probe or change the system so the test can check them afterwards. Failures come
 * from flags or emptied optionals and carry error texts like those of Windows.
 */
#include "sys/fake/fake_host.h"

#include <algorithm>

namespace qn::sys::fake {

Result<std::string> FakeHost::host_name() {
    if (!hostname) return fail("host name not available");
    return *hostname;
}

Result<std::string> FakeHost::working_directory() {
    if (!cwd) return fail("working directory not available");
    return *cwd;
}

std::optional<std::string> FakeHost::getenv(std::string_view name) {
    // Windows compares environment names ignoring case.
    auto lower = [](std::string_view s) {
        std::string r(s);
        std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
        return r;
    };
    for (const auto& kv : env) {
        // The search starts at 1 because Windows has entries whose name itself begins with '=':
        // "=C:=C:\cases" splits into "=C:" and "C:\cases".
        auto eq = kv.find('=', 1);
        if (eq == std::string::npos) continue;
        if (lower(std::string_view(kv).substr(0, eq)) == lower(name)) return kv.substr(eq + 1);
    }
    return std::nullopt;
}

Status FakeHost::probe_raw_device(std::string_view device) {
    // Noted before the rights check, so a refused probe is listed too.
    probed.emplace_back(device);
    if (!admin) return fail(Error("open " + std::string(device) + ": Access is denied.").with_win32(5));
    return ok();
}

Status FakeHost::make_dirs(const std::string& path) {
    made_dirs.push_back(path);
    return ok();
}

Result<std::string> FakeHost::make_temp_dir(const std::string& parent, const std::string& prefix) {
    if (fail_temp_dir) return fail("mkdir " + parent + "\\" + prefix + ": Access is denied.");
    // The counter makes each name new: prefix "q-" gives "q-1", then "q-2". A call that fails
    // above does not use up a number.
    std::string dir = parent + "\\" + prefix + std::to_string(++temp_counter);
    made_dirs.push_back(dir);
    return dir;
}

Status FakeHost::write_file(const std::string& path, std::string_view content) {
    if (fail_write) return fail("open " + path + ": Access is denied.");
    files[path] = std::string(content);
    return ok();
}

Status FakeHost::remove_all(const std::string& path) {
    removed.push_back(path);
    return ok();
}

std::optional<Console::Handle> FakeConsole::stdin_handle() {
    if (!has_stdin) return std::nullopt;
    return Handle{3};
}

Result<std::uint32_t> FakeConsole::get_mode(Handle) {
    if (!is_console) return fail(Error("GetConsoleMode: The handle is invalid.").with_win32(6));
    return mode;
}

Status FakeConsole::set_mode(Handle, std::uint32_t m) {
    // Records attempts, failed ones included, whereas mode changes only when the call succeeds.
    set_calls.push_back(m);
    if (!is_console || set_fails) return fail(Error("SetConsoleMode: The handle is invalid.").with_win32(6));
    mode = m;
    return ok();
}

}  // namespace qn::sys::fake
