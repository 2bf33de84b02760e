// The refusal gate: before a path is opened, stat'ed or read, whether it may be, joining
// the way to it, the entry itself (cloud placeholders, list-only drives) and a link at it.
#include "drives/names.h"
#include "fs/checks.h"
#include "fs/errors.h"
#include "fs/winpath.h"

namespace qn::fs {
namespace {

std::string wayPrefix(const LinkTarget& w) {
    return std::string(w.links ? "on the way, through a link to " : "on the way to ") + w.path + ": ";
}

std::string linkPrefix(const LinkTarget& l) {
    if (l.text.empty()) return "through a link: ";
    return "through a link to " + l.text + ": ";
}

bool checkable(const std::string& p) {
    return isDrivePath(p) || p.starts_with("\\\\") || startsWithFold(p, "\\device\\");
}

Error cloudOnlyError(const std::string& op, const std::string& path, const std::string& why) {
    return Error(op + " " + path + ": " + why).with_payload(CloudOnly{why});
}

// The stream part of a path (":Zone.Identifier"), empty when there is none.
std::string streamOf(const std::string& p) {
    std::string base = streamBase(p);
    return p.substr(base.size());
}

// Under WOW64 the places Windows redirects for 32-bit programs, and where they lead.
std::optional<std::string> wow64Counterpart(const std::string& root, const std::string& path) {
    const std::pair<std::string, std::string> table[] = {
        {root + "\\Sysnative", root + "\\System32"},
        {root + "\\System32", root + "\\SysWOW64"},
        {root + "\\lastgood\\System32", root + "\\lastgood\\SysWOW64"},
        {root + "\\regedit.exe", root + "\\SysWOW64\\regedit.exe"},
    };
    std::string low = asciiLower(path);
    for (const auto& [from, to] : table) {
        std::string f = asciiLower(from);
        if (low == f || (low.starts_with(f) && low[f.size()] == '\\')) return to + path.substr(f.size());
    }
    return std::nullopt;
}

}  // namespace

Verdict Checks::judgePath(const std::string& win_path) {
    Verdict v;
    std::string p = streamBase(dropLongPrefix(win_path));
    if (!checkable(p)) {
        v.why = "not a Windows path that can be checked: " + p;
        v.outside = true;
        return v;
    }
    LinkTarget w = wayOf(p);
    if (w.outside) {
        v.why = wayPrefix(w) + w.why;
        v.outside = true;
        return v;
    }
    if (w.cloud) {
        v.why = wayPrefix(w) + w.why;
        v.cloud = true;
        v.known = true;
        return v;
    }
    const std::string place = w.path;
    if (isDrivePath(place) && m_.list_only_drive) {
        std::string letter = drives::upper(place.substr(0, 1));
        if (auto reason = m_.list_only_drive(letter)) {
            v.why = "on " + letter + ":, " + *reason;
            v.drive = letter;
        }
    }
    std::uint32_t tag = 0;
    if (auto e = entryAttributes(place)) {
        v.attrs = e->first;
        tag = e->second;
        v.known = true;
    } else if (auto a = fileAttributes(place)) {
        v.attrs = *a;
        v.known = true;
    }
    if (v.drive.empty() && v.known && isCloudOnly(v.attrs)) {
        v.why = cloudOnlyText(v.attrs);
        v.cloud = true;
    }
    if (v.known) v.isDir = (v.attrs & sys::kAttrDirectory) != 0;
    if (!v.cloud) {
        if (w.links) v.target = place;
        if (!w.drive.empty() && (w.links || v.drive.empty())) {
            v.why = wayPrefix(w) + w.why;
            v.drive = w.drive;
        }
    }
    if (!v.known || (isReparse(v.attrs) && isLinkTag(tag))) {
        LinkTarget l = resolveLinkAt(place);
        if (!l.isLink) return v;
        if (l.outside) {
            v.why = linkPrefix(l) + l.why;
            v.outside = true;
            v.drive.clear();
            v.cloud = false;
        } else if (!l.drive.empty()) {
            v.why = linkPrefix(l) + l.why;
            v.drive = l.drive;
        } else if (!l.why.empty()) {
            return v;
        } else {
            v.target = l.path;
            std::optional<std::uint32_t> ta;
            if (auto e = entryAttributes(l.path)) ta = e->first;
            else ta = fileAttributes(l.path);
            if (ta && isCloudOnly(*ta)) {
                v.why = linkPrefix(l) + cloudOnlyText(*ta);
                v.cloud = true;
                v.attrs = *ta;
                v.drive.clear();
            }
        }
    }
    return v;
}

Verdict Checks::contentRefusal(const std::string& view_path) {
    auto win = windowsOSPath(view_path);
    if (!win) return {};
    return judgePath(*win);
}

Result<std::string> Checks::openRefusal(const std::string& view_path) {
    QN_TRY(auto target, openRefusalWin(view_path));
    if (target.empty()) return target;
    return osToFSPath(target).value_or("");
}

Result<std::string> Checks::openRefusalWin(const std::string& view_path) {
    auto win = windowsOSPath(view_path);
    if (!win) return std::string();
    Verdict v = judgePath(*win);
    auto handOn = [&]() -> std::string { return v.target; };
    if (v.why.empty()) return handOn();
    if (!v.outside && !v.drive.empty() && streamBase(*win) == *win) {
        if (v.known && v.isDir) return handOn();
        if (!v.known || !v.isDir) {
            // The way with its links resolved, asked in the form Windows is asked in.
            std::string base = streamBase(*win);
            LinkTarget w = wayOf(base);
            std::string resolved = (w.outside || w.missing) ? base : w.path;
            auto st = lstatStrict(winQueryPath(resolved) + streamOf(*win));
            if ((!st && st.error().is_not_exist()) || (st && (st->attrs & sys::kAttrDirectory) != 0 &&
                                                       !(isReparse(st->attrs) && isLinkTag(st->tag)))) {
                return handOn();
            }
        }
    }
    if (v.outside) return fail(Error("open " + view_path + ": " + v.why));
    return fail(cloudOnlyError("open", view_path, v.why));
}

Result<bool> Checks::statRefusal(const std::string& view_path) {
    auto win = windowsOSPath(view_path);
    if (!win) return false;
    LinkTarget w = wayOf(streamBase(*win));
    if (w.outside) return fail(Error("stat " + view_path + ": " + wayPrefix(w) + w.why));
    if (w.cloud) return fail(cloudOnlyError("stat", view_path, wayPrefix(w) + w.why));
    return !w.drive.empty();
}

Status Checks::wow64Ready(const std::string& path) const {
    if (m_.wow64 && m_.wow64() && !nt().native_thread_ready()) {
        return fail(pathError("open", path, errWow64Redirection()));
    }
    return ok();
}

Status Checks::wow64Refusal(const std::string& win_path, bool for_stat) {
    if (!m_.wow64 || !m_.wow64()) return ok();
    QN_TRY_STATUS(wow64Ready(win_path));
    std::string root = m_.windows_root ? m_.windows_root() : std::string("C:\\Windows");
    auto other = wow64Counterpart(root, dropLongPrefix(win_path));
    if (!other) return ok();
    auto view = osToFSPath(*other);
    if (!view) return ok();
    if (for_stat) {
        if (auto r = statRefusal(*view); !r) return fail(r.error());
    } else {
        if (auto r = openRefusal(*view); !r) return fail(r.error());
    }
    return ok();
}

bool Checks::linkRefusal(const std::string& win_path) {
    std::string p = dropLongPrefix(win_path);
    LinkTarget w = wayOf(p);
    if (w.outside || w.cloud) return true;
    if (w.missing) return false;
    // Links on the way were judged above; the item is the one they lead to.
    if (w.links) p = w.path;
    if (auto e = entryAttributes(p)) return isReparse(e->first) && isLinkTag(e->second);
    auto a = fileAttributes(p);
    if (a && !isReparse(*a)) return false;
    auto read = reparseLinkAt(p);
    if (read) return true;
    return !(read.error().is(errNotALink()) || read.error().is_not_exist());
}

}  // namespace qn::fs
