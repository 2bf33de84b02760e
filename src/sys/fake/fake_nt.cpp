/*
 * Keeps a tree of nodes per device and answers NT-style open, listing, reparse and read calls from
 * it. The building methods all end in make, which adds missing nodes; create then turns a name
 * into a node through walk, which calls resolveTarget when it meets a link, and stores the result
 * in a handle record. The later queries look that record up by handle, so its flags, read position
 * and listing cursor carry state from one call to the next. Calls on handles hold mu_ throughout,
 * while the private helpers expect the caller to hold it. Counters for opens, recalls and content
 * reads rise along the way for tests to check.
 */
#include "sys/fake/fake_nt.h"

#include <algorithm>
#include <cstring>

#include "base/utf.h"

namespace qn::sys {
namespace {

// Folds ASCII letters only, so other bytes of a UTF-8 name stay as they are. Map keys for devices,
// letters and children all pass through here, which makes lookups case-insensitive; a key stored
// without it would not be found.
std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Drops empty pieces, so leading, doubled and trailing backslashes make no difference:
// "\Device\X\\a\" gives Device, X, a. An empty string gives an empty list.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find('\\', i);
        if (j == std::string::npos) j = s.size();
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

bool failedStatus(std::uint32_t s) { return (s & 0x80000000u) != 0; }

// Little-endian store into bytes that must already exist: the vector is not grown here, so callers
// size it first.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::int64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
}

std::vector<std::uint8_t> reparseData(std::uint32_t tag, const std::string& target, std::size_t header,
                                      std::uint32_t flags) {
    std::u16string name = to_utf16(target);
    std::size_t bytes = name.size() * 2;
    std::vector<std::uint8_t> b(header + bytes * 2 + 4, 0);
    put32(b, 0, tag);
    // The length field leaves out the 8 bytes that hold the tag and the length itself, so the
    // 52-byte buffer records 44.
    put16(b, 4, static_cast<std::uint16_t>(b.size() - 8));
    put16(b, 8, 0);                                     // substitute name offset
    put16(b, 10, static_cast<std::uint16_t>(bytes));    // and length
    put16(b, 12, static_cast<std::uint16_t>(bytes + 2));  // print name offset
    put16(b, 14, static_cast<std::uint16_t>(bytes));
    // Only the 20-byte symbolic link header has room for flags; with a 16-byte header, offset 16
    // is already the first character of the name.
    if (header == 20) put32(b, 16, flags);
    for (std::size_t i = 0; i < name.size(); ++i) put16(b, header + 2 * i, name[i]);
    for (std::size_t i = 0; i < name.size(); ++i) put16(b, header + bytes + 2 + 2 * i, name[i]);
    return b;
}

}  // namespace

FakeNt::FakeNt() = default;

std::vector<std::uint8_t> FakeNt::mountPointData(const std::string& target) {
    return reparseData(kTagMountPoint, target, 16, 0);
}
// The relative flag goes to the low bit of byte 16, where resolveTarget reads it back to choose
// how to interpret the target.
std::vector<std::uint8_t> FakeNt::symlinkData(const std::string& target, bool relative) {
    return reparseData(kTagSymlink, target, 20, relative ? 1 : 0);
}

// The DOS name is stored before the check for a known device, so a second call can add another
// name to the same device. The serial of such a later call is ignored.
void FakeNt::device(const std::string& device, const std::string& letter, std::uint32_t serial) {
    std::lock_guard lock(mu_);
    if (!letter.empty()) letters_[lower(letter)] = device;
    if (devices_.contains(lower(device))) return;
    // A root keeps an empty name and a null parent; pathOf relies on the null parent to know where
    // to stop.
    auto root = std::make_shared<Node>();
    root->attrs = kAttrDirectory;
    root->device = device;
    root->id = next_id_++;
    devices_[lower(device)] = root;
    serials_[lower(device)] = serial;
}

// Takes no lock. make and create reach it with mu_ held, and std::mutex is not recursive, so
// locking here would deadlock them.
FakeNt::Node* FakeNt::rootOf(const std::string& device) {
    auto it = devices_.find(lower(device));
    return it == devices_.end() ? nullptr : it->second.get();
}

// Finds or creates the node at a path. The first two parts pick the device, which must be
// registered already; missing directories between are created plain, and only the last part
// receives attrs. A path with fewer than two parts makes at() throw, and one that names just the
// device returns its root with attributes unchanged.
FakeNt::Node& FakeNt::make(const std::string& path, std::uint32_t attrs) {
    std::lock_guard lock(mu_);
    auto parts = split(path);
    Node* cur = rootOf("\\" + parts.at(0) + "\\" + parts.at(1));
    if (cur == nullptr) throw std::runtime_error("fake: no device for " + path);
    for (std::size_t i = 2; i < parts.size(); ++i) {
        // operator[] inserts an empty pointer for an unknown name, which is why the null test
        // below tells new nodes from old ones.
        auto& slot = cur->children[lower(parts[i])];
        if (!slot) {
            slot = std::make_shared<Node>();
            slot->name = parts[i];
            slot->attrs = i + 1 == parts.size() ? attrs : kAttrDirectory;
            slot->parent = cur;
            slot->device = cur->device;
            slot->id = next_id_++;
            // Deriving the time from the id gives each created node its own repeatable timestamp
            // without reading a clock.
            slot->modified = 133000000000000000LL + static_cast<std::int64_t>(slot->id);
        } else if (i + 1 == parts.size()) {
            // An existing node keeps its id, children and content and only has its attributes
            // replaced, so a directory can be changed into a link in place.
            slot->attrs = attrs;
        }
        cur = slot.get();
    }
    return *cur;
}

FakeNt::Node& FakeNt::dir(const std::string& path, std::uint32_t extra) { return make(path, kAttrDirectory | extra); }

FakeNt::Node& FakeNt::file(const std::string& path, const std::string& content, std::uint32_t extra) {
    Node& n = make(path, 0x20 | extra);
    n.content = content;
    return n;
}

// The target is used twice: encoded in the bytes that reparse_data returns, and in plain form as
// the path that walk follows.
FakeNt::Node& FakeNt::junction(const std::string& path, const std::string& target) {
    return reparse(path, kTagMountPoint, mountPointData(target), true, target);
}

FakeNt::Node& FakeNt::symlink(const std::string& path, const std::string& target, bool relative, bool directory) {
    return reparse(path, kTagSymlink, symlinkData(target, relative), directory, target);
}

// With an empty follow, walk has nowhere to lead and treats the node as an ordinary one, even when
// the open does not ask for the reparse point itself. That is how a placeholder served by a filter
// is modelled.
FakeNt::Node& FakeNt::reparse(const std::string& path, std::uint32_t tag, std::vector<std::uint8_t> data,
                              bool directory, const std::string& follow) {
    Node& n = make(path, (directory ? kAttrDirectory : 0x20) | kAttrReparsePoint);
    n.tag = tag;
    n.reparse = std::move(data);
    n.link_target = follow;
    return n;
}

// Goes by the tree alone and follows no links, so a path through a junction finds only children
// stored under the junction node itself. Returns null for a missing node or a path with fewer than
// two parts, and creates nothing.
FakeNt::Node* FakeNt::find(const std::string& path) {
    auto parts = split(path);
    if (parts.size() < 2) return nullptr;
    Node* cur = rootOf("\\" + parts[0] + "\\" + parts[1]);
    for (std::size_t i = 2; cur != nullptr && i < parts.size(); ++i) {
        auto it = cur->children.find(lower(parts[i]));
        cur = it == cur->children.end() ? nullptr : it->second.get();
    }
    return cur;
}

FakeNt::Node& FakeNt::at(const std::string& path) {
    Node* n = find(path);
    if (n == nullptr) throw std::runtime_error("fake: no node " + path);
    return *n;
}

// A path that does not exist also gives 0, so the result alone does not prove that the file is
// there.
int FakeNt::content_reads(const std::string& path) {
    Node* n = find(path);
    return n ? n->content_reads : 0;
}

std::size_t FakeNt::open_handles() const {
    std::lock_guard lock(mu_);
    return handles_.size();
}

// Collects names upwards, then appends them in reverse behind the device name. The spelling is the
// one used when the nodes were created, not the one used to open them.
std::string FakeNt::pathOf(const Node* n) const {
    std::vector<std::string> parts;
    for (const Node* p = n; p != nullptr && p->parent != nullptr; p = p->parent) parts.push_back(p->name);
    std::string out = n->device;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += "\\" + *it;
    return out;
}

// Where a followed link leads, as Windows' object manager would take it.
FakeNt::Node* FakeNt::resolveTarget(const Node& link, std::uint32_t* status) {
    // Each branch below turns one form of target into a full NT path in nt, which is then split
    // and walked from its device root. A target that fits no form fails as a path not found.
    std::string t = link.link_target;
    std::string nt;
    // Flags are stored little-endian, so their lowest bit is in byte 16. The size check comes
    // first because a test may supply raw data that is too short to have flags.
    bool relative = link.tag == kTagSymlink && link.reparse.size() >= 20 && (link.reparse[16] & 1) != 0;
    if (relative) {
        // A relative target starts at the directory that holds the link, not at the link. From
        // \Device\X\a\b\l, "..\c" goes to \Device\X\a\b, then \Device\X\a, then \Device\X\a\c.
        nt = pathOf(link.parent);
        if (t.starts_with("\\")) {
            auto parts = split(nt);
            // A leading backslash means relative to the volume, so only the two device parts are
            // kept.
            nt = "\\" + parts[0] + "\\" + parts[1];
        }
        for (auto& part : split(t)) {
            if (part == ".") continue;
            if (part == "..") {
                auto parts = split(nt);
                // The size check stops ".." at the device root; further ones have no effect.
                if (parts.size() > 2) nt = nt.substr(0, nt.find_last_of('\\'));
                continue;
            }
            nt += "\\" + part;
        }
    } else if (lower(t).starts_with("\\??\\unc\\")) {
        nt = "\\Device\\Mup\\" + t.substr(8);
    } else if (t.starts_with("\\??\\") && t.size() >= 6 && t[5] == ':') {
        auto it = letters_.find(lower(t.substr(4, 1)));
        if (it == letters_.end()) {
            *status = kStatusObjectPathNotFound;
            return nullptr;
        }
        nt = it->second + t.substr(6);
    } else if (lower(t).starts_with("\\??\\volume{")) {
        std::size_t close = t.find('}');
        auto it = letters_.find(lower(t.substr(4, close - 3)));
        if (it == letters_.end()) {
            *status = kStatusObjectPathNotFound;
            return nullptr;
        }
        nt = it->second + t.substr(close + 1);
    } else if (lower(t).starts_with("\\device\\")) {
        nt = t;
    } else {
        *status = kStatusObjectPathNotFound;
        return nullptr;
    }
    auto parts = split(nt);
    if (parts.size() < 2) {
        *status = kStatusObjectPathNotFound;
        return nullptr;
    }
    Node* root = rootOf("\\" + parts[0] + "\\" + parts[1]);
    if (root == nullptr) {
        *status = kStatusObjectPathNotFound;
        return nullptr;
    }
    bool followed = false;
    // Options and attributes are passed as 0, so links inside the target are followed too,
    // whatever the original open asked for. The local flag is dropped because walk sets the
    // caller's own flag once this returns a node.
    return walk(root, std::vector<std::string>(parts.begin() + 2, parts.end()), 0, 0, &followed, status, 1);
}

// Goes down one name at a time and returns the node reached, or null with status set. An empty
// list returns the starting node, so an empty name relative to a handle reopens that handle's
// node. followed is only ever set to true here, which lets the caller pass in an earlier value.
FakeNt::Node* FakeNt::walk(Node* cur, const std::vector<std::string>& parts, std::uint32_t options, std::uint32_t oa,
                           bool* followed, std::uint32_t* status, int depth) {
    if (depth > 63) {
        *status = 0xC0000280;  // STATUS_REPARSE_POINT_NOT_RESOLVED
        return nullptr;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        bool last = i + 1 == parts.size();
        // A file in the middle of a path is reported as a bad path, even if the next name could
        // not exist anyway.
        if (!cur->is_dir()) {
            *status = kStatusObjectPathNotFound;
            return nullptr;
        }
        auto it = cur->children.find(lower(parts[i]));
        // The status tells a missing last name from a missing directory before it;
        // status_to_dos_error later maps the two to 2 and 3.
        if (it == cur->children.end()) {
            *status = last ? kStatusObjectNameNotFound : kStatusObjectPathNotFound;
            return nullptr;
        }
        Node* child = it->second.get();
        if ((child->attrs & kAttrReparsePoint) != 0) {
            // Comes before the option checks because in this mode neither kOptOpenReparsePoint nor
            // kObjDontReparse may keep the link from being followed.
            if (wine_links && !child->link_target.empty()) {
                Node* target = resolveTarget(*child, status);
                if (target == nullptr) return nullptr;
                *followed = true;
                if (last) return target;
                cur = target;
                continue;
            }
            // The option covers only the last name; a link earlier in the path is still refused or
            // followed below. Since it is tested before kObjDontReparse, an open with both set
            // gets the final link itself.
            if (last && (options & kOptOpenReparsePoint) != 0) return child;
            // A filter serves its own placeholders before the object manager could reparse.
            if ((oa & kObjDontReparse) != 0 && !child->link_target.empty()) {
                *status = kStatusReparsePointEncountered;
                return nullptr;
            }
            if (!child->link_target.empty()) {
                Node* target = resolveTarget(*child, status);
                if (target == nullptr) return nullptr;
                *followed = true;
                if (last) return target;
                cur = target;
                continue;
            }
        }
        cur = child;
    }
    return cur;
}

Nt::Opened FakeNt::create(NtHandle root, const std::string& name, std::uint32_t access, std::uint32_t share,
                          std::uint32_t options, std::uint32_t oa) {
    (void)share;
    std::lock_guard lock(mu_);
    ++creates_;
    // Every exit goes through this lambda, so failed opens are logged as well. The name is
    // appended outside the fixed buffer and cannot be cut short by it.
    auto done = [&](Opened o) {
        if (keep_log) {
            char buf[96];
            std::snprintf(buf, sizeof buf, " %#x %#x %#x -> %#x", access, options, oa, o.status);
            log.push_back("create " + name + buf);
        }
        return o;
    };
    if (wow64 && native_thread_fails) return done(Opened{0, kStatusNoNativeThread});
    // The limit counts UTF-16 units plus a terminator: 32766 units pass and 32767 are refused.
    if (to_utf16(name).size() + 1 > 32767) return done(Opened{0, kStatusObjectNameInvalid});
    Node* start = nullptr;
    std::vector<std::string> parts;
    bool followed = false;
    if (root == 0) {
        parts = split(name);
        if (parts.size() < 2 || lower(parts[0]) != "device") return done(Opened{0, kStatusObjectPathNotFound});
        start = rootOf("\\" + parts[0] + "\\" + parts[1]);
        if (start == nullptr) return done(Opened{0, kStatusObjectNameNotFound});
        parts.erase(parts.begin(), parts.begin() + 2);
    } else {
        auto it = handles_.find(root);
        if (it == handles_.end()) return done(Opened{0, 0xC0000008});
        start = it->second.node;
        // A handle inherits the flag from its root, so a file opened below a directory that was
        // reached through a link still counts as read through a link.
        followed = it->second.followed;
        parts = split(name);
    }
    std::uint32_t status = 0;
    Node* node = walk(start, parts, options, oa, &followed, &status, 0);
    if (node == nullptr) return done(Opened{0, status});
    // Type checks apply to the node finally reached, so for a followed link it is the target's
    // type that matters.
    if ((options & kOptDirectory) != 0 && !node->is_dir()) return done(Opened{0, kStatusNotADirectory});
    if ((options & kOptNonDirectory) != 0 && node->is_dir()) return done(Opened{0, kStatusFileIsADirectory});
    // Masking out traverse and synchronize leaves the rights that are denied; one extra bit is
    // enough to fail the open.
    if (node->deny_open && (access & ~(kFileTraverse | kSynchronize)) != 0) {
        return done(Opened{0, kStatusAccessDenied});
    }
    // Windows uses the same bit for listing a directory and reading a file's data, so on a file
    // this means access to content.
    bool data = (access & kFileListDirectory) != 0;
    if (node->locked && data && !node->is_dir()) return done(Opened{0, kStatusSharingViolation});
    // Recall-on-open counts for any open, recall-on-data-access only for a data open of a file.
    // Refused opens have returned by now and add nothing.
    if ((node->attrs & (kAttrRecallOnOpen | kAttrRecallOnDataAccess)) != 0 && (options & kOptOpenNoRecall) == 0 &&
        ((node->attrs & kAttrRecallOnOpen) != 0 || (data && !node->is_dir()))) {
        ++recalls_;
    }
    // Numbering starts above 0 because a root of 0 means an absolute name in create.
    NtHandle h = next_handle_++;
    handles_[h] = Open{node, followed, data, 0, 0};
    return done(Opened{h, 0});
}

// The tag is reported as 0 unless the reparse attribute is set, so a tag left on a node turned
// back into a plain one does not show.
std::optional<Nt::AttributeTag> FakeNt::attribute_tag(NtHandle h) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second.node->tag_unreadable) return std::nullopt;
    const Node* n = it->second.node;
    return AttributeTag{n->attrs, (n->attrs & kAttrReparsePoint) ? n->tag : 0u};
}

std::optional<NtFileInfo> FakeNt::file_information(NtHandle h) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end() || it->second.node->tag_unreadable) return std::nullopt;
    const Node* n = it->second.node;
    NtFileInfo info;
    info.attributes = n->attrs;
    info.created = info.accessed = info.modified = n->modified;
    info.size = static_cast<std::int64_t>(n->content.size());
    // The serial is found by device name, while ids come from one counter shared by all devices,
    // so file_index alone already tells nodes apart.
    info.volume_serial = serials_[lower(n->device)];
    info.file_index = n->id;
    info.links = 1;
    return info;
}

void FakeNt::close(NtHandle h) {
    std::lock_guard lock(mu_);
    handles_.erase(h);
}

// Returns one page of packed directory records and moves the handle's cursor past them. The cursor
// indexes a list rebuilt on each call, so a listing keeps its place only while the filter and the
// directory stay the same.
Nt::DirPage FakeNt::query_directory(NtHandle dir, const std::string& filter, bool single, bool restart,
                                    std::size_t buffer_bytes) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(dir);
    if (it == handles_.end()) return DirPage{0xC0000008, {}};
    Open& o = it->second;
    if (!o.node->is_dir()) return DirPage{kStatusInvalidParameter, {}};
    // Counted per call, so listing a placeholder directory over several pages adds several
    // recalls, including the call that ends the listing.
    if ((o.node->attrs & (kAttrRecallOnOpen | kAttrRecallOnDataAccess)) != 0) ++recalls_;
    std::vector<const Node*> entries;
    for (const auto& [key, child] : o.node->children) {
        // The filter is compared as a whole name, without wildcards. Entries come out in the order
        // of their lower-case keys.
        if (filter.empty() || key == lower(filter)) entries.push_back(child.get());
    }
    // A filter that matches nothing gives its own status, whereas an empty directory listed
    // without a filter ends with kStatusNoMoreFiles.
    if (!filter.empty() && entries.empty()) return DirPage{kStatusNoSuchFile, {}};
    if (restart) o.cursor = 0;
    if (o.cursor >= entries.size()) return DirPage{kStatusNoMoreFiles, {}};
    DirPage page;
    std::size_t prev = 0;
    bool any = false;
    while (o.cursor < entries.size()) {
        const Node* n = entries[o.cursor];
        std::u16string name = to_utf16(n->name);
        std::size_t size = 68 + name.size() * 2;
        // Records start on 8-byte boundaries: a three-letter name needs 68 + 6 = 74 bytes and
        // takes up 80.
        std::size_t aligned = (size + 7) & ~std::size_t(7);
        if (page.bytes.size() + size > buffer_bytes) break;
        // The link to the next record is written only once there is one, so the last record keeps
        // 0, which marks the end of the page.
        if (any) put32(page.bytes, prev, static_cast<std::uint32_t>(page.bytes.size() - prev));
        std::size_t at = page.bytes.size();
        page.bytes.resize(at + aligned, 0);
        put64(page.bytes, at + 8, n->modified);
        put64(page.bytes, at + 16, n->modified);
        put64(page.bytes, at + 24, n->modified);
        put64(page.bytes, at + 32, n->modified);
        put64(page.bytes, at + 40, static_cast<std::int64_t>(n->content.size()));
        put64(page.bytes, at + 48, static_cast<std::int64_t>(n->content.size()));
        put32(page.bytes, at + 56, n->attrs);
        put32(page.bytes, at + 60, static_cast<std::uint32_t>(name.size() * 2));
        // For reparse points NT puts the tag in the field that otherwise holds the size of
        // extended attributes.
        put32(page.bytes, at + 64, (n->attrs & kAttrReparsePoint) && !wine_links ? n->tag : 0u);
        for (std::size_t i = 0; i < name.size(); ++i) put16(page.bytes, at + 68 + 2 * i, name[i]);
        prev = at;
        any = true;
        ++o.cursor;
        if (single) break;
    }
    // Not even one record fitted. The cursor has not moved, so a retry with a larger buffer gets
    // the same entry.
    if (!any) return DirPage{0x80000005, {}};  // STATUS_BUFFER_OVERFLOW
    return page;
}

Result<std::vector<std::uint8_t>> FakeNt::reparse_data(NtHandle h) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return fail(Error("invalid handle").with_win32(6));
    const Node* n = it->second.node;
    if ((n->attrs & kAttrReparsePoint) == 0 || wine_links) {
        return fail(Error("The file or directory is not a reparse point.").with_win32(4390));
    }
    if (n->no_reparse_data) return fail(Error(error_text(n->reparse_error)).with_win32(n->reparse_error));
    return n->reparse;
}

Result<std::string> FakeNt::final_path(NtHandle h, std::uint32_t flags) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return fail(Error("invalid handle").with_win32(6));
    std::string nt = pathOf(it->second.node);
    if ((flags & 0x2) != 0) return nt;
    std::string device = it->second.node->device;
    if (lower(device) == "\\device\\mup") return "\\\\?\\UNC" + nt.substr(device.size());
    for (const auto& [letter, dev] : letters_) {
        // The length check skips volume names. With several letters for one device, the first in
        // key order wins.
        if (lower(dev) == lower(device) && letter.size() == 1) {
            std::string rest = nt.substr(device.size());
            std::string up = letter;
            up[0] = static_cast<char>(up[0] - 'a' + 'A');
            return "\\\\?\\" + up + ":" + (rest.empty() ? "\\" : rest);
        }
    }
    return "\\\\?\\GLOBALROOT" + nt;
}

Result<std::size_t> FakeNt::read(NtHandle h, std::span<std::uint8_t> buf) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) return fail(Error("invalid handle").with_win32(6));
    Open& o = it->second;
    if (!o.data) return fail(Error(error_text(5)).with_win32(5));
    Node* n = o.node;
    // Counts calls, not bytes, so a read at the end of the content that returns 0 is counted too.
    ++n->content_reads;
    if (o.followed) ++reads_through_links_;
    // With 10 bytes of content, position 8 and a 4-byte buffer, 2 bytes are left and copied; the
    // next call returns 0.
    std::size_t left = n->content.size() - std::min(o.pos, n->content.size());
    std::size_t k = std::min(left, buf.size());
    std::memcpy(buf.data(), n->content.data() + o.pos, k);
    o.pos += k;
    return k;
}

std::uint32_t FakeNt::status_to_dos_error(std::uint32_t status) {
    switch (status) {
        case kStatusObjectNameNotFound:
        case kStatusNoSuchFile: return 2;
        case kStatusObjectPathNotFound: return 3;
        case kStatusAccessDenied:
        case kStatusFileIsADirectory: return 5;
        case kStatusSharingViolation: return 32;
        case kStatusInvalidParameter: return 87;
        case kStatusObjectNameInvalid: return 123;
        case kStatusNotADirectory: return 267;
        // A result of 0 means that the status has no mapping here, not that the operation
        // succeeded.
        default: return 0;
    }
}

std::string FakeNt::error_text(std::uint32_t code) {
    switch (code) {
        case 2: return "The system cannot find the file specified.";
        case 3: return "The system cannot find the path specified.";
        case 5: return "Access is denied.";
        case 32: return "The process cannot access the file because it is being used by another process.";
        case 87: return "The parameter is incorrect.";
        case 123: return "The filename, directory name, or volume label syntax is incorrect.";
        case 267: return "The directory name is invalid.";
        case 4390: return "The file or directory is not a reparse point.";
        default: return "Windows error " + std::to_string(code);
    }
}

}  // namespace qn::sys
