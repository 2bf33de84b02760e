// Drive letters and volumes exist only on Windows: here every question is answered with
// an error, so that portable code run natively takes its failure paths.
#include "sys/volumes.h"

namespace qn::sys {
namespace {

// An error-class NTSTATUS, for the two device directory calls that answer with a bare status
// instead of a Result.
constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;

Error not_here() { return Error("not on this system"); }

class PosixVolumes final : public Volumes {
public:
    Result<DriveStrings> logical_drive_strings(std::uint32_t) override { return fail(not_here()); }
    Result<std::uint32_t> logical_drives() override { return fail(not_here()); }
    Result<std::string> query_dos_device(const std::string&, std::uint32_t) override { return fail(not_here()); }
    // There is no Result here to carry an error, so the answer is 0, which GetDriveTypeW uses for
    // an unknown drive type.
    std::uint32_t drive_type(const std::string&) override { return 0; }
    Result<std::string> volume_name_for_mount_point(const std::string&) override { return fail(not_here()); }
    Result<std::string> volume_path_name(const std::string&) override { return fail(not_here()); }
    Result<VolumeInformation> volume_information(const std::string&) override { return fail(not_here()); }
    Result<std::uint32_t> bus_type(const std::string&) override { return fail(not_here()); }
    Result<RawAnswer> storage_dependency(const std::string&) override { return fail(not_here()); }
    Result<std::vector<std::string>> volume_guid_paths(std::size_t) override { return fail(not_here()); }
    // Also without a way to report failure: a caller sees an empty list, the same as if no driver
    // had been found.
    std::vector<std::string> device_driver_base_names(std::size_t) override { return {}; }
    std::uint32_t open_device_directory() override { return kStatusNotImplemented; }
    // Fails with the same status whether or not the open was tried first, and its page holds no
    // entries.
    ObjectPage query_device_directory(bool) override { return ObjectPage{kStatusNotImplemented, {}}; }
    // Nothing to release, since open_device_directory never succeeds here.
    void close_device_directory() override {}
    void error_popups_off() override {}
    Status open_directory_no_follow(const std::string&) override { return fail(not_here()); }
};

}  // namespace

// One object for the whole process, made on the first call; callers get a reference and must not
// delete it.
Volumes& real_volumes() {
    static PosixVolumes v;
    return v;
}

}  // namespace qn::sys
