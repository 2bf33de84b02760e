/*
 * Keeps a tree of nodes under an unnamed root and answers the file calls from it. A path is split
 * into parts, and each part in lower case is the key into a child map, so "C:\Users" and
 * "c:/users/" reach the same node. Failures set for listing, stat and opening sit in maps beside
 * the tree and are looked up before it; a read failure goes with the node into the reader. Node
 * pointers are used only while mu_ is held.
 */
#include "sys/fake/fake_files.h"

#include <algorithm>
#include <cstring>

namespace qn::sys::fake {
namespace {

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Drops a leading "\\?\" and empty parts: "\\?\C:\Users\\x" gives "C:", "Users" and "x", while "\"
// gives no parts, which find() takes as the root.
std::vector<std::string> parts(const std::string& path) {
    std::string p = path;
    if (p.rfind("\\\\?\\", 0) == 0) p = p.substr(4);
    std::vector<std::string> out;
    std::string cur;
    for (char c : p) {
        if (c == '\\' || c == '/') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

Error not_found(const std::string& what) {
    return Error(what + ": The system cannot find the file specified.").with_win32(2).with_not_exist();
}

class FakeReader final : public FileReader {
public:
    FakeReader(std::string data, std::optional<std::pair<std::size_t, Error>> failure)
        : data_(std::move(data)), failure_(std::move(failure)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        std::size_t limit = data_.size();
        if (failure_ && pos_ >= failure_->first) return fail(failure_->second);
        // The bytes before the failure point are delivered first: 8 bytes of data, a failure after
        // 5 and a 4-byte buffer give 4, then 1, then the error.
        if (failure_) limit = std::min(limit, failure_->first);
        std::size_t n = std::min(buf.size(), limit - pos_);
        if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        // Reached when the data is shorter than the failure point: 3 bytes with a failure after 10
        // give 3, then the error instead of an end of file.
        if (n == 0 && failure_) return fail(failure_->second);
        return n;
    }

private:
    std::string data_;
    std::optional<std::pair<std::size_t, Error>> failure_;
    std::size_t pos_ = 0;
};

}  // namespace

// Splits and folds as find() does, so an injected failure matches other spellings of its path:
// "C:\Temp" becomes "/c:/temp".
std::string FakeFiles::key(const std::string& path) {
    std::string k;
    for (const auto& p : parts(path)) k += "/" + lower(p);
    return k;
}

FakeFiles::Node* FakeFiles::find(const std::string& path) {
    Node* n = &root_;
    for (const auto& p : parts(path)) {
        auto it = n->children.find(lower(p));
        if (it == n->children.end()) return nullptr;
        n = &it->second;
    }
    return n;
}

FakeFiles::Node* FakeFiles::make(const std::string& path, bool dir) {
    Node* n = &root_;
    auto ps = parts(path);
    for (std::size_t i = 0; i < ps.size(); ++i) {
        Node& child = n->children[lower(ps[i])];
        // An empty name marks a node that operator[] has just created; an existing one keeps the
        // spelling and attributes it already has.
        if (child.name.empty()) {
            child.name = ps[i];
            child.dir = i + 1 < ps.size() || dir;
            if (child.dir) child.attributes = kFileAttributeDirectory;
        }
        n = &child;
    }
    return n;
}

void FakeFiles::add_dir(const std::string& path, std::uint32_t extra_attributes) {
    std::lock_guard lk(mu_);
    Node* n = make(path, true);
    n->attributes |= extra_attributes;
}

void FakeFiles::add_file(const std::string& path, std::string content, Time modified) {
    std::lock_guard lk(mu_);
    Node* n = make(path, false);
    n->dir = false;
    n->attributes = 0x20;
    n->content = std::move(content);
    n->modified = modified;
}

void FakeFiles::add_reparse_dir(const std::string& path, std::uint32_t tag) {
    std::lock_guard lk(mu_);
    Node* n = make(path, true);
    n->attributes |= kFileAttributeReparsePoint;
    n->tag = tag;
}

// An injected failure needs no node in the tree and stays set; setting it again for the same path
// replaces the error.
void FakeFiles::fail_list(const std::string& path, Error e) { std::lock_guard lk(mu_); list_errors_.insert_or_assign(key(path), std::move(e)); }
void FakeFiles::fail_stat(const std::string& path, Error e) { std::lock_guard lk(mu_); stat_errors_.insert_or_assign(key(path), std::move(e)); }
void FakeFiles::fail_open(const std::string& path, Error e) { std::lock_guard lk(mu_); open_errors_.insert_or_assign(key(path), std::move(e)); }

void FakeFiles::fail_read(const std::string& path, std::size_t after, Error e) {
    std::lock_guard lk(mu_);
    // Does nothing for a path not in the tree, so the file has to be added first.
    if (Node* n = find(path)) n->read_failure = std::make_pair(after, std::move(e));
}

void FakeFiles::grow(const std::string& path, std::string extra) {
    std::lock_guard lk(mu_);
    if (Node* n = find(path)) n->extra = std::move(extra);
}

Result<std::vector<std::string>> FakeFiles::drive_strings() {
    std::lock_guard lk(mu_);
    if (drive_error) return fail(*drive_error);
    return drives;
}

Result<std::vector<FileAttr>> FakeFiles::list_dir(const std::string& dir) {
    std::lock_guard lk(mu_);
    if (auto it = list_errors_.find(key(dir)); it != list_errors_.end()) return fail(it->second);
    Node* n = find(dir);
    if (n == nullptr) return fail(not_found("open " + dir));
    if (!n->dir) return fail(Error("open " + dir + ": The directory name is invalid.").with_win32(267));
    std::vector<FileAttr> out;
    // Children come in the order of their lower-case names, not of creation.
    for (const auto& [k, c] : n->children) {
        FileAttr a;
        a.name = c.name;
        a.size = static_cast<std::int64_t>(c.content.size());
        a.attributes = c.attributes;
        a.reparse_tag = c.tag;
        a.modified = c.modified;
        out.push_back(a);
    }
    return out;
}

Result<FileAttr> FakeFiles::stat(const std::string& path) {
    std::lock_guard lk(mu_);
    if (auto it = stat_errors_.find(key(path)); it != stat_errors_.end()) return fail(it->second);
    Node* n = find(path);
    // A path without parts finds the root, which has no name or attributes to report.
    if (n == nullptr || n == &root_) return fail(not_found("GetFileAttributesEx " + path));
    FileAttr a;
    a.name = n->name;
    a.size = static_cast<std::int64_t>(n->content.size());
    a.attributes = n->attributes;
    a.modified = n->modified;
    return a;
}

Result<std::unique_ptr<FileReader>> FakeFiles::open_read(const std::string& path) {
    std::lock_guard lk(mu_);
    // Noted before the checks, so attempts that fail are listed as well.
    if (keep_opened_) opened_.push_back(path);
    if (auto it = open_errors_.find(key(path)); it != open_errors_.end()) return fail(it->second);
    Node* n = find(path);
    if (n == nullptr) return fail(not_found("open " + path));
    if (n->dir) return fail(Error("open " + path + ": Access is denied.").with_win32(5));
    // The reader gets its own copy, so it reads without mu_ and later changes to the node do not
    // reach it. The extra bytes are joined only here; stat() and list_dir() report the size of
    // content alone.
    return std::unique_ptr<FileReader>(new FakeReader(n->content + n->extra, n->read_failure));
}

std::vector<std::string> FakeFiles::opened() const {
    std::lock_guard lk(mu_);
    return opened_;
}

}  // namespace qn::sys::fake
