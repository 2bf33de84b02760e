/*
 * Hands out the process-wide system interfaces and implements the portable file operations of
 * Host. Each accessor returns the object installed through its setter, or the platform's real one
 * while the pointer is null, so a replacement takes effect at the next accessor call and not for
 * references already held. The file operations go through std::filesystem and streams, take UTF-8
 * paths, and turn failures into errors naming the operation and the path.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/crypto.h"

#include "sys/console.h"
#include "sys/host.h"
#include "sys/nt.h"
#include "sys/processes.h"
#include "sys/registry.h"
#include "sys/services.h"
#include "sys/wmi.h"
#include "sys/volumes.h"

namespace qn::sys {

// Each platform supplies the real implementations.
Host& real_host();
Console& real_console();
Volumes& real_volumes();
Nt& real_nt();
Processes& real_processes();
Registry& real_registry();
Services& real_services();
Wmi& real_wmi();

namespace {
// The pointers are borrowed: whoever installs an object keeps it alive until it has been replaced
// and no caller still uses it. Atomics make the swap itself free of data races, not the use of the
// object behind it.
std::atomic<Host*> g_host{nullptr};
std::atomic<Console*> g_console{nullptr};
std::atomic<Volumes*> g_volumes{nullptr};
std::atomic<Nt*> g_nt{nullptr};
std::atomic<Processes*> g_processes{nullptr};
std::atomic<Registry*> g_registry{nullptr};
std::atomic<Services*> g_services{nullptr};
std::atomic<Wmi*> g_wmi{nullptr};
}  // namespace

Host& host() {
    // Loaded once into a local, so that the test and the dereference see the same pointer even if
    // set_host() runs in between. The other accessors do the same.
    Host* h = g_host.load();
    return h ? *h : real_host();
}
void set_host(Host* h) { g_host.store(h); }

Console& console() {
    Console* c = g_console.load();
    return c ? *c : real_console();
}
void set_console(Console* c) { g_console.store(c); }

Volumes& volumes() {
    Volumes* v = g_volumes.load();
    return v ? *v : real_volumes();
}
void set_volumes(Volumes* v) { g_volumes.store(v); }

Nt& nt() {
    Nt* n = g_nt.load();
    return n ? *n : real_nt();
}
void set_nt(Nt* n) { g_nt.store(n); }

Processes& processes() {
    Processes* p = g_processes.load();
    return p ? *p : real_processes();
}
void set_processes(Processes* p) { g_processes.store(p); }

Registry& registry() {
    Registry* r = g_registry.load();
    return r ? *r : real_registry();
}
void set_registry(Registry* r) { g_registry.store(r); }

Services& services() {
    Services* s = g_services.load();
    return s ? *s : real_services();
}
void set_services(Services* s) { g_services.store(s); }

Wmi& wmi() {
    Wmi* w = g_wmi.load();
    return w ? *w : real_wmi();
}
void set_wmi(Wmi* w) { g_wmi.store(w); }

// One shared object built on first use; the reference stays valid until the program exits.
const Error& ErrNoStdinPipe() {
    static const Error e = Error::named("no pipe for its standard input");
    return e;
}

namespace {

// Going through u8string makes the path read the bytes as UTF-8; a plain std::string would be read
// in the platform's narrow encoding, which on Windows is usually not UTF-8.
std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

Error fs_error(const std::string& op, const std::string& path, const std::error_code& ec) {
    Error e(op + " " + path + ": " + ec.message());
    // Compared with the portable condition, so that POSIX and Win32 codes for a missing path both
    // match and callers can test for it without reading the text.
    if (ec == std::errc::no_such_file_or_directory) return std::move(e).with_not_exist();
    return e;
}

}  // namespace

Status Host::make_dirs(const std::string& path) {
    std::error_code ec;
    auto p = fs_path(path);
    // A directory that already exists is not an error here. Only the last directory of the path
    // then gets owner-only permissions, and the outcome of that step is not reported.
    std::filesystem::create_directories(p, ec);
    if (ec) return fail(fs_error("mkdir", path, ec));
    std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
    return ok();
}

Result<std::string> Host::make_temp_dir(const std::string& parent, const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t r[4];
        crypto::random_bytes(r);
        // Four random bytes as one big-endian number, cut to at most nine digits: FF FF FF FF is
        // 4294967295 and leaves 294967295.
        std::uint32_t n = (std::uint32_t(r[0]) << 24 | std::uint32_t(r[1]) << 16 | std::uint32_t(r[2]) << 8 | r[3]) %
                          1000000000u;
        auto p = fs_path(parent) / fs_path(prefix + std::to_string(n));
        std::error_code ec;
        // Creating the directory is itself the test that the name is free, so two processes cannot
        // both get it. False with no error means that the directory exists already, and the loop
        // draws another number.
        if (std::filesystem::create_directory(p, ec)) {
            std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
            auto u8 = p.u8string();
            return std::string(u8.begin(), u8.end());
        }
        if (ec) return fail(fs_error("mkdir", p.string(), ec));
    }
    return fail("mkdir " + parent + ": no unused name for a temporary directory");
}

Status Host::write_file(const std::string& path, std::string_view content) {
    std::ofstream f(fs_path(path), std::ios::binary | std::ios::trunc);
    if (!f) return fail("open " + path + ": cannot create file");
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check, because buffered bytes may reach the disk only now and a full disk
    // would show up here.
    f.close();
    if (!f) return fail("write " + path + ": write failed");
    return ok();
}

Status Host::remove_all(const std::string& path) {
    std::error_code ec;
    // A path that does not exist counts as removed: the call reports no error for it.
    std::filesystem::remove_all(fs_path(path), ec);
    if (ec) return fail(fs_error("remove", path, ec));
    return ok();
}

Result<std::int64_t> Host::free_bytes(const std::string& path) {
    std::error_code ec;
    auto sp = std::filesystem::space(fs_path(path), ec);
    if (ec) return fail(fs_error("free space of", path, ec));
    // `available` is what an unprivileged process may use, which can be less than the free space
    // of the volume.
    return static_cast<std::int64_t>(sp.available);
}

}  // namespace qn::sys
