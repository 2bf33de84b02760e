// Where a path really leads: the links on its way and at its end, read and resolved
// step by step without letting Windows follow anything, and a verdict on each place.
#include <thread>

#include "base/text.h"
#include "drives/names.h"
#include "fs/checks.h"
#include "fs/errors.h"
#include "fs/reparse.h"
#include "fs/winpath.h"

namespace qn::fs {
namespace {

// The 31st link is still followed and the 32nd refuses. The refusal text in walk spells the number
// out, so change both together.
constexpr int kMaxLinks = 31;
// Bounds the set. Once it is full, a further refusing device is simply tried again on each call,
// with the same result.
constexpr std::size_t kMaxRefusingDevices = 64;

// The hard verdict: it replaces a list-only one already noted and clears its drive, so a refused
// target never carries a list-only drive.
void refuse(LinkTarget& t, std::string why) {
    t.why = std::move(why);
    t.outside = true;
    t.drive.clear();
}

void listOnly(LinkTarget& t, std::string why, std::string drive) {
    // The first list-only place wins and a refusal is never softened. The verdict therefore
    // survives later hops: a way through a list-only drive stays list-only even when it ends on a
    // drive that is read.
    if (!t.drive.empty() || t.outside) return;
    t.why = std::move(why);
    t.drive = std::move(drive);
}

bool contains(const std::string& text, const Error& named) { return text.find(named.text()) != std::string::npos; }

// An NT-style target in DOS form.
Result<std::string> dosTarget(const std::string& target) {
    auto driveOf = [](const std::string& s) -> Result<std::string> {
        return joinWin(s.substr(0, 2) + "\\", s.substr(2));
    };
    std::string out;
    if (startsWithFold(target, "\\??\\") || startsWithFold(target, "\\\\?\\")) {
        std::string rest = target.substr(4);
        if (startsWithFold(rest, "unc\\")) {
            out = "\\\\" + rest.substr(4);
        } else if (isDrivePath(rest) && rest.size() == 2) {
            // With nothing after the colon, the prefixed form names the volume device and not its
            // root directory.
            return fail(err(errRawDevice()));
        } else if (isDrivePath(rest)) {
            out = *driveOf(rest);
        } else if (startsWithFold(rest, "volume{")) {
            // The volume itself (nothing after its name) is a raw device.
            std::size_t close = rest.find('}');
            if (close == std::string::npos || close + 1 == rest.size()) return fail(err(errRawDevice()));
            out = "\\\\?\\" + rest;
        } else if (startsWithFold(rest, "globalroot\\")) {
            // Cuts ten of the eleven matched characters to keep the backslash:
            // "GLOBALROOT\Device\X" becomes "\Device\X".
            out = rest.substr(10);
        } else {
            return fail(err(errUncheckable()));
        }
        // Tested on the converted form, so that a raw device reached through a prefix is refused
        // like one named directly.
        if (isRawNTDevice(out)) return fail(err(errRawDevice()));
        return out;
    }
    if (isRawNTDevice(target)) return fail(err(errRawDevice()));
    if (startsWithFold(target, "\\device\\") || target.starts_with("\\\\")) return target;
    if (isDrivePath(target)) return driveOf(target);
    return fail(err(errUncheckable()));
}

}  // namespace

std::string LinkTarget::listPath(const Checks& c) const {
    // drive holds a letter, a volume name or a user-mode device name. Only for the last is a
    // volume GUID path rewritten onto its device; when the device cannot be asked, the path stays
    // as it is.
    if (!drive.empty() && startsWithFold(path, "\\\\?\\volume{") && isUserModeDeviceName(drive)) {
        WinRoot r = splitWinRoot(path);
        if (auto dev = c.volumeDevice(r.root)) return joinParts(*dev + "\\", r.components);
    }
    return path;
}

Result<Checks::LinkRead> Checks::reparseLinkAt(const std::string& win_path) {
    if (reparseLinkHook) return reparseLinkHook(win_path);
    // Opens the link itself and not its target, with no access rights asked for and no recall of
    // cloud content.
    QN_TRY(auto h, openNoFollow(win_path, 0, sys::kShareAll,
                                sys::kOptOpenReparsePoint | sys::kOptOpenNoRecall | sys::kOptBackupIntent));
    auto data = nt().reparse_data(h.get());
    if (!data) {
        // This one code becomes errNotALink, which componentLink treats as an answer; other
        // failures pass through unchanged.
        if (data.error().win32() == 4390u) return fail(err(errNotALink()));
        return fail(data.error());
    }
    QN_TRY(auto link, parseReparseData(*data));
    return LinkRead{link.tag, link.target, link.relative};
}

Result<std::string> Checks::linkDest(const std::string& link_path, const LinkRead& link) const {
    // For a link at "C:\a\l": an absolute target stands alone, a relative one starting with a
    // backslash is joined to "C:\", and any other relative one to "C:\a".
    if (!link.relative) return dosTarget(link.target);
    if (link.target.starts_with("\\")) return joinWin(winRoot(link_path), link.target);
    return joinWin(winDir(link_path), link.target);
}

// ---- judging places --------------------------------------------------------------------------

bool Checks::judgeRoot(LinkTarget& t, const std::string& path, bool check_names) {
    if (check_names && oddWinNames(path)) {
        refuse(t, "a name Windows would change (a trailing dot or space, or a reserved device name such as nul or "
                  "com1) is not checked");
    } else if (startsWithFold(path, "\\\\?\\volume{")) {
        judgeVolume(t, path);
    } else if (path.starts_with("\\\\")) {
        // The volume GUID form also starts with two backslashes, so it has to be tested before
        // this branch or it would be refused as a share.
        refuse(t, "a network share (UNC), which is not read (issue #102)");
    } else if (startsWithFold(path, "\\device\\")) {
        std::string root = winRoot(path);
        judgeDevice(t, root.substr(0, root.size() - 1), path);
    } else if (isDrivePath(path)) {
        judgeDrive(t, path);
    } else {
        refuse(t, errUncheckable().text());
    }
    // True only for a refusal. A list-only verdict gives false, so the walk goes on and can still
    // find a place that must be refused.
    return t.outside;
}

void Checks::judgeVolume(LinkTarget& t, const std::string& path) {
    // The backslash added to both sides makes the names match whole, and lets a path that is just
    // the volume name match too.
    std::string low = asciiLower(path) + "\\";
    for (const auto& f : m_.drives ? m_.drives() : std::vector<DriveFact>{}) {
        if (!f.in_list || f.contents_read || f.volume_guid_path.empty()) continue;
        std::string guid = f.volume_guid_path;
        while (!guid.empty() && guid.back() == '\\') guid.pop_back();
        if (low.starts_with(asciiLower(guid) + "\\")) {
            listOnly(t, "on " + f.letter + ":, " + f.reason, f.letter);
            break;
        }
    }
    if (m_.list_only_volume) {
        if (auto hit = m_.list_only_volume(path)) listOnly(t, "on " + hit->first + ", " + hit->second, hit->first);
    }
    // Asked even after a list-only hit, because a refused device has to override that verdict.
    auto device = volumeDevice(winRoot(path));
    if (!device) {
        refuse(t, "the device of its volume could not be asked");
        return;
    }
    judgeDevice(t, *device, path);
}

void Checks::judgeDevice(LinkTarget& t, const std::string& device, const std::string& path) {
    if (auto net = networkDeviceMatch(device)) {
        refuse(t, "a network share (" + *net + "), which is not read (issue #102)");
    } else if (isRawDisk(device)) {
        refuse(t, errRawDevice().text());
    } else if (isUserModeDeviceName(device)) {
        std::string cut = device.substr(0, device.find('}') + 1);
        listOnly(t,
                 "cloud or virtual drive: on " + cut +
                     ", a volume of a file system served by a program (WinFsp or Dokan); listed, contents not read so "
                     "as not to download them (issue #103)",
                 cut);
    } else if (isDiskDeviceName(device)) {
        // A local disk volume: read.
    } else {
        // The device test is an allowlist: a kind not recognized above is refused, not assumed to
        // be local.
        refuse(t, "on the device " + device + ", which is not checked (" + path + ")");
    }
}

void Checks::judgeDrive(LinkTarget& t, const std::string& path) {
    std::string letter = drives::upper(path.substr(0, 1));
    if (m_.list_only_drive) {
        if (auto reason = m_.list_only_drive(letter)) {
            listOnly(t, "on " + letter + ":, " + *reason, letter);
            return;
        }
    }
    bool have = false;
    auto fact = driveFact(letter, &have);
    // have tells "no records at all", which accepts the drive, from "records without this letter",
    // which refuses it.
    if (!have) return;
    if (!fact) {
        refuse(t, "on " + letter +
                      ":, which is not in the drive list of this collection (a drive of another logon session, or one "
                      "that appeared after the collection started)");
    } else if (!fact->in_list) {
        refuse(t, "on " + letter + ":, " + fact->reason);
    }
}

// ---- links on the way ------------------------------------------------------------------------

Result<Checks::ComponentLink> Checks::componentLink(const std::string& path) {
    std::string q = winQueryPath(path);
    ComponentLink out;
    std::uint32_t tag = 0;
    if (auto e = entryAttributes(q)) {
        out.attrs = e->first;
        tag = e->second;
    } else if (auto a = fileAttributes(q)) {
        out.attrs = *a;
        // This source gives no tag, so a link is assumed and the reparse data decides. If that
        // says "not a link", the nonzero tag below makes the item an ordinary component.
        tag = sys::kTagNameSurrogateBit;
    } else {
        auto st = lstatHook ? lstatHook(q) : lstatStrict(q);
        // Only proven absence ends here; after any other stat failure the reparse data is still
        // tried.
        if (!st && st.error().is_not_exist()) return fail(err(errTargetMissing()));
        auto read = reparseLinkAt(q);
        if (read) {
            out.link = true;
            out.read = *read;
            out.attrs = sys::kAttrReparsePoint;
            return out;
        }
        if (read.error().is(errNotALink())) return out;
        // Passed on unwrapped so that walk can give it its own refusal text.
        if (contains(read.error().text(), errNotOnLocalVolume())) return fail(read.error());
        return fail(format("the attributes of %s could not be read", path));
    }
    // A reparse point that is no link counts as an ordinary component; its attributes go back for
    // the cloud test in linkOnTheWay.
    if (!isReparse(out.attrs) || !isLinkTag(tag)) return out;
    auto read = reparseLinkAt(q);
    if (!read) {
        // A reparse point with tag 0 whose data says "not a link" contradicts itself (Wine
        // shows its Unix links so): a link whose target cannot be read.
        if (read.error().is(errNotALink())) {
            if (tag != 0) return out;
            return fail(format("the link %s could not be read (%s)", path,
                               "its directory entry marks a reparse point of tag 0, and it has no reparse data"));
        }
        return fail(format("the link %s could not be read (%s)", path, read.error().text()));
    }
    out.link = true;
    out.read = *read;
    return out;
}

Result<Checks::WayStep> Checks::linkOnTheWay(LinkTarget& t, const std::string& path, bool include_last) {
    // Goes from the root down and stops at the first link, so a prefix is asked only after those
    // above it proved to be no links. For "C:\a\b\c" it asks "C:\a" and "C:\a\b", and the whole
    // path only with include_last.
    WinRoot r = splitWinRoot(path);
    std::size_t n = r.components.size();
    std::size_t upto = include_last ? n : (n == 0 ? 0 : n - 1);
    // A volume's root is never a link: the prefixes begin below it.
    for (std::size_t i = 1; i <= upto; ++i) {
        std::vector<std::string> head(r.components.begin(), r.components.begin() + static_cast<std::ptrdiff_t>(i));
        std::string prefix = joinParts(r.root, head);
        QN_TRY(auto cl, componentLink(prefix));
        if (cl.link) {
            QN_TRY(auto dest, linkDest(prefix, cl.read));
            std::string rest;
            // Collects what follows the link: if "C:\a" leads to "D:\x", "b\c" is joined to "D:\x"
            // and the caller starts over from there.
            for (std::size_t k = i; k < n; ++k) rest += (rest.empty() ? "" : "\\") + r.components[k];
            return WayStep{joinWin(dest, rest)};
        }
        // Only a directory with more of the path below it stops the way; the last component's own
        // cloud state is not judged here. The error merely ends the walk, as t already holds the
        // reason.
        if (isCloudOnly(cl.attrs) && i < n) {
            t.why = cloudOnlyText(cl.attrs);
            t.cloud = true;
            t.path = prefix;
            return fail(t.why);
        }
    }
    return WayStep{};
}

// Each round judges the place, then looks for the next link on it. It ends on a refusal, on an
// error, when no link is left, or at the link limit, which is also what ends a cycle.
void Checks::walk(LinkTarget& t, std::string path, bool include_last, bool check_names) {
    int followed = 0;
    for (;;) {
        t.path = path;
        if (judgeRoot(t, path, check_names)) return;
        auto step = linkOnTheWay(t, path, include_last);
        if (!step) {
            if (step.error().is(errTargetMissing())) {
                // A missing item is no refusal: outside stays false, and the caller decides what
                // absence means.
                t.missing = true;
            } else if (contains(step.error().text(), errNotOnLocalVolume())) {
                refuse(t, errNotOnLocalVolume().text());
            } else if (!t.cloud) {
                refuse(t, "the way to it could not be checked (" + step.error().text() + ")");
            }
            return;
        }
        if (!step->next) return;
        if (++followed > kMaxLinks) {
            refuse(t, "more than 31 links on the way to it");
            return;
        }
        t.links = true;
        path = *step->next;
        // From here on the path comes from a link's data and not from the caller, so its names are
        // checked as well.
        check_names = true;
    }
}

// A shortcut for the walk: one open of the whole directory path that fails if a reparse point is
// met. False means only "not proven free", and wayOfNow then checks component by component.
bool Checks::wayFree(const std::string& dir) {
    if (wayFreeHook) return wayFreeHook(dir);
    std::string device;
    if (isDrivePath(dir)) {
        bool have = false;
        auto fact = driveFact(dir.substr(0, 1), &have);
        if (fact && fact->in_list) device = fact->device;
    } else if (startsWithFold(dir, "\\\\?\\volume{")) {
        device = volumeDevice(winRoot(dir)).value_or("");
    } else if (startsWithFold(dir, "\\device\\")) {
        std::string root = winRoot(dir);
        device = root.substr(0, root.size() - 1);
    }
    if (device.empty() || !isDiskDeviceName(device) || oddWinNames(dir) || !dontReparse() ||
        !nt().has_create_file()) {
        return false;
    }
    std::string key = asciiLower(device);
    {
        std::lock_guard lock(refusing_mu_);
        if (refusing_devices_.contains(key)) return false;
    }
    WinRoot r = splitWinRoot(dir);
    std::string ntp = joinParts(device + "\\", r.components);
    auto o = ntCreate(0, ntp, sys::kFileReadAttributes, sys::kShareAll, sys::kOptBackupIntent | sys::kOptDirectory,
                      sys::kObjDontReparse);
    // The top bit of an NTSTATUS marks warnings and errors alike.
    if ((o.status & 0x80000000u) != 0) {
        // Taken as the device not accepting the flag, so later calls skip the open. Other failures
        // may concern this directory alone and are not remembered.
        if (o.status == sys::kStatusInvalidParameter) {
            std::lock_guard lock(refusing_mu_);
            if (refusing_devices_.size() < kMaxRefusingDevices) refusing_devices_.insert(key);
        }
        return false;
    }
    auto info = nt().file_information(o.handle);
    nt().close(o.handle);
    // Unreadable attributes count as a reparse point, which sends the path to the full walk.
    std::uint32_t attrs = info ? info->attributes : sys::kAttrReparsePoint;
    return (attrs & (sys::kAttrReparsePoint | sys::kAttrRecallOnOpen | sys::kAttrRecallOnDataAccess)) == 0;
}

// Kept per thread in the Checks itself, not in a thread_local: the runtime's would be
// allocated on first use and abort the program when that fails.
Checks::ItemMemo::ItemMemo(Checks& c) : c_(c) {
    std::lock_guard lock(c.memo_mu_);
    for (const auto& [thread, memo] : c.memos_) {
        if (thread == std::this_thread::get_id()) return;  // inside another: that one serves
    }
    c.memos_.emplace_back(std::this_thread::get_id(), this);
}

Checks::ItemMemo::~ItemMemo() {
    std::lock_guard lock(c_.memo_mu_);
    // Matched by pointer and not by thread, so a nested scope, which never registered, leaves the
    // outer one's entry in place.
    std::erase_if(c_.memos_, [this](const auto& m) { return m.second == this; });
}

Checks::ItemMemo* Checks::memo() {
    std::lock_guard lock(memo_mu_);
    for (const auto& [thread, memo] : memos_) {
        // The pointer is used after the lock is released, so a memo has to be destroyed on the
        // thread that made it.
        if (thread == std::this_thread::get_id()) return memo;
    }
    return nullptr;
}

LinkTarget Checks::wayOf(const std::string& win_path) {
    ItemMemo* m = memo();
    if (m == nullptr) return wayOfNow(win_path);
    // The key is the exact text: another spelling or case of the same path is worked out anew.
    if (auto it = m->ways_.find(win_path); it != m->ways_.end()) return it->second;
    LinkTarget t = wayOfNow(win_path);
    m->ways_.emplace(win_path, t);
    return t;
}

LinkTarget Checks::wayOfNow(const std::string& win_path) {
    LinkTarget t;
    t.path = win_path;
    if (judgeRoot(t, win_path, false)) return t;
    std::string dir = winDir(win_path);
    // Judges the way only, never a link at the path itself. "C:\x" has no directory between root
    // and item and needs no walk; for "C:\a\x" the walk is skipped when "C:\a" proves free.
    if (dir != win_path && !isWinRoot(dir) && (oddWinNames(dir) || !wayFree(dir))) {
        walk(t, win_path, false, false);
    }
    return t;
}

LinkTarget Checks::resolveLinkAt(const std::string& win_path) {
    LinkTarget t;
    auto cl = componentLink(win_path);
    if (!cl) {
        // Absence gives an empty result with isLink false, not a refusal.
        if (cl.error().is(errTargetMissing())) return t;
        // What could not be examined is reported as a link leading outside, so that doubt refuses.
        t.isLink = true;
        t.outside = true;
        t.why = cl.error().text();
        return t;
    }
    if (!cl->link) return t;
    t.isLink = true;
    t.links = true;
    t.text = cl->read.target;
    if (!cl->read.relative) {
        // Shows an absolute target in DOS form where there is one; otherwise the raw text from the
        // link stays.
        if (auto d = dosTarget(cl->read.target)) t.text = *d;
    }
    auto dest = linkDest(win_path, cl->read);
    if (!dest) {
        refuse(t, dest.error().text());
        t.path = t.text;
        return t;
    }
    walk(t, *dest, true, true);
    // A broken link gets a reason but is not marked outside; a list-only reason noted on the way
    // is kept instead.
    if (t.missing && t.why.empty()) t.why = errTargetMissing().text();
    return t;
}

}  // namespace qn::fs
