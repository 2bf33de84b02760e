#pragma once
// Bounded questions about volumes. Asking Windows about a volume can hang (a volume served
// by a program, a disconnected device, a virtual disk backed on a share), so the questions
// of one volume run in a detached task and every caller waits at most until the ask's
// deadline. A hung task is abandoned, never joined; it keeps its ask (and so its key) busy,
// so later callers get the same not-answered error without a second query.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qn::sys {
class Volumes;
}

namespace qn::drives {

// What is known about one volume (copied into the drive records).
struct VolumeInfo {
    std::string Device;    // the DOS device of the letter (or of the volume GUID)
    std::string ServedBy;  // the device serving it after following subst chains
    std::string FileSystem;
    std::string Label;
    std::string Error;
    bool Asked = false;    // the mount manager was asked
    std::string GUIDPath;  // "\\?\Volume{...}\"
    std::vector<std::string> Drivers;
    std::uint32_t BusType = 0;
    bool BusAsked = false;
    std::uint32_t VirtualDiskFlags = 0;
    std::string VirtualDiskBacking;
    bool VirtualDiskAsked = false;
};

// One GetVolumeInformationW answer.
struct VolumeAnswer {
    std::string file_system;
    std::string label;
    std::string error;
};

struct VirtualDiskAnswer {
    std::uint32_t flags = 0;
    std::string backing;
    bool ok = false;
};

// The three questions of one volume, in the order the task asks them.
struct VolumeQueries {
    std::function<std::optional<std::uint32_t>()> bus_type;
    std::function<VirtualDiskAnswer()> virtual_disk;
    std::function<VolumeAnswer()> volume_information;
};

inline constexpr std::uint32_t kBusFileBackedVirtual = 15;

// The backing of a virtual disk lies on a share: dependency flag 0x8, or a UNC path.
bool backingOnShare(std::uint32_t flags, const std::string& backing);

class volumeAsk {
public:
    using clock = std::chrono::steady_clock;
    volumeAsk(clock::time_point until, std::chrono::nanoseconds deadline);

    // The detached task: asks the queries in order, storing each answer as it comes.
    void run(const VolumeQueries& q);
    // Waits until the task ends or `until` passes, then copies what is known into `info`;
    // a step still open becomes the record's error (and a log line naming `display`).
    void fill(VolumeInfo& info, const std::string& display);

    bool ended() const;
    // Waits at most `limit` for the task to end (tests release hung fakes with it).
    bool wait_ended(std::chrono::nanoseconds limit);
    clock::time_point until() const { return until_; }
    std::string step() const;

private:
    void learn(const std::function<void(VolumeInfo&)>& facts, std::string next);

    const clock::time_point until_;
    const std::chrono::nanoseconds deadline_;
    mutable std::mutex mu_;
    std::condition_variable done_cv_;
    bool done_ = false;
    VolumeInfo got_;
    std::string step_;
};

class volumeAsker {
public:
    explicit volumeAsker(std::chrono::nanoseconds deadline);

    // Drops every ask whose task has ended, so that it is asked again; running asks stay.
    void newRound();
    // The ask under `key`: the existing one unchanged, else a new one whose task starts now.
    std::shared_ptr<volumeAsk> start(const std::string& key, VolumeQueries queries);
    // start, then fill.
    void ask(VolumeInfo& info, const std::string& key, const std::string& display, VolumeQueries queries);

    std::chrono::nanoseconds deadline() const;
    void set_deadline(std::chrono::nanoseconds d);
    // Every ask currently held (tests wait for released tasks through these).
    std::vector<std::shared_ptr<volumeAsk>> asks() const;

private:
    mutable std::mutex mu_;
    std::chrono::nanoseconds deadline_;
    std::map<std::string, std::shared_ptr<volumeAsk>> asks_;
};

std::shared_ptr<volumeAsker> newVolumeAsker(std::chrono::nanoseconds deadline);

// The process-wide asker (deadline 5 s; tests shorten it with set_deadline).
volumeAsker& startupVolumes();
inline constexpr std::chrono::seconds kVolumeDeadline{5};

// The key of a volume: its lower-case GUID name ("volume{...}") when `path` names one,
// else `fallback`.
std::string volumeKey(const std::string& path, const std::string& fallback);
// "volume{...}" in lower case when `path` ("\\?\", "\??\" or no prefix) names a volume
// GUID, else empty.
std::string volumeGUIDName(const std::string& path);

// ---- the queries, through the volume layer -------------------------------------------------

// The storage-dependency answer: flags and backing path of the first entry. `pointer_size`
// picks the entry layout (4: the 32-bit one, 8: the 64-bit one); pointers are addresses
// and are followed only inside the buffer (`base` is its address) at an even offset.
struct StorageDependency {
    std::uint32_t flags = 0;
    std::string backing;
    bool ok = false;
};
StorageDependency parseStorageDependency(std::span<const std::uint8_t> bytes, std::uint64_t base,
                                         std::size_t pointer_size = sizeof(void*));
// The UTF-16 text at address `ptr` inside the buffer, up to its NUL; empty when the
// pointer is outside the buffer or odd.
std::string wstringIn(std::span<const std::uint8_t> bytes, std::uint64_t base, std::uint64_t ptr);

std::optional<std::uint32_t> volumeBusType(sys::Volumes& v, const std::string& device);
VirtualDiskAnswer volumeVirtualDisk(sys::Volumes& v, const std::string& device);
VolumeAnswer volumeInformation(sys::Volumes& v, const std::string& root);
// The three queries of a device ("\\.\C:" or a GUID path without its "\") and a root.
VolumeQueries volumeQueries(sys::Volumes& v, const std::string& device, const std::string& root);

// Kernel drivers whose base names begin with winfsp, dokan or googledrivefs; asked once
// per process.
std::vector<std::string> loadedFSDrivers(sys::Volumes& v);
void resetLoadedFSDrivers();

// SetErrorMode once per process.
void errorPopupsOff(sys::Volumes& v);
void resetErrorPopups();

// The QueryDosDeviceW answer of `name` ("C:", "Volume{...}"), growing the buffer while
// it is too small; empty on any failure.
std::string dosDevice(sys::Volumes& v, const std::string& name);

// ---- user-mode volumes (the object directory \Device) ---------------------------------------

struct DeviceListing {
    std::vector<std::string> devices;  // "\Device\Volume{...}"
    std::string error;
};
// The object names of one NtQueryDirectoryObject page; the layout of UNICODE_STRING is
// chosen by `pointer_size`.
std::vector<std::string> objectNames(std::span<const std::uint8_t> page, std::uint64_t base,
                                     std::size_t pointer_size = sizeof(void*));
inline constexpr int kMaxObjectPages = 64;
// All object names of "\Device", page by page, and the listing error.
struct ObjectListing {
    std::vector<std::string> names;
    std::string error;
};
ObjectListing listDeviceObjects(sys::Volumes& v);
// The names beginning with "volume{", as "\Device\" + name.
DeviceListing deviceObjects(sys::Volumes& v);

// ---- mount-manager volumes -------------------------------------------------------------------

inline constexpr std::size_t kMaxVolumeNames = 256;
// Starts an ask for every mount-manager volume (new round of startupVolumes first) and
// returns the function that waits for their facts.
std::function<std::vector<VolumeInfo>()> startMountManagerVolumes(sys::Volumes& v);

// ---- switched-off source types -----------------------------------------------------------------

// The log line of a VSS_FILE source; nothing is collected.
void collectVSSFile(const std::string& definition);
// PROCESS_MEMSCAN: without a scanner (always in this edition) a log line and nothing
// collected; with one, the scanner's result (the caller binds the collector's store).
Status collectMemScan(const std::string& definition, const std::function<Status()>& scanner = {});

}  // namespace qn::drives
