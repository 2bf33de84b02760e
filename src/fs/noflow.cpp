// The open that follows no link, and the stats, entries and listings built on it.
#include <cstdio>
#include <cstring>

#include "base/utf.h"
#include "drives/names.h"
#include "sys/host.h"
#include "drives/inventory.h"
#include "fs/checks.h"
#include "fs/errors.h"
#include "fs/winpath.h"
#include "sys/volumes.h"

namespace qn::fs {
namespace {

using sys::Nt;

// A query for one entry needs 68 fixed bytes plus the name, so a 255-character name takes 68 + 510
// = 578 bytes and fits easily.
constexpr std::size_t kEntryBuffer = 4096;
constexpr std::size_t kListBuffer = 65536;

// Copies with memcpy because the offset may not be aligned for the type. Neither reader checks
// bounds; parseFullDirInfo does that before it calls them.
std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, d.data() + at, 4);
    return v;
}
std::int64_t i64(std::span<const std::uint8_t> d, std::size_t at) {
    std::int64_t v;
    std::memcpy(&v, d.data() + at, 8);
    return v;
}

// NT_SUCCESS is false for errors and warnings alike.
bool failed(std::uint32_t status) { return (status & 0x80000000u) != 0; }

// Lets queryDirEntry accept an entry whose name differs from the requested one only in letter
// case.
bool foldEqual(std::string_view a, std::string_view b) { return asciiLower(a) == asciiLower(b); }

// FILETIME (100 ns since 1601) to the clock.
std::chrono::system_clock::time_point fileTime(std::int64_t ft) {
    // A zero time becomes the clock's default time point, not a date in 1601.
    if (ft == 0) return {};
    // The difference counts 100 ns ticks from 1601 to 1970. A value of 116444736010000000 leaves
    // 10000000 ticks, times 100 is 1000000000 ns, one second after the 1970 epoch.
    constexpr std::int64_t kEpochDiff = 116444736000000000LL;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds((ft - kEpochDiff) * 100)));
}

}  // namespace

// ---- small pieces ------------------------------------------------------------------------

Handle& Handle::operator=(Handle&& o) noexcept {
    // Without this test a self-move would close the handle and then keep a zero.
    if (this != &o) {
        reset();
        nt_ = o.nt_;
        h_ = o.h_;
        // Clearing the source leaves one owner, so the handle is closed once.
        o.h_ = 0;
    }
    return *this;
}

// Zeroing h_ makes a second call do nothing, so resetting an empty or moved-from Handle is
// harmless.
void Handle::reset() {
    if (h_ != 0 && nt_ != nullptr) nt_->close(h_);
    h_ = 0;
}

// Tag 0 counts as a link because statWith stores 0 when a reparse point's tag cannot be read.
// Ordinary entries also carry tag 0, so test isReparse on the attributes before asking this.
bool isLinkTag(std::uint32_t tag) { return tag == 0 || (tag & sys::kTagNameSurrogateBit) != 0; }
bool isReparse(std::uint32_t attrs) { return (attrs & sys::kAttrReparsePoint) != 0; }
bool isCloudOnly(std::uint32_t attrs) {
    return (attrs & (sys::kAttrRecallOnOpen | sys::kAttrRecallOnDataAccess)) != 0;
}

std::string cloudOnlyText(std::uint32_t attrs) {
    // When both recall bits are set, the data-access wording wins.
    bool data = (attrs & sys::kAttrRecallOnDataAccess) != 0;
    std::string attr = data ? "FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS" : "FILE_ATTRIBUTE_RECALL_ON_OPEN";
    if ((attrs & sys::kAttrDirectory) != 0) {
        return "cloud-only directory (" + attr + "): not entered, " + (data ? "listing" : "opening") +
               " it would fetch its entries from the cloud (issue #103)";
    }
    return "cloud-only file (" + attr + "): its content is not on this device, " + (data ? "reading" : "opening") +
           " it would download it (issue #103)";
}

// Reads a chain of records, each a 68-byte header followed by a UTF-16 name. A malformed record
// rejects the whole buffer, including records already parsed, and so does empty input, since the
// first header does not fit.
std::optional<std::vector<DirEntry>> parseFullDirInfo(std::span<const std::uint8_t> bytes) {
    std::vector<DirEntry> out;
    std::size_t at = 0;
    while (true) {
        // The whole fixed header must fit before any field is read, and this holds for every
        // record reached through next.
        if (at + 68 > bytes.size()) return std::nullopt;
        std::uint32_t next = u32(bytes, at);
        std::uint32_t name_len = u32(bytes, at + 60);
        if (name_len % 2 != 0 || at + 68 + name_len > bytes.size()) return std::nullopt;
        // The next record must start beyond this one's name. With a 10-byte name, next must be at
        // least 78. This rules out overlapping records and makes each round advance, so the loop
        // ends.
        if (next != 0 && (next < 68 + name_len || at + next > bytes.size())) return std::nullopt;
        DirEntry e;
        e.created = i64(bytes, at + 8);
        e.accessed = i64(bytes, at + 16);
        e.modified = i64(bytes, at + 24);
        e.changed = i64(bytes, at + 32);
        e.size = i64(bytes, at + 40);
        e.attrs = u32(bytes, at + 56);
        // Offset 64 is the extended-attribute size for ordinary entries and holds the reparse tag
        // only when the reparse attribute is set, so it is read only then.
        e.tag = isReparse(e.attrs) ? u32(bytes, at + 64) : 0;
        std::u16string name(name_len / 2, u'\0');
        // Each character is put together low byte first, so the name needs no alignment: bytes 41
        // 00 give 'A'.
        for (std::size_t i = 0; i < name.size(); ++i) {
            name[i] = static_cast<char16_t>(bytes[at + 68 + 2 * i] | bytes[at + 69 + 2 * i] << 8);
        }
        e.name = to_utf8_wtf(name);
        out.push_back(std::move(e));
        if (next == 0) break;
        at += next;
    }
    return out;
}

doublestar::FileMode entryType(const DirEntry& e) {
    // The link test comes before the directory test because a junction carries both attributes and
    // must be reported as a link, not as a directory to descend into. A reparse point that is no
    // link falls through and is typed as a plain directory or file.
    if (isReparse(e.attrs) && isLinkTag(e.tag)) return doublestar::ModeSymlink;
    return (e.attrs & sys::kAttrDirectory) != 0 ? doublestar::ModeDir : 0;
}

doublestar::FileInfo entryFileInfo(const DirEntry& e, std::string name) {
    doublestar::FileInfo fi;
    fi.name = std::move(name);
    fi.size = e.size;
    const doublestar::FileMode type = entryType(e);
    // Permissions are derived from the read-only bit alone: a writable file gets 0666 and a
    // read-only one 0444. Directories add 0111, giving 0777 or 0555. A link gets no execute bits
    // even if it points to a directory.
    fi.mode = type | ((e.attrs & sys::kAttrReadOnly) != 0 ? 0444 : 0666);
    if (type == doublestar::ModeDir) fi.mode |= 0111;
    fi.mod_time = fileTime(e.modified);
    fi.sys = Win32Attributes{e.attrs, e.created, e.accessed, e.modified, e.size};
    return fi;
}

// The cause is passed along as well as printed, because callers such as statWith still ask the
// wrapped error for its Win32 code.
Error pathError(const std::string& op, const std::string& path, const Error& cause) {
    return Error(op + " " + path + ": " + cause.text(), cause);
}

// ---- the machine ---------------------------------------------------------------------------

Machine systemMachine() {
    Machine m;
    m.nt = &sys::nt();
    // The machine holds functions, not values, so each call of drives() reads the drive state
    // again.
    m.drives = [] {
        std::vector<DriveFact> out;
        for (const auto& r : drives::drivesState()) {
            DriveFact f;
            // Letters are stored in upper case because driveFact raises the wanted letter to upper
            // case and then compares exactly.
            f.letter = drives::upper(r.drive.substr(0, 1));
            f.in_list = r.in_drive_list;
            f.contents_read = r.contents_read;
            f.reason = r.reason;
            f.device = r.device;
            f.volume_guid_path = r.volume_guid_path;
            out.push_back(std::move(f));
        }
        return out;
    };
    m.list_only_drive = [](const std::string& letter) -> std::optional<std::string> {
        auto hit = drives::listOnlyDriveOf(letter + "/");
        if (!hit) return std::nullopt;
        return hit->reason;
    };
    m.list_only_volume = [](const std::string& path) -> std::optional<std::pair<std::string, std::string>> {
        auto hit = drives::listOnlyVolumeOf(path);
        if (!hit) return std::nullopt;
        return std::make_pair(hit->name, hit->reason);
    };
    m.dos_device = [](const std::string& name) -> std::optional<std::string> {
        auto d = sys::volumes().query_dos_device(name, 1024);
        // A failed lookup and an empty answer are both reported as no device.
        if (!d || d->empty()) return std::nullopt;
        return *d;
    };
    m.wow64 = [] { return sys::nt().is_wow64(); };
    m.windows_root = [] {
        // Asks the system first, then a non-empty SystemRoot variable, and uses the fixed path
        // only if both give nothing.
        if (auto d = sys::host().system_windows_directory()) return *d;
        if (auto e = sys::host().getenv("SystemRoot"); e && !e->empty()) return *e;
        return std::string("C:\\Windows");
    };
    return m;
}

Checks::Checks(Machine m) : m_(std::move(m)) {
    // A Machine built by hand may leave nt null; it then gets the system's own.
    if (m_.nt == nullptr) m_.nt = &sys::nt();
}

// ---- the NT path -----------------------------------------------------------------------------

std::optional<DriveFact> Checks::driveFact(const std::string& letter, bool* have_records) const {
    std::vector<DriveFact> facts = m_.drives ? m_.drives() : std::vector<DriveFact>{};
    // Lets a caller tell an empty inventory from one that has records but not this letter.
    if (have_records) *have_records = !facts.empty();
    std::string want = drives::upper(letter);
    for (auto& f : facts) {
        if (f.letter == want) return f;
    }
    return std::nullopt;
}

// Turns a Windows path into a device path and yields nothing unless the device is a local disk or
// a recognised user-mode device. If C: maps to \Device\HarddiskVolume3, then C:\a\b becomes
// \Device\HarddiskVolume3\a\b.
std::optional<Checks::NtPath> Checks::ntPathOn(const std::string& win_path) const {
    std::string p = win_path;
    if (startsWithFold(p, "\\\\?\\globalroot\\device\\")) p = p.substr(14);
    p = dropLongPrefix(p);
    WinRoot r = splitWinRoot(p);
    std::string device;
    if (isDrivePath(p)) {
        bool have = false;
        auto fact = driveFact(p.substr(0, 1), &have);
        if (fact) {
            // A recorded drive that is not in the drive list is refused here, without falling back
            // to the DOS device lookup. That lookup serves only letters with no record.
            if (!fact->in_list) return std::nullopt;
            device = fact->device;
        } else if (m_.dos_device) {
            device = m_.dos_device(drives::upper(p.substr(0, 1)) + ":").value_or("");
        }
    } else if (startsWithFold(p, "\\\\?\\volume{")) {
        device = volumeDevice(r.root).value_or("");
    } else if (startsWithFold(p, "\\device\\")) {
        // The root's last character is its backslash; it is removed here because the output path
        // adds one after the device.
        device = r.root.substr(0, r.root.size() - 1);
    }
    if (!startsWithFold(device, "\\device\\") || networkDeviceMatch(device) || isRawDisk(device)) return std::nullopt;
    int kind = 0;
    if (isDiskDeviceName(device)) kind = 1;
    else if (isUserModeDeviceName(device)) kind = 2;
    else return std::nullopt;
    NtPath out;
    out.path = device + "\\";
    for (std::size_t i = 0; i < r.components.size(); ++i) {
        if (i > 0) out.path += "\\";
        out.path += r.components[i];
    }
    // openNoFollow uses the kind: devices of kind 2 are opened only where the don't-reparse flag
    // is supported.
    out.kind = kind;
    return out;
}

std::optional<std::string> Checks::volumeDevice(const std::string& volume_root) const {
    std::string name = volume_root;
    if (startsWithFold(name, "\\\\?\\")) name = name.substr(4);
    while (!name.empty() && name.back() == '\\') name.pop_back();
    if (!m_.dos_device) return std::nullopt;
    return m_.dos_device(name);
}

bool Checks::dontReparse() {
    // Support is asked for once per Checks object, and call_once makes concurrent first callers
    // wait for the same answer.
    std::call_once(dont_reparse_once_, [this] { dont_reparse_ = nt().dont_reparse_supported(); });
    return dont_reparse_;
}

// ---- the walk --------------------------------------------------------------------------------

Nt::Opened Checks::ntCreate(sys::NtHandle root, const std::string& name, std::uint32_t access, std::uint32_t share,
                            std::uint32_t options, std::uint32_t oa) {
    // Synchronous I/O requires the synchronize right, and the later tag and file ID queries need
    // read-attributes, so both are added to whatever the caller asked for.
    return nt().create(root, name, access | sys::kSynchronize | sys::kFileReadAttributes, share,
                       options | sys::kOptSynchronousNonAlert, oa);
}

// A directory opened on the way must be no link; a filter's placeholder is walked through.
// A volume's root is the volume itself, never a link to elsewhere (NTFS keeps no reparse
// point there; Wine marks the root of a drive that is a Unix mount as a mount point).
Nt::Opened Checks::checkDir(Nt::Opened o, bool root) {
    if (failed(o.status) || root) return o;
    auto at = nt().attribute_tag(o.handle);
    bool link = at && isReparse(at->attributes) && isLinkTag(at->tag);
    // An unreadable tag is treated like a link. The handle is closed here, so on failure the
    // caller has nothing to close.
    if (!at || link) {
        nt().close(o.handle);
        return Nt::Opened{0, sys::kStatusReparsePointEncountered};
    }
    return o;
}

std::optional<DirEntry> Checks::queryDirEntry(sys::NtHandle dir, const std::string& name) {
    if (!nt().has_query_directory()) return std::nullopt;
    // Asks for a single entry from the start of the directory, with the name serving as the search
    // pattern.
    auto page = nt().query_directory(dir, name, true, true, kEntryBuffer);
    if (failed(page.status) || page.status == sys::kStatusNoMoreFiles) return std::nullopt;
    auto entries = parseFullDirInfo(page.bytes);
    if (!entries || entries->empty()) return std::nullopt;
    // The pattern can match an entry under its short name: PROGRA~1 may be answered by Program
    // Files. Only an entry that reports the requested name itself is accepted.
    if (!foldEqual((*entries)[0].name, name)) return std::nullopt;
    return (*entries)[0];
}

// The parent's entry must agree that the item is no link: a file system that reports the
// target's attributes on a handle (Wine does for its Unix links) shows the link only there.
bool Checks::entryIsLink(sys::NtHandle dir, const std::string& name, std::uint32_t oa) {
    constexpr std::uint32_t kDirOpts = sys::kOptOpenReparsePoint | sys::kOptBackupIntent | sys::kOptDirectory;
    // An empty name relative to dir opens the same directory again, this time with the right to
    // list it, since the walk's own handle carries only read-attributes.
    Nt::Opened self = nt().create(dir, "", sys::kFileListDirectory | sys::kSynchronize, sys::kShareAll,
                                  kDirOpts | sys::kOptSynchronousNonAlert, oa);
    // If the directory cannot be listed, there is no entry to contradict the handle. Both callers
    // get here only after the handle's own attributes showed no link.
    if (failed(self.status)) return false;
    auto e = queryDirEntry(self.handle, name);
    nt().close(self.handle);
    return e && isReparse(e->attrs) && isLinkTag(e->tag);
}

Nt::Opened Checks::stepOnTheWay(sys::NtHandle dir, const std::string& name, std::uint32_t oa) {
    constexpr std::uint32_t kDirOpts = sys::kOptOpenReparsePoint | sys::kOptBackupIntent | sys::kOptDirectory;
    // Opens the item itself instead of following it, and requires a directory. The caller keeps
    // ownership of dir and receives the new handle only on success.
    Nt::Opened o = ntCreate(dir, name, sys::kFileReadAttributes, sys::kShareAll, kDirOpts, oa);
    if (o.status == sys::kStatusAccessDenied) {
        // Denied on the way: the parent's entry says what stands there.
        Nt::Opened self = nt().create(dir, "", sys::kFileListDirectory, sys::kShareAll, kDirOpts, oa);
        std::optional<DirEntry> e;
        if (!failed(self.status)) {
            e = queryDirEntry(self.handle, name);
            nt().close(self.handle);
        }
        // With no entry to consult, the original denial stands.
        if (!e) return Nt::Opened{0, sys::kStatusAccessDenied};
        if (isReparse(e->attrs) && isLinkTag(e->tag)) return Nt::Opened{0, sys::kStatusReparsePointEncountered};
        if ((e->attrs & sys::kAttrDirectory) == 0) return Nt::Opened{0, sys::kStatusNotADirectory};
        Nt::Opened t{0, sys::kStatusAccessDenied};
        // Tries one right at a time, as an account may hold any of them without the others. It
        // calls create directly because ntCreate would add the read-attributes right that was just
        // refused.
        for (std::uint32_t access : {sys::kFileTraverse, sys::kReadControl, sys::kFileListDirectory}) {
            t = nt().create(dir, name, access, sys::kShareAll, kDirOpts, oa);
            if (!failed(t.status)) break;
        }
        return checkDir(t);
    }
    if (o.status == sys::kStatusNotADirectory) {
        // Opens again without the directory requirement to learn why it failed. In a\b\c, if b is
        // a file symlink the answer is a reparse point on the way; if b is an ordinary file, it is
        // not a directory.
        Nt::Opened f = ntCreate(dir, name, sys::kFileReadAttributes, sys::kShareAll,
                                sys::kOptOpenReparsePoint | sys::kOptBackupIntent, oa);
        if (failed(f.status)) return Nt::Opened{0, sys::kStatusNotADirectory};
        auto at = nt().attribute_tag(f.handle);
        nt().close(f.handle);
        if (!at || (isReparse(at->attributes) && isLinkTag(at->tag))) {
            return Nt::Opened{0, sys::kStatusReparsePointEncountered};
        }
        return Nt::Opened{0, sys::kStatusNotADirectory};
    }
    o = checkDir(o);
    // The handle showed no link, so the parent's entry is asked for a second opinion before the
    // step is accepted.
    if (!failed(o.status) && entryIsLink(dir, name, oa)) {
        nt().close(o.handle);
        return Nt::Opened{0, sys::kStatusReparsePointEncountered};
    }
    return o;
}

std::optional<std::string> Checks::fileID(sys::NtHandle h) {
    auto info = nt().file_information(h);
    if (!info) return std::nullopt;
    char buf[64];
    // Joins volume serial and file index in hex, so serial 0x1a2b and index 0x30 give "1a2b:30".
    // openLast only compares these strings for equality.
    std::snprintf(buf, sizeof buf, "%x:%llx", static_cast<unsigned>(info->volume_serial),
                  static_cast<unsigned long long>(info->file_index));
    return std::string(buf);
}

Nt::Opened Checks::openLast(sys::NtHandle dir, const std::string& name, std::uint32_t access, std::uint32_t share,
                            std::uint32_t options, std::uint32_t oa) {
    // The caller asked for the item itself, so a link is a valid result and is returned without
    // inspection.
    if ((options & sys::kOptOpenReparsePoint) != 0) return ntCreate(dir, name, access, share, options, oa);
    // The first open never follows: it holds whatever stands at the name, so its tag can be
    // examined before any normal open.
    Nt::Opened first = ntCreate(dir, name, access, share, options | sys::kOptOpenReparsePoint, oa);
    if (failed(first.status)) return first;
    auto at = nt().attribute_tag(first.handle);
    if (at && !isReparse(at->attributes)) {
        if (!entryIsLink(dir, name, oa)) return first;
        nt().close(first.handle);
        return Nt::Opened{0, sys::kStatusReparsePointEncountered};
    }
    // A reparse point whose tag cannot be read is refused along with the links.
    if (!at || isLinkTag(at->tag)) {
        nt().close(first.handle);
        return Nt::Opened{0, sys::kStatusReparsePointEncountered};
    }
    // A filter's placeholder: opened the normal way so the filter serves its data, and
    // accepted only when that is still the same file.
    auto id = fileID(first.handle);
    // The first handle stays open until this open is done, so its file cannot vanish and have its
    // ID given to another file in between.
    Nt::Opened again = ntCreate(dir, name, access, share, options, oa);
    nt().close(first.handle);
    if (failed(again.status)) return again;
    auto id2 = fileID(again.handle);
    // An ID that could not be read on either side counts as a mismatch.
    if (!id || !id2 || *id != *id2) {
        nt().close(again.handle);
        return Nt::Opened{0, sys::kStatusReparsePointEncountered};
    }
    return again;
}

// Opens a device path one component at a time, each relative to the handle of the directory before
// it, so renaming or replacing an earlier directory cannot redirect the later steps. For
// \Device\X\a\b\c it opens the root, steps through a and b, and leaves c to openLast.
Nt::Opened Checks::walkOpen(const std::string& nt_path, std::uint32_t access, std::uint32_t share,
                            std::uint32_t options, bool dont_reparse) {
    WinRoot r = splitWinRoot(nt_path);
    for (const auto& c : r.components) {
        // Dot names are refused before anything is opened, because native paths do not resolve
        // them as Win32 does.
        if (c == "." || c == "..") return Nt::Opened{0, sys::kStatusObjectNameInvalid};
    }
    std::uint32_t oa = dont_reparse ? sys::kObjDontReparse : 0;
    // A path that is only a volume root has no last component, so the root itself is opened with
    // the caller's rights.
    if (r.components.empty()) {
        Nt::Opened o = ntCreate(0, r.root, access, share, options | sys::kOptOpenReparsePoint, oa);
        return checkDir(o, true);
    }
    constexpr std::uint32_t kDirOpts = sys::kOptOpenReparsePoint | sys::kOptBackupIntent | sys::kOptDirectory;
    Nt::Opened cur = checkDir(ntCreate(0, r.root, sys::kFileReadAttributes, sys::kShareAll, kDirOpts, oa), true);
    if (failed(cur.status)) return cur;
    for (std::size_t i = 0; i + 1 < r.components.size(); ++i) {
        Nt::Opened next = stepOnTheWay(cur.handle, r.components[i], oa);
        // The parent is closed whether or not the step succeeded, so one directory handle at most
        // is carried from round to round.
        nt().close(cur.handle);
        // A directory missing on the way makes the path missing, not just a name.
        if (next.status == sys::kStatusObjectNameNotFound) next.status = sys::kStatusObjectPathNotFound;
        if (failed(next.status)) return next;
        cur = next;
    }
    Nt::Opened last = openLast(cur.handle, r.components.back(), access, share, options, oa);
    nt().close(cur.handle);
    return last;
}

Error Checks::ntOpenError(std::uint32_t status) const {
    // A file standing where a directory is needed is reported as a missing path, so it ends up
    // marked as not existing below.
    if (status == sys::kStatusNotADirectory) status = sys::kStatusObjectPathNotFound;
    if (status == sys::kStatusReparsePointEncountered) return err(errReparseOnTheWay()).with_ntstatus(status);
    if (status == sys::kStatusNoNativeThread) return err(errWow64Redirection()).with_ntstatus(status);
    std::uint32_t dos = nt().status_to_dos_error(status);
    // A status without a Win32 counterpart is shown as its raw hex value.
    if (dos == 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "NTSTATUS 0x%x", static_cast<unsigned>(status));
        return Error(buf).with_ntstatus(status);
    }
    Error e = Error(nt().error_text(dos)).with_win32(dos).with_ntstatus(status);
    // Codes 2 and 3 are file not found and path not found; the mark lets callers test for absence
    // without knowing the codes.
    if (dos == 2 || dos == 3) e = std::move(e).with_not_exist();
    return e;
}

// Tries the whole path in one open with the don't-reparse flag where that is supported, and
// otherwise walks it component by component. The returned Handle owns the opened handle and closes
// it.
Result<Handle> Checks::openNoFollow(const std::string& win_path, std::uint32_t access, std::uint32_t share,
                                    std::uint32_t options) {
    auto ntp = ntPathOn(win_path);
    if (!ntp) return fail(pathError("open", win_path, errNotOnLocalVolume()));
    if (!nt().has_create_file()) return fail(pathError("open", win_path, errNoFollowUnavailable()));
    bool dr = dontReparse();
    if (dr) {
        Nt::Opened o = ntCreate(0, ntp->path, access, share, options, sys::kObjDontReparse);
        if (!failed(o.status)) return Handle(&nt(), o.handle);
        // Only these two statuses lead on to the walk: the flag was not accepted for this open, or
        // some reparse point was met. The second may be a filter's placeholder, which the walk can
        // tell from a link. Any other failure is final.
        if (o.status != sys::kStatusInvalidParameter && o.status != sys::kStatusReparsePointEncountered) {
            return fail(pathError("open", win_path, ntOpenError(o.status)));
        }
    }
    if (ntp->kind == 2 && !dr) return fail(pathError("open", win_path, errReparseOnTheWay()));
    Nt::Opened o = walkOpen(ntp->path, access, share, options, dr);
    if (failed(o.status)) return fail(pathError("open", win_path, ntOpenError(o.status)));
    return Handle(&nt(), o.handle);
}

// ---- stats and entries ------------------------------------------------------------------------

Result<DirEntry> Checks::statWith(const std::string& win_path, std::uint32_t options, bool lstat) {
    auto h = openNoFollow(win_path, sys::kFileReadAttributes, sys::kShareAll, options);
    if (!h) {
        auto code = h.error().win32();
        // Codes 32 and 5 are sharing violation and access denied. The parent directory can often
        // still describe such an item. For a plain stat a reparse entry is not accepted, since it
        // would describe the reparse point instead of what was asked for.
        if (code && (*code == 32 || *code == 5)) {
            if (auto e = dirEntryOf(win_path); e && (lstat || !isReparse(e->attrs))) return e;
        }
        return fail(h.error());
    }
    auto info = nt().file_information(h->get());
    if (!info) return fail(pathError("stat", win_path, Error("its information could not be read")));
    DirEntry e;
    // The information read from a handle has no name, so the name comes from the path as given.
    e.name = winBase(dropLongPrefix(win_path));
    e.attrs = info->attributes;
    if (isReparse(e.attrs)) {
        auto at = nt().attribute_tag(h->get());
        // Tag 0 makes isLinkTag answer yes, so a reparse point with an unreadable tag is typed as
        // a link.
        e.tag = at ? at->tag : 0;
    }
    e.created = info->created;
    e.accessed = info->accessed;
    e.modified = info->modified;
    e.size = info->size;
    return e;
}

Result<DirEntry> Checks::statStrict(const std::string& win_path) {
    // Without the open-reparse-point option a link at the end of the path is an error, not
    // something to resolve.
    return statWith(win_path, sys::kOptBackupIntent, false);
}

Result<DirEntry> Checks::lstatStrict(const std::string& win_path) {
    // With the option a link at the end is described itself, while links earlier in the path are
    // still refused.
    return statWith(win_path, sys::kOptOpenReparsePoint | sys::kOptBackupIntent, true);
}

// Reads the item's entry from its parent directory and never opens the item, which is why it can
// serve statWith for items that are locked or denied.
Result<DirEntry> Checks::dirEntryOf(const std::string& win_path) {
    std::string p = win_path;
    if (startsWithFold(p, "\\\\?\\globalroot\\device\\")) p = p.substr(14);
    p = dropLongPrefix(p);
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    for (auto& c : p) {
        if (c == '/') c = '\\';
    }
    WinRoot r = splitWinRoot(p);
    // A volume root has no parent directory and so no entry.
    if (r.components.empty() || !nt().has_query_directory()) return fail(err(errEntryNotFound()));
    const std::string& name = r.components.back();
    // The name is used as a search pattern, and these characters are wildcards there: a* would
    // return some other entry.
    if (name.find_first_of("*?<>\"") != std::string::npos) return fail(err(errEntryNotFound()));
    QN_TRY(auto dir, openNoFollow(winDir(p), sys::kFileListDirectory, sys::kShareAll,
                                  sys::kOptBackupIntent | sys::kOptDirectory));
    auto e = queryDirEntry(dir.get(), name);
    if (!e) return fail(err(errEntryNotFound()));
    return *e;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> Checks::entryAttributes(const std::string& win_path) {
    if (entryAttributesHook) return entryAttributesHook(win_path);
    // Without a current memo, every call queries the directory anew.
    ItemMemo* m = memo();
    if (m != nullptr) {
        // The key is the path exactly as written, so two spellings of one path are looked up
        // separately.
        if (auto it = m->entries_.find(win_path); it != m->entries_.end()) return it->second;
    }
    auto e = dirEntryOf(win_path);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> out;
    if (e) out = std::make_pair(e->attrs, e->tag);
    // Failures are remembered too, as an empty value, so a missing item is not queried again while
    // the memo lives.
    if (m != nullptr) m->entries_.emplace(win_path, out);
    return out;
}

std::optional<std::uint32_t> Checks::fileAttributes(const std::string& win_path) {
    if (fileAttributesHook) return fileAttributesHook(win_path);
    // Opens the item itself, so a link yields its own attributes. Any failure, in the open or in
    // the query, gives an empty result without a reason.
    auto h = openNoFollow(win_path, sys::kFileReadAttributes, sys::kShareAll,
                          sys::kOptOpenReparsePoint | sys::kOptBackupIntent);
    if (!h) return std::nullopt;
    auto at = nt().attribute_tag(h->get());
    if (!at) return std::nullopt;
    return at->attributes;
}

Result<std::string> Checks::finalPathOS(const std::string& win_path, std::uint32_t flags) {
    if (!nt().has_final_path()) return fail(pathError("open", win_path, errNoFinalPath()));
    // The no-recall option asks that opening the item for its name not bring back content stored
    // elsewhere.
    QN_TRY(auto h, openNoFollow(win_path, sys::kFileReadAttributes, sys::kShareAll,
                                sys::kOptOpenNoRecall | sys::kOptBackupIntent));
    QN_TRY(auto p, nt().final_path(h.get(), flags));
    // With this bit set the path is returned exactly as the system gave it.
    if ((flags & 0x2) != 0) return p;
    // Must come before the general prefix test: \\?\UNC\srv\share loses 8 characters and gets two
    // backslashes back, giving \\srv\share. The general rule would leave UNC\srv\share.
    if (startsWithFold(p, "\\\\?\\unc\\")) return "\\\\" + p.substr(8);
    if (p.starts_with("\\\\?\\")) return p.substr(4);
    return p;
}

// Calls each page by page, so when a later page fails the caller has already received the earlier
// entries. The reference is to a temporary entry that the callback may change or move from, but
// must not keep.
Status Checks::listDirectory(const std::string& win_path, const std::function<void(DirEntry&)>& each) {
    if (!nt().has_query_directory()) return fail(pathError("open", win_path, errEntryNotFound()));
    QN_TRY(auto dir, openNoFollow(win_path, sys::kFileListDirectory, sys::kShareAll,
                                  sys::kOptBackupIntent | sys::kOptDirectory));
    bool restart = true;
    for (;;) {
        auto page = nt().query_directory(dir.get(), "", false, restart, kListBuffer);
        // Only the first query starts from the beginning; repeating the restart would return the
        // same first page forever.
        restart = false;
        if (page.status == sys::kStatusNoMoreFiles) break;
        if (failed(page.status)) {
            // No such file means that nothing matched, so the listing ends normally instead of
            // failing.
            if (page.status == sys::kStatusNoSuchFile) break;
            return fail(pathError("readdir", win_path, ntOpenError(page.status)));
        }
        auto entries = parseFullDirInfo(page.bytes);
        // A page is parsed completely before any of its entries is delivered, so a malformed page
        // delivers none.
        if (!entries) return fail(pathError("readdir", win_path, Error("malformed directory answer")));
        for (auto& e : *entries) {
            if (e.name == "." || e.name == "..") continue;
            each(e);
        }
    }
    return ok();
}

}  // namespace qn::fs
