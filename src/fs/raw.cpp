#include "fs/raw.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/text.h"
#include "base/utf.h"
#include "fs/winpath.h"
#include "run/panics.h"

namespace qn::fs {
namespace {

constexpr std::uint64_t kRootRecord = 5;
constexpr std::uint64_t kUpcaseRecord = 10;
constexpr std::size_t kUpcaseBytes = 131072;

std::uint16_t u16at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
std::uint64_t u64at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

bool upcaseEqual(const std::u16string& a, const std::u16string& b, const std::vector<char16_t>& table) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (table[a[i]] != table[b[i]]) return false;
    }
    return true;
}

Error nameError(const std::string& path, const std::string& component, const Error& cause) {
    return Error(format("%s: %q: %v (the raw NTFS reader looks names up as NTFS does, issue #207)", path, component,
                        cause),
                 cause);
}

struct Candidate {
    ntfs::FileRef ref;
    ntfs::Record rec;
    std::u16string name;
};

// Splits a cleaned path into its names ("." and empty skipped, ".." resolved).
std::vector<std::string> cleanParts(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!out.empty()) out.pop_back();
            continue;
        }
        out.push_back(part);
    }
    return out;
}

}  // namespace

#define QN_FS_RAW_ERROR(fn, text)                  \
    const Error& fn() {                            \
        static const Error e = Error::named(text); \
        return e;                                  \
    }
QN_FS_RAW_ERROR(errNoUpcase, "not an NTFS $UpCase table")
QN_FS_RAW_ERROR(errStaleEntry, "the MFT record is not the file the directory entry names")
QN_FS_RAW_ERROR(errRawLinkOnTheWay,
                "a symbolic link or junction on the way: not read from the raw volume (the OS goes to its target)")
#undef QN_FS_RAW_ERROR

bool isNTFSMetafilePath(const std::string& view_path) {
    if (view_path.size() < 3 || !std::isalpha(static_cast<unsigned char>(view_path[0])) || view_path[1] != '/') {
        return false;
    }
    std::string rest = view_path.substr(2);
    rest = rest.substr(0, rest.find(':'));
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= rest.size()) {
        std::size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        parts.push_back(rest.substr(i, j - i));
        i = j + 1;
    }
    static const std::set<std::string> kRoot{"$MFT",    "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap",
                                             "$Boot",   "$BadClus", "$Secure",  "$UpCase", "$Extend"};
    static const std::set<std::string> kExtend{"$ObjId", "$Quota", "$Reparse", "$UsnJrnl", "$RmMetadata"};
    if (parts.empty() || !kRoot.contains(parts[0])) return false;
    if (parts.size() == 1) return true;
    return parts[0] == "$Extend" && kExtend.contains(parts[1]);
}

std::u16string ntfsUnits(const std::string& utf8) { return to_utf16(utf8); }

Status ntfsRecordNames(ntfs::Volume& vol, const ntfs::Record& rec, ntfs::FileRef dir, const std::u16string& name) {
    if (!rec.magic_ok || !rec.in_use() || rec.base.value != 0) return fail(errStaleEntry());
    auto names = vol.fileNames(rec.number);
    if (!names) return fail(errStaleEntry());
    for (const auto& fn : *names) {
        if (ntfs::sameRecord(fn.parent, dir) && fn.name == name) return ok();
    }
    return fail(errStaleEntry());
}

Result<std::vector<char16_t>> readNTFSUpcase(ntfs::Volume& vol) {
    QN_TRY(auto rec, vol.record(kUpcaseRecord));
    auto root = vol.record(kRootRecord);
    if (!root) return fail(root.error());
    if (!ntfsRecordNames(vol, rec, ntfs::FileRef::of(kRootRecord, root->sequence), u"$UpCase")) {
        return fail(errNoUpcase());
    }
    QN_TRY(auto stream, vol.openMetadataStream(kUpcaseRecord));
    if (stream->size() != kUpcaseBytes) return fail(errNoUpcase());
    std::vector<std::uint8_t> bytes(kUpcaseBytes);
    std::size_t got = 0;
    while (got < bytes.size()) {
        QN_TRY(auto n, stream->read_at(got, std::span(bytes).subspan(got)));
        if (n == 0) return fail(errNoUpcase());
        got += n;
    }
    std::vector<char16_t> table(65536);
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    for (char16_t c = u'a'; c <= u'z'; ++c) {
        if (table[c] != c - u'a' + u'A') return fail(errNoUpcase());
    }
    for (char16_t c = u'A'; c <= u'Z'; ++c) {
        if (table[c] != c) return fail(errNoUpcase());
    }
    return table;
}

std::uint32_t rawReparseTag(ntfs::Volume& vol, std::uint64_t record) {
    try {
        auto attrs = vol.attributes(record);
        if (!attrs) return 0xFFFFFFFFu;
        for (const auto& a : *attrs) {
            if (a.type != ntfs::kAttrReparsePoint) continue;
            std::vector<std::uint8_t> head(4);
            if (a.resident) {
                if (a.value.size() < 4) return 0xFFFFFFFFu;
                std::memcpy(head.data(), a.value.data(), 4);
            } else {
                auto s = vol.openMetadataStream(record, ntfs::kAttrReparsePoint, a.name);
                if (!s) return 0xFFFFFFFFu;
                auto n = (*s)->read_at(0, head);
                if (!n || *n < 4) return 0xFFFFFFFFu;
            }
            return static_cast<std::uint32_t>(head[0] | head[1] << 8 | head[2] << 16) |
                   static_cast<std::uint32_t>(head[3]) << 24;
        }
        auto flags = vol.standardFlags(record);
        if (!flags || (*flags & 0x400) != 0) return 0xFFFFFFFFu;
        return 0;
    } catch (...) {
        return 0xFFFFFFFFu;
    }
}

namespace {

Result<Candidate> lookupIn(ntfs::Volume& vol, std::uint64_t dir_record, ntfs::FileRef dir,
                           const std::u16string& name, const std::vector<char16_t>* table) {
    std::vector<Candidate> all, exact;
    std::optional<std::pair<std::uint64_t, Error>> unread;
    bool unread_exact = false;
    auto add = [](std::vector<Candidate>& list, const Candidate& c) {
        for (const auto& k : list) {
            if (k.ref.record() == c.ref.record()) return;
        }
        list.push_back(c);
    };
    auto walked = vol.forEachIndexEntry(dir_record, [&](const ntfs::IndexEntry& e) -> Status {
        const auto& b = e.bytes;
        if (b.size() < 82) return ok();
        if ((u16at(b, 12) & 0x2) != 0) return ok();
        std::size_t len = b[80];
        if (len == 0 || u16at(b, 10) < 66 + 2 * len || b.size() < 82 + 2 * len) return ok();
        std::u16string entry_name(len, u'\0');
        for (std::size_t i = 0; i < len; ++i) entry_name[i] = static_cast<char16_t>(u16at(b, 82 + 2 * i));
        ntfs::FileRef ref{u64at(b, 0)}, parent{u64at(b, 16)};
        if (!ntfs::sameRecord(parent, dir)) return ok();
        bool is_exact = entry_name == name;
        if (!is_exact && (table == nullptr || !upcaseEqual(entry_name, name, *table))) return ok();
        auto rec = vol.record(ref.record());
        if (!rec) {
            if (!unread) unread.emplace(ref.record(), rec.error());
            unread_exact = unread_exact || is_exact;
            return ok();
        }
        if (!ntfs::sameRecord(ntfs::FileRef::of(rec->number, rec->sequence), ref)) return ok();
        if (!ntfsRecordNames(vol, *rec, dir, entry_name)) return ok();
        Candidate c{ntfs::FileRef::of(rec->number, rec->sequence), std::move(*rec), entry_name};
        add(all, c);
        if (is_exact) add(exact, c);
        return ok();
    });
    QN_TRY_STATUS(walked);
    if (unread) {
        if (exact.size() == 1 && !unread_exact) return exact[0];
        return fail(format("the MFT record %d of an entry with this name did not read (%v): which file NTFS has at "
                           "this name is not known, none is read",
                           static_cast<long long>(unread->first), unread->second));
    }
    if (all.size() == 1) return all[0];
    if (exact.size() == 1) return exact[0];
    if (!all.empty()) {
        return fail(format("%d files in its directory have this name as NTFS compares names (the volume's $UpCase "
                           "table) and none has exactly this name: none is read",
                           static_cast<int>(all.size())));
    }
    if (table == nullptr) {
        return fail(
            "no file in its directory has exactly this name (the volume's $UpCase table could not be read: only exact "
            "names were compared)");
    }
    return fail("no file in its directory has this name as NTFS compares names (the volume's $UpCase table)");
}

}  // namespace

Result<NtfsFound> ntfsLookupPath(ntfs::Volume& vol, const std::string& path) {
    QN_TRY(auto root, vol.record(kRootRecord));
    NtfsFound cur{root, ntfs::FileRef::of(kRootRecord, root.sequence), ntfs::FileRef{}, u"."};
    auto upcase = readNTFSUpcase(vol);
    const std::vector<char16_t>* table = upcase ? &*upcase : nullptr;
    auto parts = cleanParts(path);
    std::string previous = ".";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0 && (rawReparseTag(vol, cur.ref.record()) & 0x20000000u) != 0) {
            return fail(nameError(path, previous, errRawLinkOnTheWay()));
        }
        auto c = lookupIn(vol, cur.ref.record(), cur.ref, ntfsUnits(parts[i]), table);
        if (!c) return fail(nameError(path, parts[i], c.error()));
        cur = NtfsFound{std::move(c->rec), c->ref, cur.ref, std::move(c->name)};
        previous = parts[i];
    }
    return cur;
}

// ---- the item and its check ----------------------------------------------------------------------

RawItem::RawItem(std::shared_ptr<ntfs::Volume> vol, ntfs::Record rec, std::unique_ptr<ntfs::Stream> stream,
                 std::string via)
    : vol_(std::move(vol)), rec_(std::move(rec)), stream_(std::move(stream)), via_(std::move(via)) {}

Result<std::size_t> RawItem::Read(std::span<std::uint8_t> buf) {
    QN_TRY(auto n, stream_->read_at(pos_, buf));
    pos_ += n;
    return n;
}

Status checkRawItem(const std::string& view_path, RawItem& item) {
    if (view_path.size() < 2 || !std::isalpha(static_cast<unsigned char>(view_path[0])) || view_path[1] != '/') {
        return fail(format("%s is not a path on a volume: its raw read is not checked, so it is not read (issue #207)",
                           view_path));
    }
    std::string inside = "/" + view_path.substr(2);
    inside = inside.substr(0, inside.find(':'));
    Result<NtfsFound> found = fail("not looked up");
    try {
        found = ntfsLookupPath(item.volume(), inside);
    } catch (...) {
        return fail(format("error parsing NTFS volume: %s", run::panicValue(std::current_exception())));
    }
    if (!found) {
        return fail(Error(format("the raw read of %s was not checked (%v): not read", view_path, found.error()),
                          found.error()));
    }
    const ntfs::Record& rec = item.record();
    try {
        bool same = (!rec.header_number || *rec.header_number == found->ref.record()) &&
                    found->ref.sequence() == rec.sequence &&
                    ntfsRecordNames(item.volume(), rec, found->dir, found->name).has_value();
        if (!same) {
            std::string read = rec.header_number
                                   ? format("the MFT record %d", static_cast<long long>(*rec.header_number))
                                   : std::string("a record of the NTFS 3.0 layout (which does not hold its own number)");
            return fail(format("%s: the raw reader read %s, but NTFS has the MFT record %d at this name: not read "
                               "(issue #207)",
                               view_path, read, static_cast<long long>(found->ref.record())));
        }
    } catch (...) {
        return fail(format("the raw read of %s was not checked: parsing failed (%s) (issue #207)", view_path,
                           run::panicValue(std::current_exception())));
    }
    return ok();
}

Result<std::string> rawSourceOf(const std::string& view_path, const std::string& target_win_path) {
    if (target_win_path.empty()) return view_path;
    auto target = osToFSPath(target_win_path);
    if (!target) return fail("the place " + target_win_path + " has no drive path: not read from the raw volume");
    std::size_t last = view_path.find_last_of('/');
    std::size_t colon = view_path.find(':', last == std::string::npos ? 0 : last + 1);
    if (colon != std::string::npos) *target += view_path.substr(colon);
    return *target;
}

// ---- opening from the raw volume ----------------------------------------------------------------

Result<std::shared_ptr<ntfs::Volume>> RawFiles::volume(const std::string& letter) {
    std::lock_guard lock(mu_);
    if (auto it = volumes_.find(letter); it != volumes_.end()) return it->second;
    QN_TRY(auto vol, opener_(letter));
    volumes_[letter] = vol;
    return vol;
}

Result<std::unique_ptr<RawItem>> RawFiles::open(const std::string& win_path, bool metafile) {
    auto view = osToFSPath(win_path);
    if (!view || !isDrivePath(win_path)) return fail(format("%s is not a path on a drive", win_path));
    std::string letter = asciiLower(win_path.substr(0, 1));
    letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
    QN_TRY(auto vol, volume(letter));
    std::string inside = "/" + (view->size() > 2 ? view->substr(2) : std::string());
    std::string stream_name;
    if (auto colon = inside.find(':'); colon != std::string::npos) {
        stream_name = inside.substr(colon + 1);
        inside = inside.substr(0, colon);
        if (auto c2 = stream_name.find(':'); c2 != std::string::npos) stream_name = stream_name.substr(0, c2);
    }
    QN_TRY(auto number, vol->lookup(inside));
    QN_TRY(auto rec, vol->record(number));
    QN_TRY(auto stream, vol->openStream(number, ntfs::kAttrData, ntfsUnits(stream_name)));
    auto item = std::make_unique<RawItem>(vol, std::move(rec), std::move(stream), metafile ? "raw_ntfs_only" : "raw_ntfs");
    QN_TRY_STATUS(checkRawItem(*view, *item));
    return item;
}

}  // namespace qn::fs
