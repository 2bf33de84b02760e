/*
 * Routes plain file access through one process-wide pointer. While the pointer is null, files()
 * answers with the built-in implementation.
 */
#include "sys/files.h"

#include <atomic>

namespace qn::sys {

#ifdef _WIN32
Files& real_files();
#else
namespace {
// The product is Windows-only; elsewhere the plain view has nothing to read.
class NoFiles final : public Files {
    static Error unsupported() { return Error("plain Windows file access is not available on this system"); }

public:
    // drive_type is not overridden, so it still answers the base class's 3 (fixed) while these
    // calls fail.
    Result<std::vector<std::string>> drive_strings() override { return fail(unsupported()); }
    Result<std::vector<FileAttr>> list_dir(const std::string&) override { return fail(unsupported()); }
    Result<FileAttr> stat(const std::string&) override { return fail(unsupported()); }
    Result<std::unique_ptr<FileReader>> open_read(const std::string&) override { return fail(unsupported()); }
};
}  // namespace
static Files& real_files() {
    static NoFiles f;
    return f;
}
#endif

namespace {
std::atomic<Files*> g_files{nullptr};
}

Files& files() {
    // Loaded once, so the null test and the dereference see the same pointer even if set_files
    // runs in between.
    Files* f = g_files.load();
    return f ? *f : real_files();
}
void set_files(Files* f) { g_files.store(f); }

}  // namespace qn::sys
