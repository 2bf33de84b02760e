/*
 * Answers volume, drive and device queries from data the test has set, and logs each call. Most
 * methods first call record(), then lock mu_ again to read the script. The three queries that can
 * hang go through gated() instead, which logs, waits and looks up its answer under one lock,
 * giving the lock up only while waiting. hang() and the release methods change the set of hung
 * keys that gated() waits on, and the destructor uses the same condition variable to wait for
 * those calls to leave. Two static builders lay out raw answer buffers byte by byte, with pointers
 * computed from a pretended base address.
 */
#include "sys/fake/fake_volumes.h"

#include <algorithm>
#include <cstring>

#include "base/utf.h"

namespace qn::sys::fake {
namespace {

constexpr std::uint32_t kStatusNoMoreEntries = 0x8000001A;
constexpr std::uint32_t kStatusInvalidHandle = 0xC0000008;

// Also forms the gate keys, so hang() and the NoCase maps treat the same spellings as equal. The
// unsigned char parameter matters: std::tolower is undefined for negative values other than EOF.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The texts Windows gives for the codes tests use; others as the real layer's fallback.
std::string text_of(std::uint32_t code) {
    switch (code) {
    case 1: return "Incorrect function.";
    case 2: return "The system cannot find the file specified.";
    case 3: return "The system cannot find the path specified.";
    case 5: return "Access is denied.";
    case 21: return "The device is not ready.";
    case 50: return "The request is not supported.";
    case 87: return "The parameter is incorrect.";
    case 122: return "The data area passed to a system call is too small.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case 267: return "The directory name is invalid.";
    case 1117: return "The request could not be performed because of an I/O device error.";
    case 4390: return "The file or directory is not a reparse point.";
    default: return "winapi error #" + std::to_string(code);
    }
}

// The put helpers write little-endian into bytes that must already exist; they do not grow the
// buffer.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// A size of 4 keeps only the low 32 bits of the address; the size must not exceed 8, or the shift
// would pass the width of v.
void put_ptr(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, std::uint32_t size) {
    for (std::uint32_t i = 0; i < size; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Appends `s` as NUL-terminated UTF-16 at the end of `b`; its offset and length in bytes.
std::pair<std::size_t, std::size_t> append_utf16(std::vector<std::uint8_t>& b, const std::string& s) {
    std::u16string u = to_utf16(s);
    std::size_t at = b.size();
    // Growing can move the buffer's storage, so callers work with offsets and not with pointers
    // into it. For "ab" appended to 10 bytes the buffer grows to 16 and the result is {10, 4}: the
    // length leaves out the NUL.
    b.resize(at + (u.size() + 1) * 2, 0);
    for (std::size_t i = 0; i < u.size(); ++i) put16(b, at + 2 * i, static_cast<std::uint16_t>(u[i]));
    return {at, u.size() * 2};
}

// The drive root of an "X:..." path ("X:\\"), or nothing.
std::optional<std::string> letter_root(const std::string& path) {
    // Needs only the letter and the colon: "D:", "D:x" and "D:\x\y" all give "D:\", with the
    // letter's case kept.
    if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
        return path.substr(0, 2) + "\\";
    }
    return std::nullopt;
}

// Copies the scripted answer, which may itself be an error; a key that is not in the map fails
// with the code the caller names.
template <class T, class M>
Result<T> scripted(const M& map, const std::string& key, std::uint32_t missing_code) {
    auto it = map.find(key);
    if (it == map.end()) return fail(win32_error(missing_code));
    return it->second;
}

}  // namespace

Error win32_error(std::uint32_t code) {
    Error e = Error(text_of(code)).with_win32(code);
    // Only a missing file or path counts as "does not exist"; code 18, for example, gets the text
    // "winapi error #18" and no such mark.
    if (code == 2 || code == 3) e = std::move(e).with_not_exist();
    return e;
}

bool NoCase::operator()(const std::string& a, const std::string& b) const { return lower(a) < lower(b); }

// Only calls inside gated() are counted in inside_, so calls to the other methods must have ended
// before destruction. The wait gives up mu_, which the released calls need in order to finish.
FakeVolumes::~FakeVolumes() {
    std::unique_lock lock(mu_);
    hung_.clear();
    cv_.notify_all();
    cv_.wait(lock, [&] { return inside_ == 0; });
}

// Takes effect for calls that enter afterwards, or that are still waiting on this key.
void FakeVolumes::hang(Query q, const std::string& key) {
    std::lock_guard lock(mu_);
    hung_.insert({q, lower(key)});
}

void FakeVolumes::release(Query q, const std::string& key) {
    std::lock_guard lock(mu_);
    // A waiting call leaves only once it wakes and gets the lock, so blocked() can stay above zero
    // for a moment, and a new hang() on the key before then keeps the call waiting.
    hung_.erase({q, lower(key)});
    cv_.notify_all();
}

void FakeVolumes::release_all() {
    std::lock_guard lock(mu_);
    hung_.clear();
    cv_.notify_all();
}

std::size_t FakeVolumes::blocked(Query q, const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = blocked_.find({q, lower(key)});
    return it == blocked_.end() ? 0 : it->second;
}

std::vector<std::string> FakeVolumes::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

std::size_t FakeVolumes::count(const std::string& call) const {
    std::lock_guard lock(mu_);
    // Compares whole lines with case, and the argument is logged as the caller spelled it:
    // "bus_type X" does not count "bus_type x".
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
}

// Locks mu_ itself, so it must be called before the caller takes the lock; a std::mutex must not
// be locked twice by one thread.
void FakeVolumes::record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
}

template <class T, class M>
Result<T> FakeVolumes::gated(Query q, const char* call, const std::string& key, const M& map,
                             std::uint32_t missing_code) {
    // One lock from entry to return, so that the destructor, waiting for `inside_` to fall
    // to zero, cannot free what a released call still reads.
    std::unique_lock lock(mu_);
    // Logged before the wait, so a test can see a call that is still hanging.
    calls_.push_back(std::string(call) + " " + key);
    GateKey k{q, lower(key)};
    ++inside_;
    if (hung_.count(k)) {
        ++blocked_[k];
        // The condition is checked again after each wake-up, because releases of other keys and
        // calls that finish signal the same cv_.
        cv_.wait(lock, [&] { return hung_.count(k) == 0; });
        --blocked_[k];
    }
    // Looked up after the wait, so the call returns what the map holds once it is released.
    Result<T> r = scripted<T>(map, key, missing_code);
    --inside_;
    // Wakes the destructor, which may be waiting for inside_ to reach zero.
    cv_.notify_all();
    return r;
}

Result<Volumes::DriveStrings> FakeVolumes::logical_drive_strings(std::uint32_t buffer_chars) {
    record("logical_drive_strings " + std::to_string(buffer_chars));
    std::lock_guard lock(mu_);
    // Counted even when the call fails below, so growth follows the number of calls: with a growth
    // of 10 the first call adds 0 and the third adds 20.
    std::uint32_t call = drive_strings_calls_++;
    if (drive_strings_error) return fail(*drive_strings_error);
    // The answer is the strings up to the first empty one, as the system's list reads.
    std::uint32_t needed = 1 + drive_strings_growth * call;
    std::vector<std::string> listed;
    bool ended = false;
    for (const auto& s : drive_strings) {
        // The size covers strings after an empty one too, although those are not listed.
        needed += static_cast<std::uint32_t>(to_utf16(s).size()) + 1;
        ended = ended || s.empty();
        if (!ended) listed.push_back(s);
    }
    if (needed == 1) return fail(Error("it returned 0 and set no error code"));
    DriveStrings out;
    // On success the count leaves out the final NUL; for a short buffer the needed size includes
    // it. With only "C:\" needed is 1 + 3 + 1 = 5: a buffer of 5 returns 4 and the list, a buffer
    // of 4 returns 5 and no strings.
    if (buffer_chars >= needed) {
        out.returned = needed - 1;
        out.strings = std::move(listed);
    } else {
        out.returned = needed;
    }
    return out;
}

Result<std::uint32_t> FakeVolumes::logical_drives() {
    record("logical_drives");
    std::lock_guard lock(mu_);
    if (drive_mask_error) return fail(*drive_mask_error);
    // A zero mask is how the system call reports failure, so it cannot be passed on as an answer.
    if (drive_mask == 0) return fail(Error("it returned 0 and set no error code"));
    return drive_mask;
}

Result<std::string> FakeVolumes::query_dos_device(const std::string& name, std::uint32_t buffer_chars) {
    record("query_dos_device " + name);
    std::lock_guard lock(mu_);
    QN_TRY(std::string device, (scripted<std::string>(dos_devices, name, 2)));
    // The answer needs the device, its NUL and the list's final NUL.
    if (to_utf16(device).size() + 2 > buffer_chars) return fail(win32_error(122));
    return device;
}

std::uint32_t FakeVolumes::drive_type(const std::string& root) {
    record("drive_type " + root);
    std::lock_guard lock(mu_);
    auto it = drive_types.find(root);
    return it == drive_types.end() ? 1 : it->second;
}

Result<std::string> FakeVolumes::volume_name_for_mount_point(const std::string& root) {
    record("volume_name_for_mount_point " + root);
    std::lock_guard lock(mu_);
    return scripted<std::string>(volume_guids, root, 87);
}

Result<std::string> FakeVolumes::volume_path_name(const std::string& path) {
    record("volume_path_name " + path);
    std::lock_guard lock(mu_);
    auto it = volume_paths.find(path);
    // A scripted entry wins over the drive root, so a test can place a mount point below a drive
    // letter or make the path fail.
    if (it != volume_paths.end()) return it->second;
    if (auto root = letter_root(path)) return *root;
    return fail(win32_error(123));
}

Result<Volumes::VolumeInformation> FakeVolumes::volume_information(const std::string& root) {
    // No record() here or in the next two methods: gated() writes the log line, and a second one
    // would double count().
    return gated<VolumeInformation>(Query::volume_information, "volume_information", root, volume_infos, 3);
}

Result<std::uint32_t> FakeVolumes::bus_type(const std::string& device) {
    return gated<std::uint32_t>(Query::bus_type, "bus_type", device, bus_types, 1);
}

Result<Volumes::RawAnswer> FakeVolumes::storage_dependency(const std::string& device) {
    return gated<RawAnswer>(Query::storage_dependency, "storage_dependency", device, storage_dependencies, 1);
}

Result<std::vector<std::string>> FakeVolumes::volume_guid_paths(std::size_t max) {
    record("volume_guid_paths " + std::to_string(max));
    std::lock_guard lock(mu_);
    if (guid_paths_error) return fail(*guid_paths_error);
    if (guid_paths.empty()) return fail(win32_error(18));  // ERROR_NO_MORE_FILES from FindFirstVolumeW
    // The smaller of the two counts keeps the end iterator inside the list; a max of 0 gives an
    // empty list, not an error.
    std::vector<std::string> out(guid_paths.begin(), guid_paths.begin() + std::min(max, guid_paths.size()));
    return out;
}

std::vector<std::string> FakeVolumes::device_driver_base_names(std::size_t max) {
    record("device_driver_base_names " + std::to_string(max));
    std::lock_guard lock(mu_);
    return {driver_names.begin(), driver_names.begin() + std::min(max, driver_names.size())};
}

std::uint32_t FakeVolumes::open_device_directory() {
    record("open_device_directory");
    std::lock_guard lock(mu_);
    // NTSTATUS values from 0x80000000 up are warnings and errors, so 0 opens the directory and
    // 0xC0000022 leaves it closed.
    device_directory_open = device_directory_open_status < 0x80000000u;
    next_page_ = 0;
    return device_directory_open_status;
}

Volumes::ObjectPage FakeVolumes::query_device_directory(bool restart) {
    record(std::string("query_device_directory ") + (restart ? "restart" : "next"));
    std::lock_guard lock(mu_);
    if (!device_directory_open) return ObjectPage{kStatusInvalidHandle, {}};
    // Without a restart the position carries over from the previous query; opening the directory
    // also resets it.
    if (restart) next_page_ = 0;
    if (next_page_ >= device_directory_pages.size()) return ObjectPage{kStatusNoMoreEntries, {}};
    return device_directory_pages[next_page_++];
}

void FakeVolumes::close_device_directory() {
    record("close_device_directory");
    std::lock_guard lock(mu_);
    device_directory_open = false;
}

void FakeVolumes::error_popups_off() {
    record("error_popups_off");
    std::lock_guard lock(mu_);
    popups_off = true;
}

Status FakeVolumes::open_directory_no_follow(const std::string& path) {
    record("open_directory_no_follow " + path);
    std::lock_guard lock(mu_);
    auto it = no_follow_failures.find(path);
    if (it != no_follow_failures.end()) return fail(it->second);
    return ok();
}

Volumes::RawAnswer FakeVolumes::storage_dependency_answer(const std::vector<Dependency>& entries,
                                                          std::uint64_t base, std::uint32_t pointer_size,
                                                          std::size_t size) {
    // STORAGE_DEPENDENCY_INFO_TYPE_2: two flag words, VIRTUAL_STORAGE_TYPE (a word and a
    // GUID), the ancestor level, then four string pointers aligned to their size.
    const std::size_t ptrs_at = 32;
    // The fixed part is 4 + 4 + 4 + 16 + 4 = 32 bytes, already a multiple of 8, so neither pointer
    // size needs padding: entries take 48 or 64 bytes.
    const std::size_t entry_size = ptrs_at + 4 * pointer_size;
    const std::size_t header = 8;
    // {EC984AEC-A0F9-47E9-901F-71415A66345B}: the Microsoft vendor of virtual storage.
    static const std::uint8_t kMicrosoft[16] = {0xEC, 0x4A, 0x98, 0xEC, 0xF9, 0xA0, 0xE9, 0x47,
                                                0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B};
    RawAnswer out;
    out.base = base;
    out.pointer_size = pointer_size;
    auto& b = out.bytes;
    // All entries are reserved first, because the strings are appended behind them. One entry with
    // 4-byte pointers takes 8 + 48 = 56 bytes, so with base 0x1000 the first string's pointer is
    // 0x1038.
    b.assign(header + entries.size() * entry_size, 0);
    put32(b, 0, 2);
    put32(b, 4, static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Dependency& d = entries[i];
        std::size_t e = header + i * entry_size;
        put32(b, e, d.flags);
        put32(b, e + 4, d.provider_flags);
        put32(b, e + 8, d.device_id);
        // A GUID in memory has its first three fields little-endian and its last eight bytes in
        // written order.
        std::memcpy(b.data() + e + 12, kMicrosoft, 16);
        put32(b, e + 28, d.ancestor_level);
        const std::string* texts[4] = {&d.dependency_device, &d.host_volume, &d.dependent_volume, &d.relative_path};
        for (int k = 0; k < 4; ++k) {
            if (texts[k]->empty()) continue;  // a NULL pointer
            auto [at, len] = append_utf16(b, *texts[k]);
            (void)len;
            put_ptr(b, e + ptrs_at + k * pointer_size, base + at, pointer_size);
        }
    }
    // Padding comes last so that the strings directly follow the entries; a longer answer is not
    // cut.
    if (b.size() < size) b.resize(size, 0);
    return out;
}

Volumes::RawAnswer FakeVolumes::object_directory_page(const std::vector<std::pair<std::string, std::string>>& entries,
                                                      std::uint64_t base, std::uint32_t pointer_size) {
    // UNICODE_STRING: Length, MaximumLength (u16 each), Buffer aligned to the pointer size.
    const std::size_t us_size = 2 * pointer_size;
    const std::size_t entry_size = 2 * us_size;
    RawAnswer out;
    out.base = base;
    out.pointer_size = pointer_size;
    auto& b = out.bytes;
    b.assign((entries.size() + 1) * entry_size, 0);  // the last entry stays zero: the end
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string* texts[2] = {&entries[i].first, &entries[i].second};
        for (int k = 0; k < 2; ++k) {
            // An empty text still gets a NUL and a pointer, so an entry with empty names differs
            // from the all-zero end entry.
            auto [at, len] = append_utf16(b, *texts[k]);
            std::size_t us = i * entry_size + k * us_size;
            // Lengths are in bytes, the second including the NUL: "C:" gives 4 and 6. Both must
            // fit in 16 bits, which limits a text to 32766 UTF-16 units.
            put16(b, us, static_cast<std::uint16_t>(len));
            put16(b, us + 2, static_cast<std::uint16_t>(len + 2));
            put_ptr(b, us + pointer_size, base + at, pointer_size);
        }
    }
    return out;
}

}  // namespace qn::sys::fake
