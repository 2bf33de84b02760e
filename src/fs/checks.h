#pragma once
// The checks every source path passes before the collector lists, stats or reads it:
// the open that follows no link (component by component, relative to the directory just
// opened), the strict stats and directory entries built on it, where links lead and
// whether that place may be read, and the refusal gate that joins them (cloud
// placeholders, list-only drives, shares, raw devices).
//
// Everything asks the system through sys::Nt and the machine facts below, so the rules
// run unchanged over the fake of tests.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "doublestar/fs.h"
#include "sys/nt.h"

namespace qn::fs {

// One drive as the inventory recorded it.
struct DriveFact {
    std::string letter;  // upper case, no colon
    bool in_list = false;
    bool contents_read = false;
    std::string reason;  // why not in the list, or why only listed
    std::string device;  // "\Device\HarddiskVolume3"
    std::string volume_guid_path;  // "\\?\Volume{...}\"
};

// What the checks need to know about the machine besides the native calls.
struct Machine {
    sys::Nt* nt = nullptr;
    // The inventory's drive records; none: every drive is accepted.
    std::function<std::vector<DriveFact>()> drives;
    // The list-only reason of a drive letter.
    std::function<std::optional<std::string>(const std::string& letter)> list_only_drive;
    // A path on a list-only volume ("\\?\Volume{...}\x"): the volume's name and reason.
    std::function<std::optional<std::pair<std::string, std::string>>(const std::string& path)> list_only_volume;
    // QueryDosDeviceW of "C:" or "Volume{...}".
    std::function<std::optional<std::string>(const std::string& name)> dos_device;
    // WOW64 and the Windows directory (for the redirected places).
    std::function<bool()> wow64;
    std::function<std::string()> windows_root;
};
// The inventory's and the system's answers.
Machine systemMachine();

// A directory entry as NtQueryDirectoryFile reports it (also the result of a strict stat).
struct DirEntry {
    std::string name;
    std::uint32_t attrs = 0;
    std::uint32_t tag = 0;  // only with the reparse-point attribute
    std::int64_t created = 0, accessed = 0, modified = 0, changed = 0;  // FILETIME
    std::int64_t size = 0;
};
// The entries of a FileFullDirectoryInformation answer; none when it is malformed.
std::optional<std::vector<DirEntry>> parseFullDirInfo(std::span<const std::uint8_t> bytes);

// A reparse tag that makes the item a link: the name-surrogate bit, or tag 0 (which no
// real filter uses; Wine shows its Unix symbolic links so).
bool isLinkTag(std::uint32_t tag);
bool isReparse(std::uint32_t attrs);
bool isCloudOnly(std::uint32_t attrs);
// The cloud-only text of an entry.
std::string cloudOnlyText(std::uint32_t attrs);

// Windows' attribute data, kept as the file information's own record.
struct Win32Attributes {
    std::uint32_t attrs = 0;
    std::int64_t created = 0, accessed = 0, modified = 0;
    std::int64_t size = 0;
};
doublestar::FileInfo entryFileInfo(const DirEntry& e, std::string name);
// The type bits a listing gives the entry: a link, a directory, or none.
doublestar::FileMode entryType(const DirEntry& e);

// The judgement of where a path leads.
struct LinkTarget {
    bool isLink = false;
    std::string text;
    std::string path;
    bool links = false;
    std::string why;
    bool outside = false;
    std::string drive;
    bool cloud = false;
    bool missing = false;
    std::string listPath(const class Checks& c) const;
};

// The verdict of the refusal gate.
struct Verdict {
    std::string why;
    bool cloud = false;
    std::uint32_t attrs = 0;
    std::string drive;
    bool isDir = false;
    bool known = false;
    bool outside = false;
    std::string target;
};

// The payload of a refusal of a cloud placeholder or a list-only drive.
struct CloudOnly {
    std::string why;
};

// An open handle, closed on destruction.
class Handle {
public:
    Handle() = default;
    Handle(sys::Nt* nt, sys::NtHandle h) : nt_(nt), h_(h) {}
    Handle(Handle&& o) noexcept : nt_(o.nt_), h_(o.h_) { o.h_ = 0; }
    Handle& operator=(Handle&& o) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    sys::NtHandle get() const { return h_; }
    explicit operator bool() const { return h_ != 0; }
    void reset();

private:
    sys::Nt* nt_ = nullptr;
    sys::NtHandle h_ = 0;
};

class Checks {
public:
    explicit Checks(Machine m);

    // While one lives on this thread, where the way to a path leads and what a directory
    // entry's attributes are is asked once and remembered: the steps of one file (stat,
    // refusals, host path, open) ask the same within milliseconds, and each asking opens
    // every directory on the way again. Opens are never remembered: whatever changes
    // meanwhile, the open that reads follows no link. A scope inside another of the same
    // Checks adds nothing; one per file, never longer.
    class ItemMemo {
    public:
        explicit ItemMemo(Checks& c);
        ~ItemMemo();
        ItemMemo(const ItemMemo&) = delete;
        ItemMemo& operator=(const ItemMemo&) = delete;

    private:
        friend class Checks;
        Checks& c_;
        std::map<std::string, LinkTarget, std::less<>> ways_;
        std::map<std::string, std::optional<std::pair<std::uint32_t, std::uint32_t>>, std::less<>> entries_;
    };

    sys::Nt& nt() const { return *m_.nt; }
    const Machine& machine() const { return m_; }

    // ---- the open that follows no link --------------------------------------------------
    struct NtPath {
        std::string path;  // "\Device\X\a\b"
        int kind = 0;      // 1 disk, 2 user-mode
    };
    std::optional<NtPath> ntPathOn(const std::string& win_path) const;
    bool dontReparse();
    Result<Handle> openNoFollow(const std::string& win_path, std::uint32_t access, std::uint32_t share,
                                std::uint32_t options);
    // The walk itself over an NT path: the handle, or the status that stopped it.
    sys::Nt::Opened walkOpen(const std::string& nt_path, std::uint32_t access, std::uint32_t share,
                             std::uint32_t options, bool dont_reparse);
    Error ntOpenError(std::uint32_t status) const;

    Result<DirEntry> statStrict(const std::string& win_path);
    Result<DirEntry> lstatStrict(const std::string& win_path);
    Result<DirEntry> dirEntryOf(const std::string& win_path);
    std::optional<std::pair<std::uint32_t, std::uint32_t>> entryAttributes(const std::string& win_path);
    std::optional<std::uint32_t> fileAttributes(const std::string& win_path);
    Result<std::string> finalPathOS(const std::string& win_path, std::uint32_t flags);
    Result<std::string> finalPathDOS(const std::string& win_path) { return finalPathOS(win_path, 0); }
    // The entries of a directory opened with no link on the way or at its end, handed to
    // `each` a page at a time: a folder of 100,000 entries is never held in this form.
    Status listDirectory(const std::string& win_path, const std::function<void(DirEntry&)>& each);

    // ---- link targets -------------------------------------------------------------------
    LinkTarget wayOf(const std::string& win_path);
    LinkTarget resolveLinkAt(const std::string& win_path);
    struct LinkRead {
        std::uint32_t tag = 0;
        std::string target;
        bool relative = false;
    };
    Result<LinkRead> reparseLinkAt(const std::string& win_path);
    Result<std::string> linkDest(const std::string& link_path, const LinkRead& link) const;
    bool wayFree(const std::string& dir);
    std::optional<std::string> volumeDevice(const std::string& volume_root) const;

    // ---- the refusal gate ---------------------------------------------------------------
    Verdict judgePath(const std::string& win_path);
    // For a view path; empty when it has no Windows form.
    Verdict contentRefusal(const std::string& view_path);
    // The open gate: an error refuses; a non-empty path is the view path to open instead.
    Result<std::string> openRefusal(const std::string& view_path);
    // The same gate; the path to open instead in its Windows form (any form a link gave).
    Result<std::string> openRefusalWin(const std::string& view_path);
    // The stat gate: whether the way ends on a list-only drive, or the refusal.
    Result<bool> statRefusal(const std::string& view_path);
    // Under WOW64, the same gate on the place WOW64 would redirect the path to.
    Status wow64Refusal(const std::string& win_path, bool for_stat);
    // Under WOW64 nothing may be asked without the thread that turned redirection off.
    Status wow64Ready(const std::string& path) const;
    // The link refusal of the copy: a way that leaves the allowed places, or a link at the
    // path.
    bool linkRefusal(const std::string& win_path);

    // The hooks the link rules ask through (tests replace them).
    std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(const std::string&)> entryAttributesHook;
    std::function<std::optional<std::uint32_t>(const std::string&)> fileAttributesHook;
    std::function<Result<DirEntry>(const std::string&)> lstatHook;
    std::function<Result<LinkRead>(const std::string&)> reparseLinkHook;
    std::function<bool(const std::string&)> wayFreeHook;

private:
    ItemMemo* memo();
    LinkTarget wayOfNow(const std::string& win_path);
    struct ComponentLink {
        bool link = false;
        LinkRead read;
        std::uint32_t attrs = 0;
    };
    Result<ComponentLink> componentLink(const std::string& path);
    struct WayStep {
        std::optional<std::string> next;  // the path through the first link
    };
    Result<WayStep> linkOnTheWay(LinkTarget& t, const std::string& path, bool include_last);
    void walk(LinkTarget& t, std::string path, bool include_last, bool check_names);
    bool judgeRoot(LinkTarget& t, const std::string& path, bool check_names);
    void judgeVolume(LinkTarget& t, const std::string& path);
    void judgeDevice(LinkTarget& t, const std::string& device, const std::string& path);
    void judgeDrive(LinkTarget& t, const std::string& path);
    std::optional<DriveFact> driveFact(const std::string& letter, bool* have_records) const;

    sys::Nt::Opened ntCreate(sys::NtHandle root, const std::string& name, std::uint32_t access, std::uint32_t share,
                             std::uint32_t options, std::uint32_t oa);
    sys::Nt::Opened checkDir(sys::Nt::Opened o, bool root = false);
    sys::Nt::Opened stepOnTheWay(sys::NtHandle dir, const std::string& name, std::uint32_t oa);
    sys::Nt::Opened openLast(sys::NtHandle dir, const std::string& name, std::uint32_t access, std::uint32_t share,
                             std::uint32_t options, std::uint32_t oa);
    std::optional<DirEntry> queryDirEntry(sys::NtHandle dir, const std::string& name);
    bool entryIsLink(sys::NtHandle dir, const std::string& name, std::uint32_t oa);
    std::optional<std::string> fileID(sys::NtHandle h);
    Result<DirEntry> statWith(const std::string& win_path, std::uint32_t options, bool accept_reparse_entry);

    Machine m_;
    std::once_flag dont_reparse_once_;
    bool dont_reparse_ = false;
    std::mutex refusing_mu_;
    std::set<std::string> refusing_devices_;
    std::mutex memo_mu_;
    std::vector<std::pair<std::thread::id, ItemMemo*>> memos_;
};

// "op path: text", keeping the cause's facts.
Error pathError(const std::string& op, const std::string& path, const Error& cause);

}  // namespace qn::fs
