// The native calls exist only on Windows: here nothing is offered, so portable code run
// natively takes its "not available" paths.
#include "sys/nt.h"

namespace qn::sys {
namespace {

// Negative when read as a signed 32-bit status, so it counts as a failure; create pairs it with
// handle 0, as the interface asks of negative statuses.
constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;

Error not_here() { return Error("not on this system"); }

class PosixNt final : public Nt {
public:
    bool has_create_file() override { return false; }
    bool has_query_directory() override { return false; }
    bool has_final_path() override { return false; }
    // 0 stands for an unknown build. It also makes the inherited dont_reparse_supported() answer
    // false, since 0 is not above 16298.
    std::uint32_t windows_build() override { return 0; }
    bool is_wow64() override { return false; }
    // The interface promises true outside WOW64, and is_wow64 answers false here.
    bool native_thread_ready() override { return true; }
    Opened create(NtHandle, const std::string&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return Opened{0, kStatusNotImplemented};
    }
    std::optional<AttributeTag> attribute_tag(NtHandle) override { return std::nullopt; }
    std::optional<NtFileInfo> file_information(NtHandle) override { return std::nullopt; }
    void close(NtHandle) override {}
    DirPage query_directory(NtHandle, const std::string&, bool, bool, std::size_t) override {
        // Differs from kStatusNoMoreFiles, so a listing reads as failed and not as an empty
        // directory.
        return DirPage{kStatusNotImplemented, {}};
    }
    Result<std::vector<std::uint8_t>> reparse_data(NtHandle) override { return fail(not_here()); }
    Result<std::string> final_path(NtHandle, std::uint32_t) override { return fail(not_here()); }
    Result<std::size_t> read(NtHandle, std::span<std::uint8_t>) override { return fail(not_here()); }
    std::uint32_t status_to_dos_error(std::uint32_t) override { return 0; }
};

}  // namespace

Nt& real_nt() {
    static PosixNt n;
    return n;
}

}  // namespace qn::sys
