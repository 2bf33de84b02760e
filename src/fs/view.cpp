#include "fs/view.h"

#include <algorithm>
#include <deque>

#include "drives/names.h"
#include "fs/errors.h"
#include "fs/winpath.h"

namespace qn::fs {
namespace {

constexpr std::uint32_t kReadAccess = sys::kFileListDirectory;  // FILE_READ_DATA
constexpr std::uint32_t kReadOptions = sys::kOptNonDirectory | sys::kOptSequentialOnly | sys::kOptBackupIntent;

std::string trimSlashes(std::string_view p) {
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return std::string(p);
}

std::string baseName(const std::string& view_path) {
    std::size_t slash = view_path.find_last_of('/');
    return slash == std::string::npos ? view_path : view_path.substr(slash + 1);
}

// Reads through the Nt the handle came from (a test's fake, or the system).
class HandleReader final : public collector::Reader {
public:
    HandleReader(sys::Nt& nt, Handle h) : nt_(nt), h_(std::move(h)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return nt_.read(h_.get(), buf); }

private:
    sys::Nt& nt_;
    Handle h_;
};

bool isLinkInfo(const DirEntry& e) { return isReparse(e.attrs) && isLinkTag(e.tag); }

}  // namespace

RawOpen noRawReads() {
    return [](const std::string&, bool) -> Result<std::unique_ptr<RawItem>> {
        return fail("raw reads are not available");
    };
}

RawOpen rawNtfsReads(VolumeOpener opener) {
    auto files = std::make_shared<RawFiles>(std::move(opener));
    return [files](const std::string& win_path, bool metafile) { return files->open(win_path, metafile); };
}

RawOpen systemRawReads() {
    return rawNtfsReads([](const std::string& letter) -> Result<std::shared_ptr<ntfs::Volume>> {
        QN_TRY(auto device, ntfs::openRawVolume("\\\\.\\" + letter + ":"));
        return ntfs::Volume::open(std::move(device));
    });
}

bool CheckedFS::rawOnlyMetafile(const std::string& view_path, const std::string& win_path) const {
    return isNTFSMetafilePath(view_path) && onNtfsPartition(win_path);
}

bool CheckedFS::RawOnlyMetafile(const std::string& view_path) const {
    auto win = windowsOSPath(view_path);
    return win && rawOnlyMetafile(trimSlashes(view_path), *win);
}

CheckedFS::CheckedFS(std::shared_ptr<Checks> checks, std::vector<std::string> drive_list, RawOpen raw,
                     std::vector<std::string> ntfs_partitions)
    : checks_(std::move(checks)),
      drives_(std::move(drive_list)),
      raw_(std::move(raw)),
      partitions_(std::move(ntfs_partitions)) {
    for (auto& d : drives_) d = drives::upper(d);
    for (auto& d : partitions_) d = drives::upper(d);
    std::sort(drives_.begin(), drives_.end());
}

bool CheckedFS::onNtfsPartition(const std::string& win_path) const {
    if (!isDrivePath(win_path)) return false;
    return std::find(partitions_.begin(), partitions_.end(), drives::upper(win_path.substr(0, 1))) !=
           partitions_.end();
}

Result<std::string> CheckedFS::gateOpen(const std::string& view_path) {
    auto win = windowsOSPath(view_path);
    if (!win) return fail(Error("open " + view_path + ": not a path on a drive").with_not_exist());
    if (oddWinNames(*win)) return fail(pathError("open", view_path, errOddName()));
    QN_TRY_STATUS(checks_->wow64Ready(*win));
    QN_TRY(auto instead, checks_->openRefusalWin(view_path));
    std::string use = instead.empty() ? *win : instead;
    QN_TRY_STATUS(checks_->wow64Refusal(use, false));
    return use;
}

Result<std::vector<doublestar::DirEntry>> CheckedFS::ReadDir(std::string_view path) {
    // Gathered in blocks, then moved into a list made once at its size: a vector grown by
    // doubling would hold a big folder's entries twice at its last growth and again when
    // trimmed, and the listing is kept (cached) while its source is expanded.
    std::deque<doublestar::DirEntry> gathered;
    QN_TRY_STATUS(eachEntry(path, [&](doublestar::DirEntry& e) { gathered.push_back(std::move(e)); }));
    std::vector<doublestar::DirEntry> out;
    out.reserve(gathered.size());
    while (!gathered.empty()) {
        out.push_back(std::move(gathered.front()));
        gathered.pop_front();
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

Status CheckedFS::ReadDirEach(std::string_view path, const std::function<void(const doublestar::DirEntry&)>& each) {
    return eachEntry(path, [&](doublestar::DirEntry& e) { each(e); });
}

Status CheckedFS::eachEntry(std::string_view path, const std::function<void(doublestar::DirEntry&)>& each) {
    std::string p = trimSlashes(path);
    if (p.empty() || p == ".") {
        for (const auto& drive : drives_) {
            doublestar::DirEntry e{drive, doublestar::ModeDir};
            each(e);
        }
        return ok();
    }
    QN_TRY(auto win, gateOpen(p));
    doublestar::DirEntry d;
    return checks_->listDirectory(win, [&](DirEntry& e) {
        d.name = std::move(e.name);
        d.type = entryType(e);
        each(d);
    });
}

Result<doublestar::FileInfo> CheckedFS::Stat(std::string_view path) {
    std::string p = trimSlashes(path);
    if (p.empty() || p == ".") {
        doublestar::FileInfo fi;
        fi.name = ".";
        fi.mode = doublestar::ModeDir | 0555;
        return fi;
    }
    auto win = windowsOSPath(p);
    if (!win) return fail(Error("stat " + p + ": not a path on a drive").with_not_exist());
    if (p.find('/') == std::string::npos &&
        std::find(drives_.begin(), drives_.end(), drives::upper(p)) == drives_.end()) {
        return fail(Error("stat " + p + ": not in the drive list").with_not_exist());
    }
    if (rawOnlyMetafile(p, *win) && raw_) {
        QN_TRY(auto item, raw_(*win, true));
        doublestar::FileInfo fi;
        fi.name = baseName(p);
        fi.size = static_cast<std::int64_t>(item->size());
        fi.mode = 0444;
        return fi;
    }
    if (oddWinNames(*win)) return fail(pathError("stat", p, errOddName()));
    QN_TRY_STATUS(checks_->wow64Ready(*win));
    QN_TRY_STATUS(checks_->statRefusal(p));
    QN_TRY_STATUS(checks_->wow64Refusal(*win, true));
    // The links on the way were judged above; the item is looked at where they lead.
    LinkTarget way = checks_->wayOf(streamBase(*win));
    std::string at = way.links ? way.path + (win->substr(streamBase(*win).size())) : *win;
    auto st = checks_->lstatStrict(at);
    if (!st) return fail(pathError("stat", p, st.error()));
    if (isLinkInfo(*st)) {
        // A link whose target may be read is seen as its target; any other stays a link.
        LinkTarget l = checks_->resolveLinkAt(at);
        if (l.isLink && !l.outside && l.why.empty() && !l.cloud) {
            if (auto target = checks_->statStrict(l.path); target && !isLinkInfo(*target)) {
                return entryFileInfo(*target, baseName(p));
            }
        }
    }
    return entryFileInfo(*st, baseName(p));
}

Result<std::unique_ptr<collector::Reader>> CheckedFS::Open(std::string_view path) {
    std::string p = trimSlashes(path);
    if (auto w = windowsOSPath(p); w && rawOnlyMetafile(p, *w) && raw_) {
        QN_TRY(auto item, raw_(*w, true));
        return std::unique_ptr<collector::Reader>(std::move(item));
    }
    QN_TRY(auto win, gateOpen(p));
    auto h = checks_->openNoFollow(win, kReadAccess, sys::kShareAll, kReadOptions);
    if (h) return std::unique_ptr<collector::Reader>(new HandleReader(checks_->nt(), std::move(*h)));
    // Windows would not open it: on an NTFS partition the raw volume may, unless the
    // file is simply not there (metafiles are never there for Windows).
    const Error& e = h.error();
    bool missing = e.is_not_exist() && !winBase(win).starts_with("$");
    bool refused = e.is(errReparseOnTheWay()) || e.is(errNotOnLocalVolume()) || e.is(errWow64Redirection());
    if (!onNtfsPartition(win) || missing || refused || !raw_) return fail(e);
    auto raw = raw_(win, false);
    if (raw) return std::unique_ptr<collector::Reader>(std::move(*raw));
    return fail(Error(e.text() + " (and from the raw volume: " + raw.error().text() + ")", e));
}

Result<std::unique_ptr<collector::Reader>> CheckedFS::OpenRaw(std::string_view path) {
    std::string p = trimSlashes(path);
    QN_TRY(auto win, gateOpen(p));
    if (!raw_ || !onNtfsPartition(win)) return fail(Error("raw reads are not available for " + win));
    QN_TRY(auto item, raw_(win, false));
    return std::unique_ptr<collector::Reader>(std::move(item));
}

bool CheckedFS::IsLink(std::string_view path, const doublestar::DirEntry& entry) {
    if ((entry.type & (doublestar::ModeSymlink | doublestar::ModeIrregular)) == 0) return false;
    auto win = windowsOSPath(path);
    return !win || checks_->linkRefusal(*win);
}

Result<std::string> CheckedFS::RealPath(std::string_view path) {
    std::string p = trimSlashes(path);
    auto win = windowsOSPath(p);
    if (!win) return fail(Error("realpath " + p + ": not a path on a drive"));
    LinkTarget w = checks_->wayOf(*win);
    if (w.outside || w.cloud) {
        return fail(Error(std::string(w.links ? "on the way, through a link to " : "on the way to ") + w.path + ": " +
                          w.why));
    }
    std::string at = w.links ? w.path : *win;
    LinkTarget l = checks_->resolveLinkAt(at);
    std::string target = at;
    if (l.isLink) {
        if (l.outside || l.cloud || (!l.why.empty() && l.drive.empty())) {
            std::string prefix = l.text.empty() ? "through a link: " : "through a link to " + l.text + ": ";
            return fail(Error(prefix + l.why));
        }
        target = l.path;
    }
    std::string real;
    auto ntp = checks_->ntPathOn(target);
    if (ntp && ntp->kind == 2) {
        real = target;
    } else {
        QN_TRY(auto fin, checks_->finalPathDOS(target));
        if (fin.starts_with("\\\\") || fin.starts_with("//")) return fail(err(errNetworkShare()));
        real = fin;
    }
    std::string out = asciiLower(real);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::shared_ptr<CheckedFS> newSourceFS(const std::vector<std::string>& drive_list,
                                       const std::vector<std::string>& content_drives, RawOpen raw) {
    auto checks = std::make_shared<Checks>(systemMachine());
    std::vector<std::string> partitions;
    if (raw) {
        for (const auto& d : content_drives) {
            auto mft = raw(drives::upper(d) + ":\\$MFT", true);
            if (mft) partitions.push_back(d);
        }
    }
    return std::make_shared<CheckedFS>(std::move(checks), drive_list, std::move(raw), std::move(partitions));
}

}  // namespace qn::fs
