// Native (Linux) stand-ins for the host: the portable code and its tests run here, the
// product does not.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "sys/console.h"
#include "sys/host.h"

extern char** environ;

namespace qn::sys {
namespace {

// Copies errno before the string work, which may change it. Only ENOENT marks the error as
// not-exist, so callers can tell a missing item from other failures.
Error errno_error(const std::string& what) {
    int e = errno;
    Error err(what + ": " + std::strerror(e));
    if (e == ENOENT) return std::move(err).with_not_exist();
    return err;
}

class PosixHost final : public Host {
public:
    Result<std::string> host_name() override {
        // Zeroed and asked for one byte less than its size, so the name ends in a null even when
        // gethostname cuts it short.
        char buf[256] = {};
        if (gethostname(buf, sizeof buf - 1) != 0) return fail(errno_error("gethostname"));
        return std::string(buf);
    }
    Result<std::string> executable_path() override {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
        if (n < 0) return fail(errno_error("readlink"));
        // readlink writes no terminating null, so the length has to come from its return value.
        return std::string(buf, static_cast<std::size_t>(n));
    }
    Result<std::string> working_directory() override {
        char buf[4096];
        if (!getcwd(buf, sizeof buf)) return fail(errno_error("getwd"));
        return std::string(buf);
    }
    std::vector<std::string> environment() override {
        std::vector<std::string> out;
        // The list ends at a null entry; the test of e itself covers an environ that is null as a
        // whole.
        for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
        return out;
    }
    std::optional<std::string> getenv(std::string_view name) override {
        // A string_view need not end in a null, hence the copy. A variable that is set but empty
        // comes back as an empty string, not as nullopt.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }
    std::string temp_directory() override {
        const char* t = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; passing it on would give an empty directory name.
        return t && *t ? t : "/tmp";
    }
    Status probe_raw_device(std::string_view device) override {
        int fd = ::open(std::string(device).c_str(), O_RDONLY);
        if (fd < 0) return fail(errno_error("open " + std::string(device)));
        ::close(fd);
        return ok();
    }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

    std::optional<MemoryPeak> memory_peak() override {
        rusage u{};
        if (getrusage(RUSAGE_SELF, &u) != 0) return std::nullopt;
        // A ru_maxrss of 2048 becomes 2097152 bytes. The committed peak stays empty because
        // getrusage does not report one.
        return MemoryPeak{static_cast<std::int64_t>(u.ru_maxrss) * 1024, std::nullopt};  // kilobytes on Linux
    }
};

class PosixConsole final : public Console {
public:
    std::optional<Handle> stdin_handle() override { return std::nullopt; }
    Result<std::uint32_t> get_mode(Handle) override { return fail("no console"); }
    Status set_mode(Handle, std::uint32_t) override { return fail("no console"); }
    void watch_interrupts(std::function<void()>) override {}
};

}  // namespace

// Built on the first call and the same object from then on; the language makes that first
// construction safe between threads.
Host& real_host() {
    static PosixHost h;
    return h;
}
Console& real_console() {
    static PosixConsole c;
    return c;
}

}  // namespace qn::sys
