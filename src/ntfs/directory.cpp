// Directories: the $I30 index walked in order from its root through its allocation, the
// volume's $UpCase table, and lookup of a path name by name.
#include <algorithm>
#include <cstring>
#include <set>

#include "base/utf.h"
#include "ntfs/volume_impl.h"

namespace qn::ntfs::detail {

namespace {

constexpr std::uint64_t kRoot = 5;
constexpr std::uint64_t kUpcaseRecord = 10;
constexpr std::size_t kUpcaseBytes = 131072;
constexpr int kMaxDepth = 32;

const std::u16string kI30 = u"$I30";

struct IndexWalk {
    VolumeImpl& vol;
    std::string what;
    std::unique_ptr<Stream> alloc;  // $INDEX_ALLOCATION, when the index has one
    std::uint32_t block_size = 0;
    std::uint32_t vcn_unit = 0;  // bytes per VCN of a sub-node reference
    std::set<std::uint64_t> visited;
    const std::function<Status(const IndexEntry&)>& visit;

    Result<std::vector<IndexEntry>> node(std::uint64_t vcn) {
        if (!alloc) return fail(what + ": an entry points to a sub-node but the index has no allocation");
        std::uint64_t at = 0;
        if (!mul_ok(vcn, vcn_unit, at) || !fits(alloc->size(), at, block_size))
            return fail(what + ": sub-node VCN " + std::to_string(vcn) + " outside the index allocation");
        if (!visited.insert(vcn).second) return fail(what + ": index node at VCN " + std::to_string(vcn) + " reached twice");
        std::vector<std::uint8_t> b(block_size);
        QN_TRY_STATUS(readExactly(*alloc, at, b));
        if (std::memcmp(b.data(), "INDX", 4) != 0)
            return fail(what + ": index node at VCN " + std::to_string(vcn) + " has no INDX magic");
        const std::string node_what = what + ": index node at VCN " + std::to_string(vcn);
        QN_TRY_STATUS(applyFixups(b, vol.info().bytes_per_sector, node_what.c_str()));
        if (le64(b, 16) != vcn) return fail(node_what + ": it says it is at VCN " + std::to_string(le64(b, 16)));
        const std::uint32_t first = le32(b, 24), used = le32(b, 28);
        if (!fits(block_size, 24, used) || first > used) return fail(node_what + ": entries outside the node");
        auto entries = parseIndexEntries(b, 24 + static_cast<std::size_t>(first), 24 + static_cast<std::size_t>(used));
        if (!entries) return fail(Error::wrap(node_what, entries.error()));
        return std::move(*entries);
    }

    Status walk(const std::vector<IndexEntry>& entries, int depth) {
        if (depth > kMaxDepth) return fail(what + ": index deeper than " + std::to_string(kMaxDepth) + " levels");
        for (const auto& e : entries) {
            if (auto sub = subNode(e)) {
                QN_TRY(std::vector<IndexEntry> child, node(*sub));
                QN_TRY_STATUS(walk(child, depth + 1));
            }
            if (!e.last) QN_TRY_STATUS(visit(e));
        }
        return ok();
    }
};

}  // namespace

bool sameUpcase(const std::u16string& a, const std::u16string& b, const std::vector<char16_t>& table) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (table[static_cast<std::uint16_t>(a[i])] != table[static_cast<std::uint16_t>(b[i])]) return false;
    }
    return true;
}

Result<std::vector<IndexEntry>> VolumeImpl::indexEntries(std::uint64_t number) {
    std::vector<IndexEntry> out;
    QN_TRY_STATUS(forEachIndexEntry(number, [&](const IndexEntry& e) -> Status {
        out.push_back(e);
        return ok();
    }));
    return out;
}

Status VolumeImpl::forEachIndexEntry(std::uint64_t number, const std::function<Status(const IndexEntry&)>& visit) {
    const std::string what = "directory index of MFT record " + std::to_string(number);
    QN_TRY(std::vector<Attribute> attrs, attributes(number));
    const Attribute* root = nullptr;
    std::vector<Attribute> alloc;
    for (const auto& a : attrs) {
        if (a.name != kI30) continue;
        if (a.type == kAttrIndexRoot) root = &a;
        if (a.type == kAttrIndexAllocation) alloc.push_back(a);
    }
    if (root == nullptr) return fail(Error(what + ": no $I30 index root (not a directory)").with_not_exist());
    if (!root->resident) return fail(what + ": non-resident index root");
    const auto& v = root->value;
    if (v.size() < 32) return fail(what + ": index root too short");
    if (le32(v, 0) != kAttrFileName) return fail(what + ": the index is not of file names");
    IndexWalk w{*this, what, nullptr, le32(v, 8), 0, {}, visit};
    if (w.block_size < 512 || w.block_size > 65536 || (w.block_size & (w.block_size - 1)) != 0)
        return fail(what + ": bad index block size " + std::to_string(w.block_size));
    w.vcn_unit = w.block_size >= info_.cluster_size ? info_.cluster_size : 512;
    const std::uint32_t first = le32(v, 16), used = le32(v, 20);
    if (!fits(v.size() - 16, 0, used) || first > used) return fail(what + ": index root entries outside the root");
    auto entries = parseIndexEntries(v, 16 + static_cast<std::size_t>(first), 16 + static_cast<std::size_t>(used));
    if (!entries) return fail(Error::wrap(what + ": index root", entries.error()));
    if (!alloc.empty()) {
        QN_TRY(NonResident nr, layout(std::move(alloc), what + " allocation"));
        if (nr.unit_clusters != 0) return fail(what + ": compressed index allocation");
        w.alloc = plainStream(std::static_pointer_cast<VolumeImpl>(shared_from_this()), std::move(nr), Through::cache);
    }
    return w.walk(*entries, 0);
}

const std::vector<char16_t>* VolumeImpl::upcase() {
    std::call_once(upcase_once_, [this] {
        // Record 10 must be $UpCase in the root, and map a-z to A-Z and A-Z to themselves.
        auto names = fileNames(kUpcaseRecord);
        if (!names) return;
        bool named = false;
        for (const auto& n : *names) {
            if (n.parent.record() == kRoot && n.name == u"$UpCase") named = true;
        }
        if (!named) return;
        auto s = openStream(kUpcaseRecord, kAttrData, {}, false, Through::device);
        if (!s || (*s)->size() != kUpcaseBytes) return;
        std::vector<std::uint8_t> b(kUpcaseBytes);
        if (!readExactly(**s, 0, b)) return;
        std::vector<char16_t> t(kUpcaseBytes / 2);
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char16_t>(le16(b, 2 * i));
        for (char16_t c = u'a'; c <= u'z'; ++c) {
            if (t[c] != c - u'a' + u'A' || t[c - u'a' + u'A'] != c - u'a' + u'A') return;
        }
        upcase_ = std::move(t);
    });
    return upcase_.empty() ? nullptr : &upcase_;
}

Result<std::uint64_t> VolumeImpl::lookup(const std::string& path) {
    // Components; the last may carry ":stream" or ":stream:$DATA".
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path + "/") {
        if (c == '/' || c == '\\') {
            if (cur == "..") {
                if (!parts.empty()) parts.pop_back();
            } else if (!cur.empty() && cur != ".") {
                parts.push_back(cur);
            }
            cur.clear();
        } else {
            cur += c;
        }
    }
    std::optional<std::u16string> stream;
    if (!parts.empty()) {
        std::string& last = parts.back();
        if (auto colon = last.find(':'); colon != std::string::npos) {
            std::string rest = last.substr(colon + 1);
            last.resize(colon);
            if (auto c2 = rest.find(':'); c2 != std::string::npos) {
                if (rest.substr(c2 + 1) != "$DATA")
                    return fail(path + ": only $DATA streams are named in paths");
                rest.resize(c2);
            }
            stream = to_utf16(rest);
            if (last.empty()) return fail(path + ": a stream name without a file name");
        }
    }
    const auto* table = upcase();
    std::uint64_t dir = kRoot;
    for (const auto& part : parts) {
        const std::u16string want = to_utf16(part);
        QN_TRY(Record dr, readRecord(dir));
        if (!dr.magic_ok || !dr.in_use() || (dr.flags & 0x2) == 0)
            return fail(Error(path + ": \"" + part + "\": its parent is not a directory").with_not_exist());
        const FileRef dir_ref = FileRef::of(dir, dr.sequence);
        std::optional<std::uint64_t> exact;
        std::set<std::uint64_t> folded;
        auto walked = forEachIndexEntry(dir, [&](const IndexEntry& e) -> Status {
            if (!sameRecord(e.file_name.parent, dir_ref)) return ok();
            const bool is_exact = e.file_name.name == want;
            if (!is_exact && (table == nullptr || !sameUpcase(e.file_name.name, want, *table))) return ok();
            // An entry naming a record since reused is not the file.
            auto r = readRecord(e.ref.record());
            if (!r || !r->magic_ok || !r->in_use() || r->base.value != 0 ||
                !sameRecord(e.ref, FileRef::of(r->number, r->sequence)))
                return ok();
            if (is_exact) exact = e.ref.record();
            folded.insert(e.ref.record());
            return ok();
        });
        if (!walked) return fail(Error::wrap(path + ": \"" + part + "\"", walked.error()));
        if (exact) {
            dir = *exact;
        } else if (folded.size() == 1) {
            dir = *folded.begin();
        } else if (folded.empty()) {
            return fail(Error(path + ": \"" + part + "\" not found").with_not_exist());
        } else {
            return fail(path + ": \"" + part + "\": " + std::to_string(folded.size()) +
                        " files have this name apart from case, none exactly");
        }
    }
    if (stream && !stream->empty()) {
        auto ext = extents(dir, kAttrData, *stream, true);
        if (!ext) return fail(ext.error());
        if (ext->empty()) return fail(Error(path + ": no such stream").with_not_exist());
    }
    return dir;
}

}  // namespace qn::ntfs::detail
