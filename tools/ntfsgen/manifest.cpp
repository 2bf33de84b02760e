/*
 * Reads facts about each manifest entry back from a mounted NTFS volume, checks them against what
 * the entry promises, and turns the list into tab-separated text. The entry's kind decides which
 * facts are gathered: ranges get none, stale entries are read through the directory index alone,
 * and the rest are opened as inodes. Facts gather in the entry itself, beside those its scenario
 * put there. Aliases can be checked only once they and their targets have been described, because
 * the check compares record numbers.
 */
#include "manifest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "content.h"
#include "image.h"

namespace ntfsgen {

// Setting a key again replaces its value where it stands, so keys stay unique and keep their first
// position. Returns the entry so that calls can be chained.
Entry& Entry::fact(const std::string& key, const std::string& value) {
    for (auto& [k, v] : facts) {
        if (k == key) {
            v = value;
            return *this;
        }
    }
    facts.emplace_back(key, value);
    return *this;
}

// The pointer leads into facts, so adding another fact may invalidate it; null means the key is
// absent.
const std::string* Entry::find(const std::string& key) const {
    for (const auto& [k, v] : facts)
        if (k == key) return &v;
    return nullptr;
}

namespace {

// The width counts digits after the 0x and is a minimum: 0x20 with width 8 gives 0x00000020.
std::string hex(std::uint64_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llx", width, static_cast<unsigned long long>(v));
    return buf;
}

const char* nameSpace(u8 type) {
    switch (type) {
        case FILE_NAME_POSIX: return "posix";
        case FILE_NAME_WIN32: return "win32";
        case FILE_NAME_DOS: return "dos";
        case FILE_NAME_WIN32_AND_DOS: return "win32+dos";
    }
    return "unknown";
}

// Owns one search context, released on every way out, exceptions included. Copying is barred
// because two owners would release it twice.
class SearchCtx {
public:
    explicit SearchCtx(ntfs_inode* ni) : ctx_(ntfs_attr_get_search_ctx(ni, nullptr)) {
        if (!ctx_) fail("cannot search an inode");
    }
    ~SearchCtx() { ntfs_attr_put_search_ctx(ctx_); }
    SearchCtx(const SearchCtx&) = delete;
    SearchCtx& operator=(const SearchCtx&) = delete;
    ntfs_attr_search_ctx* get() const { return ctx_; }

private:
    ntfs_attr_search_ctx* ctx_;
};

template <class T>
const T* valueOf(const ATTR_RECORD* a) {
    // value_offset counts from the start of the attribute record and exists only in resident
    // attributes, which $FILE_NAME always is.
    return reinterpret_cast<const T*>(reinterpret_cast<const u8*>(a) + le16_to_cpu(a->value_offset));
}

// Counts all $FILE_NAME attributes of the inode, so a short name stored apart from the long one
// adds to the total. The namespace comes from the attribute with this parent and exactly this
// spelling; without a match, ns is left out.
void nameFacts(ntfs_inode* ni, std::uint64_t parent, const std::string& leaf, Entry& e) {
    const auto want = ntfsName(leaf);
    SearchCtx ctx(ni);
    int names = 0;
    while (ntfs_attr_lookup(AT_FILE_NAME, AT_UNNAMED, 0, CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) == 0) {
        ++names;
        const auto* fn = valueOf<FILE_NAME_ATTR>(ctx.get()->attr);
        if (MREF_LE(fn->parent_directory) == parent && fn->file_name_length == want.size() &&
            std::memcmp(fn->file_name, want.data(), want.size() * sizeof(ntfschar)) == 0)
            e.fact("ns", nameSpace(fn->file_name_type));
    }
    e.fact("names", std::to_string(names));
}

void dataFacts(ntfs_inode* ni, const std::string& stream, Entry& e) {
    auto name = ntfsName(stream);
    ntfs_attr* na = stream.empty() ? ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0)
                                   : ntfs_attr_open(ni, AT_DATA, name.data(), static_cast<u32>(name.size()));
    if (!na) fail("cannot open the data of " + e.path);
    // Closes the attribute when a check below throws, too.
    struct Closer {
        ntfs_attr* na;
        ~Closer() { ntfs_attr_close(na); }
    } closer{na};
    if (e.size && static_cast<std::uint64_t>(na->data_size) != *e.size)
        throw std::runtime_error(e.path + ": holds " + std::to_string(na->data_size) + " bytes, not " +
                                 std::to_string(*e.size));
    const bool resident = !NAttrNonResident(na);
    e.fact("resident", resident ? "1" : "0");
    e.fact("data_flags", hex(le16_to_cpu(na->data_flags), 4));
    if (!resident) {
        e.fact("alloc", std::to_string(na->allocated_size));
        // Runs are mapped on demand, so without this the loop below could count only part of them.
        if (ntfs_attr_map_whole_runlist(na) != 0) fail("cannot map the runs of " + e.path);
        std::uint64_t runs = 0, holes = 0, clusters = 0;
        // An element of length zero ends the list. A hole, a run of 2 clusters and another hole
        // give runs=1, holes=2, clusters=2.
        for (const runlist_element* rl = na->rl; rl && rl->length; ++rl) {
            if (rl->lcn >= 0) {
                ++runs;
                clusters += static_cast<std::uint64_t>(rl->length);
            } else if (rl->lcn == LCN_HOLE) {
                ++holes;
            }
        }
        e.fact("runs", std::to_string(runs));
        e.fact("holes", std::to_string(holes));
        e.fact("clusters", std::to_string(clusters));
    }
    // The attribute records holding this stream: more than one only through an attribute list.
    SearchCtx ctx(ni);
    int extents = 0;
    // The context remembers its place, so each call goes on from the previous match until none is
    // left.
    while (ntfs_attr_lookup(AT_DATA, stream.empty() ? AT_UNNAMED : name.data(), static_cast<u32>(name.size()),
                            CASE_SENSITIVE, 0, nullptr, 0, ctx.get()) == 0)
        ++extents;
    e.fact("extents", std::to_string(extents));
}

void reparseFacts(ntfs_inode* ni, Entry& e) {
    s64 size = 0;
    void* data = ntfs_attr_readall(ni, AT_REPARSE_POINT, AT_UNNAMED, 0, &size);
    if (!data) fail("no reparse point on " + e.path);
    const std::string value(static_cast<const char*>(data), static_cast<std::size_t>(size));
    std::free(data);
    std::uint32_t tag = 0;
    // Copied bytewise because the buffer need not be aligned; a value shorter than 4 bytes leaves
    // the rest of the tag zero.
    std::memcpy(&tag, value.data(), value.size() < 4 ? value.size() : 4);
    e.fact("reparse_tag", hex(le32_to_cpu(tag), 8));
    e.fact("reparse_size", std::to_string(size));
    e.fact("reparse_sha256", sha256(value));
}

// Works from the index entry without opening the file, since the reference is meant not to match
// its record. The reference packs a record number with a sequence number: an entry made at
// sequence 1 is stale once the record holds 2, and equal numbers throw.
void staleFacts(Volume& v, const Split& s, Entry& e) {
    Inode dir = v.open(s.parent);
    const u64 ref = ntfs_inode_lookup_by_mbsname(dir.get(), s.name.c_str());
    if (ref == static_cast<u64>(-1)) fail("no index entry for " + e.path);
    MFT_RECORD* m = nullptr;
    // With a null buffer the library allocates one, freed below after the needed fields are copied
    // out.
    if (ntfs_file_record_read(v.raw(), MREF(ref), &m, nullptr) != 0) fail("cannot read the record of " + e.path);
    const std::uint16_t current = le16_to_cpu(m->sequence_number);
    const bool inUse = (m->flags & MFT_RECORD_IN_USE) != 0;
    std::free(m);
    if (current == MSEQNO(ref)) throw std::runtime_error(e.path + ": the index entry is not stale");
    e.fact("record", std::to_string(MREF(ref)));
    e.fact("seq", std::to_string(MSEQNO(ref)));
    e.fact("current_seq", std::to_string(current));
    e.fact("in_use", inUse ? "1" : "0");
}

}  // namespace

void describe(Volume& v, Entry& e) {
    // A range path ends in @offset and names no file; its scenario has already set its facts.
    if (e.kind == "range") return;
    const Split s = splitPath(e.path);
    if (e.kind == "stale") return staleFacts(v, s, e);
    // Drops any stream name, and avoids a double slash for files in the root.
    const std::string file = (s.parent == "/" ? "" : s.parent) + "/" + s.name;
    Inode ni = v.open(file);
    e.fact("record", std::to_string(ni.record()));
    e.fact("seq", std::to_string(ni.sequence()));
    e.fact("links", std::to_string(le16_to_cpu(ni->mrec->link_count)));
    e.fact("std_flags", hex(le32_to_cpu(ni->flags), 8));
    e.fact("attrlist", NInoAttrList(ni.get()) ? "1" : "0");
    // An alias is spelt differently from the stored name, so the exact comparison in nameFacts
    // does not suit it.
    if (e.kind != "alias") {
        Inode parent = v.open(s.parent);
        const std::uint64_t parentRecord = parent.record();
        parent.close();
        nameFacts(ni.get(), parentRecord, s.name, e);
    }
    const bool isDir = (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) != 0;
    // A directory has no unnamed data, but a named stream on one is read like a file's:
    // /streams/folder:meta gets data facts and no index_alloc.
    if (!isDir || !s.stream.empty()) dataFacts(ni.get(), s.stream, e);
    if (isDir && s.stream.empty())
        e.fact("index_alloc", ntfs_attr_exist(ni.get(), AT_INDEX_ALLOCATION, NTFS_INDEX_I30, 4) ? "1" : "0");
    if (e.kind == "junction" || e.kind == "symlink") reparseFacts(ni.get(), e);
}

// Every alias and its target must have been described first, as their record facts are
// dereferenced unchecked. Targets are matched by exact path.
void checkAliases(const Manifest& m) {
    std::map<std::string, const Entry*> byPath;
    for (const auto& e : m) byPath[e.path] = &e;
    for (const auto& e : m) {
        if (e.kind != "alias") continue;
        const std::string* target = e.find("target");
        const auto it = target ? byPath.find(*target) : byPath.end();
        if (it == byPath.end()) throw std::runtime_error(e.path + ": no target in the manifest");
        if (*e.find("record") != *it->second->find("record"))
            throw std::runtime_error(e.path + " does not find the record of " + *target);
    }
}

std::string format(const Manifest& m) {
    std::string out = "# ntfsgen manifest: path, then kind=, then key=value facts; tab-separated\n";
    for (const auto& e : m) {
        out += e.path;
        out += "\tkind=" + e.kind;
        // These two are put first whatever the order of facts, where those set by a scenario, such
        // as target, come before those read from the volume.
        for (const char* key : {"record", "seq"})
            if (const std::string* v = e.find(key)) out += std::string("\t") + key + "=" + *v;
        if (e.size) out += "\tsize=" + std::to_string(*e.size);
        if (!e.sha256.empty()) out += "\tsha256=" + e.sha256;
        for (const auto& [k, v] : e.facts)
            if (k != "record" && k != "seq") out += "\t" + k + "=" + v;
        out += '\n';
    }
    return out;
}

}  // namespace ntfsgen
