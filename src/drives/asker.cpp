#include "drives/asker.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <thread>

#include "base/text.h"
#include "base/utf.h"
#include "drives/names.h"
#include "run/log.h"
#include "sys/volumes.h"
#include "sys/unjoined.h"

namespace qn::drives {

namespace {

// These texts are both state and message: step_ holds the one whose question is open, fill puts it
// into the error, and an empty step means that nothing is open.
constexpr const char* kStepBus = "the bus type of its disk (IOCTL_STORAGE_QUERY_PROPERTY)";
constexpr const char* kStepBacking = "the backing file of its virtual disk (GetStorageDependencyInformation)";
constexpr const char* kStepVolumeInformation = "GetVolumeInformationW";

// Reads little-endian, so the bytes 34 12 with width 2 give 0x1234. There is no bounds check here;
// callers make sure that off + width fits.
std::uint64_t readUint(std::span<const std::uint8_t> b, std::size_t off, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t(b[off + i]) << (8 * i);
    return v;
}

std::string stripVolumePrefix(const std::string& path) {
    if (path.starts_with("\\\\?\\") || path.starts_with("\\??\\")) return path.substr(4);
    return path;
}

}  // namespace

bool backingOnShare(std::uint32_t flags, const std::string& backing) {
    // The flag decides alone, even when the backing path is empty.
    if (flags & 0x8) return true;
    std::string b = backing;
    if (startsWithFold(b, "\\\\?\\unc\\")) b = "\\\\" + b.substr(8);
    else if (b.starts_with("\\\\?\\")) b = b.substr(4);
    return b.starts_with("\\\\") || b.starts_with("//");
}

// ---- one ask --------------------------------------------------------------------------------

volumeAsk::volumeAsk(clock::time_point until, std::chrono::nanoseconds deadline)
    : until_(until), deadline_(deadline), step_(kStepBus) {}

// Facts and step change under one lock, so fill cannot see a new answer paired with the old step.
// The callback runs with mu_ held and must not call a method that locks it.
void volumeAsk::learn(const std::function<void(VolumeInfo&)>& facts, std::string next) {
    std::lock_guard lk(mu_);
    facts(got_);
    step_ = std::move(next);
}

// The queries run without mu_ held; a hung one would otherwise block fill beyond its deadline.
// Each answer is stored before the next question, so a later hang loses nothing already learnt.
void volumeAsk::run(const VolumeQueries& q) {
    try {
        std::optional<std::uint32_t> bus;
        if (q.bus_type) bus = q.bus_type();
        // A missing bus answer counts as not file-backed, and the task goes straight on to
        // GetVolumeInformationW.
        const bool file_backed = bus && *bus == kBusFileBackedVirtual;
        learn(
            [&](VolumeInfo& g) {
                g.BusType = bus.value_or(0);
                // Tells a bus type of 0 that was really answered from one that is unknown.
                g.BusAsked = bus.has_value();
            },
            file_backed ? kStepBacking : kStepVolumeInformation);
        bool ask_volume = true;
        if (file_backed) {
            VirtualDiskAnswer vd;
            if (q.virtual_disk) vd = q.virtual_disk();
            const bool on_share = vd.ok && backingOnShare(vd.flags, vd.backing);
            learn(
                [&](VolumeInfo& g) {
                    g.VirtualDiskFlags = vd.flags;
                    g.VirtualDiskBacking = vd.backing;
                    g.VirtualDiskAsked = vd.ok;
                    if (on_share) {
                        g.Error = "GetVolumeInformationW not asked: a virtual disk whose backing file is on a share (" +
                                  vd.backing + "), asking it reads the share (issue #205)";
                    }
                },
                on_share ? "" : kStepVolumeInformation);
            // On a share the step is already empty, so fill keeps the error set above instead of
            // reporting a timeout.
            ask_volume = !on_share;
        }
        if (ask_volume) {
            VolumeAnswer a;
            if (q.volume_information) a = q.volume_information();
            learn(
                [&](VolumeInfo& g) {
                    g.FileSystem = a.file_system;
                    g.Label = a.label;
                    g.Error = a.error;
                },
                "");
        }
    } catch (const std::exception& e) {
        // A fault in a detached task must not end the process; the volume keeps its error.
        learn([&](VolumeInfo& g) { g.Error = std::string("a volume query failed: ") + e.what(); }, "");
    } catch (...) {
        learn([&](VolumeInfo& g) { g.Error = "a volume query failed"; }, "");
    }
    {
        // Set under the lock so that a waiter between its check and its sleep cannot miss the
        // wake-up.
        std::lock_guard lk(mu_);
        done_ = true;
    }
    done_cv_.notify_all();
}

// Copies only the fields the queries produce, so Device, GUIDPath and Drivers set by the caller
// survive. Nothing is consumed: several callers can fill from the same ask.
void volumeAsk::fill(VolumeInfo& info, const std::string& display) {
    std::string step;
    {
        std::unique_lock lk(mu_);
        // until_ is a fixed point in time, not a span per call. Ten hung volumes started together
        // with a 5 s deadline cost about 5 s when filled in turn, not 50, and a later caller of an
        // expired ask does not wait.
        done_cv_.wait_until(lk, until_, [&] { return done_; });
        info.BusType = got_.BusType;
        info.BusAsked = got_.BusAsked;
        info.VirtualDiskFlags = got_.VirtualDiskFlags;
        info.VirtualDiskBacking = got_.VirtualDiskBacking;
        info.VirtualDiskAsked = got_.VirtualDiskAsked;
        info.FileSystem = got_.FileSystem;
        info.Label = got_.Label;
        info.Error = got_.Error;
        step = step_;
    }
    // The step decides, not done_: all answers may be stored a moment before the task marks itself
    // ended.
    if (step.empty()) return;
    if (step == kStepVolumeInformation) {
        info.Error = format("GetVolumeInformationW did not answer within %v: not waited for (issue #205)", deadline_);
    } else {
        info.Error = format("%s did not answer within %v: not waited for, GetVolumeInformationW not asked (issue #205)",
                            step, deadline_);
    }
    QN_LOG("%s: %s", display, info.Error);
}

bool volumeAsk::ended() const {
    std::lock_guard lk(mu_);
    return done_;
}

// Returns false when the task is still running at the limit.
bool volumeAsk::wait_ended(std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu_);
    return done_cv_.wait_for(lk, limit, [&] { return done_; });
}

std::string volumeAsk::step() const {
    std::lock_guard lk(mu_);
    return step_;
}

// ---- the asker --------------------------------------------------------------------------------

volumeAsker::volumeAsker(std::chrono::nanoseconds deadline) : deadline_(deadline) {}

// Keeping the running asks means a hung volume does not gain another thread each round. The
// asker's lock is taken before the ask's here; an ask knows nothing of its asker, so the order is
// not reversed.
void volumeAsker::newRound() {
    std::lock_guard lk(mu_);
    std::erase_if(asks_, [](const auto& kv) { return kv.second->ended(); });
}

std::shared_ptr<volumeAsk> volumeAsker::start(const std::string& key, VolumeQueries queries) {
    std::lock_guard lk(mu_);
    if (auto it = asks_.find(key); it != asks_.end()) return it->second;
    auto a = std::make_shared<volumeAsk>(volumeAsk::clock::now() + deadline_, deadline_);
    asks_[key] = a;
    // A query that never returns keeps its thread, never the caller.
    sys::runUnjoined([a, q = std::move(queries)] { a->run(q); });
    return a;
}

void volumeAsker::ask(VolumeInfo& info, const std::string& key, const std::string& display, VolumeQueries queries) {
    start(key, std::move(queries))->fill(info, display);
}

std::chrono::nanoseconds volumeAsker::deadline() const {
    std::lock_guard lk(mu_);
    return deadline_;
}

void volumeAsker::set_deadline(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    deadline_ = d;
}

// Returns a copy, so the caller can wait on the asks without holding the asker's lock.
std::vector<std::shared_ptr<volumeAsk>> volumeAsker::asks() const {
    std::lock_guard lk(mu_);
    std::vector<std::shared_ptr<volumeAsk>> out;
    for (const auto& kv : asks_) out.push_back(kv.second);
    return out;
}

std::shared_ptr<volumeAsker> newVolumeAsker(std::chrono::nanoseconds deadline) {
    return std::make_shared<volumeAsker>(deadline);
}

volumeAsker& startupVolumes() {
    // Never destroyed: abandoned tasks may outlive every other object of the process.
    static volumeAsker* asker = new volumeAsker(kVolumeDeadline);
    return *asker;
}

std::string volumeGUIDName(const std::string& path) {
    std::string rest = stripVolumePrefix(path);
    if (!startsWithFold(rest, "volume{")) return "";
    auto close = rest.find('}');
    if (close == std::string::npos) return "";
    return lower(rest.substr(0, close + 1));
}

std::string volumeKey(const std::string& path, const std::string& fallback) {
    std::string name = volumeGUIDName(path);
    return name.empty() ? fallback : name;
}

// ---- queries ------------------------------------------------------------------------------------

std::string wstringIn(std::span<const std::uint8_t> bytes, std::uint64_t base, std::uint64_t ptr) {
    // Checked before the subtraction, which would wrap around for an address below the buffer.
    if (ptr < base) return "";
    std::uint64_t off = ptr - base;
    if (off >= bytes.size() || off % 2 != 0) return "";
    std::u16string text;
    // Text without a NUL ends with the buffer, and a lone last byte is not read.
    for (std::size_t i = static_cast<std::size_t>(off); i + 1 < bytes.size(); i += 2) {
        char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
        if (c == 0) break;
        text.push_back(c);
    }
    return to_utf8(text);
}

StorageDependency parseStorageDependency(std::span<const std::uint8_t> bytes, std::uint64_t base,
                                         std::size_t pointer_size) {
    StorageDependency d;
    // 56 bytes are the 40 before the pointers plus four 32-bit pointers; the 64-bit layout needs
    // 72, which pointerAt checks slot by slot.
    if (bytes.size() < 56) return d;
    if (readUint(bytes, 0, 4) != 2 || readUint(bytes, 4, 4) == 0) return d;
    d.flags = static_cast<std::uint32_t>(readUint(bytes, 8, 4));
    // The first entry after its fixed part (flags, provider flags, storage type, ancestor
    // level: 32 bytes at offset 8) holds four text pointers; the backing is the host
    // volume's name followed by the dependent volume's relative path.
    const std::size_t ps = pointer_size == 8 ? 8 : 4;
    const std::size_t first = 40;
    // With 8-byte pointers, slots 1 and 3 lie at offsets 48 and 64; with 4-byte ones, at 44 and
    // 52. A slot beyond the buffer reads as a null pointer.
    auto pointerAt = [&](std::size_t index) -> std::uint64_t {
        std::size_t off = first + index * ps;
        if (off + ps > bytes.size()) return 0;
        return readUint(bytes, off, ps);
    };
    d.backing = wstringIn(bytes, base, pointerAt(1)) + wstringIn(bytes, base, pointerAt(3));
    // ok means that the header was accepted; the backing may still be empty.
    d.ok = true;
    return d;
}

std::optional<std::uint32_t> volumeBusType(sys::Volumes& v, const std::string& device) {
    auto r = v.bus_type(device);
    if (!r) return std::nullopt;
    return *r;
}

VirtualDiskAnswer volumeVirtualDisk(sys::Volumes& v, const std::string& device) {
    auto r = v.storage_dependency(device);
    if (!r) return {};
    // The pointers inside the answer are absolute, so they can be resolved only with the base
    // address that came with these bytes.
    auto d = parseStorageDependency(r->bytes, r->base, r->pointer_size);
    return {d.flags, d.backing, d.ok};
}

VolumeAnswer volumeInformation(sys::Volumes& v, const std::string& root) {
    auto r = v.volume_information(root);
    if (!r) return {"", "", "GetVolumeInformationW: " + r.error().text()};
    return {r->file_system, r->label, ""};
}

VolumeQueries volumeQueries(sys::Volumes& v, const std::string& device, const std::string& root) {
    // The strings are copied into the closures but the volume layer is held by pointer. It must
    // outlive every task started with these queries, including those abandoned after a timeout.
    sys::Volumes* vp = &v;
    return {[vp, device] { return volumeBusType(*vp, device); },
            [vp, device] { return volumeVirtualDisk(*vp, device); },
            [vp, root] { return volumeInformation(*vp, root); }};
}

namespace {
std::mutex g_drivers_mu;
// Optional, because an empty list is a valid result that must be remembered too.
std::optional<std::vector<std::string>> g_drivers;
std::atomic<bool> g_popups_off{false};
}  // namespace

std::vector<std::string> loadedFSDrivers(sys::Volumes& v) {
    // Held during the enumeration, so that concurrent first callers wait for one result instead of
    // each asking.
    std::lock_guard lk(g_drivers_mu);
    if (!g_drivers) {
        std::vector<std::string> kept;
        for (const auto& name : v.device_driver_base_names(1024)) {
            if (startsWithFold(name, "winfsp") || startsWithFold(name, "dokan") ||
                startsWithFold(name, "googledrivefs")) {
                kept.push_back(name);
            }
        }
        g_drivers = std::move(kept);
    }
    return *g_drivers;
}

void resetLoadedFSDrivers() {
    std::lock_guard lk(g_drivers_mu);
    g_drivers.reset();
}

void errorPopupsOff(sys::Volumes& v) {
    // exchange lets exactly one of several concurrent callers see false and make the call.
    if (!g_popups_off.exchange(true)) v.error_popups_off();
}

void resetErrorPopups() { g_popups_off.store(false); }

std::string dosDevice(sys::Volumes& v, const std::string& name) {
    // Tries 1024, 4096, 16384 and 65536 characters. Only error 122, a buffer too small, leads to
    // another try; other errors end at once.
    for (std::uint32_t chars = 1024;; chars *= 4) {
        auto r = v.query_dos_device(name, chars);
        if (r) return *r;
        if (r.error().win32() != 122u || chars >= 65536) return "";
    }
}

// ---- the object directory \Device -------------------------------------------------------------

std::vector<std::string> objectNames(std::span<const std::uint8_t> page, std::uint64_t base,
                                     std::size_t pointer_size) {
    // UNICODE_STRING: u16 Length, u16 MaximumLength, then the buffer's address (aligned to
    // the pointer size); an entry holds two of them, the name and the type name.
    const std::size_t ps = pointer_size == 8 ? 8 : 4;
    // A string header takes 16 bytes and an entry 32 with 8-byte pointers, or 8 and 16 with 4-byte
    // ones; the buffer address sits at offset ps.
    const std::size_t us = 2 * ps;
    const std::size_t entry = 2 * us;
    std::vector<std::string> names;
    for (std::size_t off = 0; off + entry <= page.size(); off += entry) {
        std::size_t length = static_cast<std::size_t>(readUint(page, off, 2));
        std::uint64_t buffer = readUint(page, off + ps, ps);
        // An empty entry ends the table, whereas one pointing outside the page is only skipped.
        if (length == 0 || buffer == 0) break;
        if (buffer < base) continue;
        std::uint64_t at = buffer - base;
        // Testing at first keeps page.size() - at from wrapping, and comparing length with the
        // remainder avoids an overflowing sum.
        if (at > page.size() || length > page.size() - at) continue;
        std::u16string text;
        // Length counts bytes, not characters: 8 gives four characters.
        for (std::size_t i = 0; i + 1 < length; i += 2) {
            std::size_t p = static_cast<std::size_t>(at) + i;
            text.push_back(static_cast<char16_t>(page[p] | (page[p + 1] << 8)));
        }
        names.push_back(to_utf8(text));
    }
    return names;
}

ObjectListing listDeviceObjects(sys::Volumes& v) {
    ObjectListing out;
    std::uint32_t open = v.open_device_directory();
    // An NTSTATUS with its top bit set is negative as a signed number and means a warning or
    // error. Nothing was opened then, so this return skips the close.
    if (static_cast<std::int32_t>(open) < 0) {
        out.error = format("NtOpenDirectoryObject(\\Device): NTSTATUS 0x%08x", open);
        return out;
    }
    bool ended = false;
    // The cap ends the loop even if the system keeps reporting more pages.
    for (int page = 1; page <= kMaxObjectPages && !ended; ++page) {
        auto p = v.query_device_directory(page == 1);
        auto take = [&] {
            auto names = objectNames(p.answer.bytes, p.answer.base, p.answer.pointer_size);
            out.names.insert(out.names.end(), names.begin(), names.end());
        };
        if (p.status == 0) {
            take();
            // Status 0 carries the last names, 0x105 carries names with more to come, and
            // 0x8000001A ends the listing without any.
            ended = true;
        } else if (p.status == 0x105) {
            take();
        } else if (p.status == 0x8000001A) {
            ended = true;
        } else {
            // Names from earlier pages stay in the result, so a caller can get both names and an
            // error.
            out.error = format("NtQueryDirectoryObject(\\Device): NTSTATUS 0x%08x", p.status);
            ended = true;
        }
    }
    if (!ended) out.error = format("\\Device has more than %d pages of objects: listed in part", kMaxObjectPages);
    v.close_device_directory();
    return out;
}

DeviceListing deviceObjects(sys::Volumes& v) {
    auto listing = listDeviceObjects(v);
    DeviceListing out;
    out.error = listing.error;
    for (const auto& name : listing.names) {
        // The prefix test ignores case but the name keeps its spelling: Volume{ab} becomes
        // \Device\Volume{ab}.
        if (startsWithFold(name, "volume{")) out.devices.push_back("\\Device\\" + name);
    }
    return out;
}

// ---- mount-manager volumes -------------------------------------------------------------------------

std::function<std::vector<VolumeInfo>()> startMountManagerVolumes(sys::Volumes& v) {
    auto& asker = startupVolumes();
    // Must come before the starts below, or asks that ended in an earlier round would be returned
    // with their old facts.
    asker.newRound();
    errorPopupsOff(v);
    std::vector<std::string> names;
    if (auto r = v.volume_guid_paths(kMaxVolumeNames)) names = std::move(*r);
    if (names.size() > kMaxVolumeNames) names.resize(kMaxVolumeNames);
    struct Started {
        std::string name;
        std::shared_ptr<volumeAsk> ask;
    };
    std::vector<Started> started;
    for (const auto& name : names) {
        // The device queries take the name without its trailing backslash, while
        // GetVolumeInformationW needs the root with it.
        std::string device = name;
        if (device.ends_with('\\')) device.pop_back();
        started.push_back({name, asker.start(volumeKey(name, name), volumeQueries(v, device, name))});
    }
    sys::Volumes* vp = &v;
    // The closure owns its asks, so a later newRound cannot take them away; the volume layer must
    // still exist when it is called.
    return [vp, started = std::move(started)] {
        std::vector<VolumeInfo> out;
        for (const auto& s : started) {
            VolumeInfo info;
            info.GUIDPath = s.name;
            info.Asked = true;
            info.Drivers = loadedFSDrivers(*vp);
            std::string dos = stripVolumePrefix(s.name);
            // Reduces the name to Volume{...}, the form in which the DOS device is looked up.
            if (auto close = dos.find('}'); close != std::string::npos) dos.resize(close + 1);
            info.Device = dosDevice(*vp, dos);
            s.ask->fill(info, "volume " + s.name);
            out.push_back(std::move(info));
        }
        return out;
    };
}

// ---- switched-off source types ------------------------------------------------------------------------

void collectVSSFile(const std::string& definition) {
    QN_LOG("VSS_FILE (%s) is disabled in this build (%s)", definition,
           "the volume shadow copy reader needs a newer toolchain release than the xp edition is built with");
}

Status collectMemScan(const std::string& definition, const std::function<Status()>& scanner) {
    // The scanner's status passes through unchanged; having no scanner is logged but counts as
    // success.
    if (scanner) return scanner();
    QN_LOG("PROCESS_MEMSCAN (%s) is not available in this build", definition);
    return ok();
}

}  // namespace qn::drives
