/*
 * Keeps a tree of directories, files and links in memory and answers the file system calls of
 * tests from it. Create makes the nodes for the Add functions, and Resolve walks the same tree,
 * following links, for ReadDir, Stat and RealPath. ReadDir and Stat first record the path, then
 * look for a planted failure, and only then consult the tree. The mutex covers the call records
 * alone, so the tree and the failures must be set up before several threads use the object.
 */
#include "doublestar/testing/fake_fs.h"

#include <algorithm>

namespace qn::doublestar::testing {

// Children are keyed by folded name while the name field keeps the spelling of the first Add,
// which is what listings show.
struct FakeFS::Node {
    enum Kind { Dir, File, Link };
    Kind kind = Dir;
    std::string name;
    std::int64_t size = 0;
    std::string target;                                      // Link
    std::map<std::string, std::unique_ptr<Node>> children;   // Dir, by folded name
    std::set<std::string> streams;                           // File, folded names
};

// A null node means failure, with the reason in error; real is filled only on success.
struct FakeFS::Resolved {
    const Node* node = nullptr;
    std::string real;  // "/" joined lower-case names
    Error error;
};

namespace {

std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // Running up to and including the size lets the last part through the same code. Empty parts
    // and "." are dropped, so "/a//./b" gives a and b, but ".." is an ordinary name. The parts
    // point into the caller's path and must not outlive it.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") out.push_back(part);
        i = j + 1;
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Folds ASCII letters only; other characters keep their case and stay distinct.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

Error not_exist(std::string_view op, std::string_view path) {
    return Error(std::string(op) + " " + std::string(path) + ": file does not exist").with_not_exist();
}

}  // namespace

FakeFS::FakeFS(bool case_insensitive)
    : case_insensitive_(case_insensitive), root_(std::make_unique<Node>()) {}
FakeFS::~FakeFS() = default;

std::string FakeFS::Fold(std::string_view s) const {
    return case_insensitive_ ? lower(s) : std::string(s);
}

// Missing parents become directories and only the last part gets the given kind. A node that
// already exists is returned with its kind and name unchanged, which lets AddStream extend a file
// added earlier. An empty path returns the root.
FakeFS::Node* FakeFS::Create(std::string_view path, int kind) {
    std::vector<std::string_view> parts = split(path);
    Node* cur = root_.get();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        auto& slot = cur->children[Fold(parts[i])];
        if (!slot) {
            slot = std::make_unique<Node>();
            slot->name.assign(parts[i]);
            slot->kind = last ? static_cast<Node::Kind>(kind) : Node::Dir;
        }
        cur = slot.get();
    }
    return cur;
}

void FakeFS::AddDir(std::string_view path) { Create(path, Node::Dir); }

void FakeFS::AddFile(std::string_view path, std::int64_t size) {
    Create(path, Node::File)->size = size;
}

void FakeFS::AddLink(std::string_view path, std::string_view target) {
    Create(path, Node::Link)->target.assign(target);
}

void FakeFS::AddStream(std::string_view file, std::string_view stream) {
    Create(file, Node::File)->streams.insert(Fold(stream));
}

void FakeFS::FailReadDir(std::string_view path, Error err) {
    // Keyed by the exact text of the path, without folding or clean-up, so a failure planted for
    // "a/b" does not apply to "/a/b". Planting again replaces the error.
    fail_readdir_.insert_or_assign(std::string(path), std::move(err));
}

void FakeFS::FailStat(std::string_view path, Error err) {
    fail_stat_.insert_or_assign(std::string(path), std::move(err));
}

FakeFS::Resolved FakeFS::Resolve(std::string_view path, bool follow_last, int hops) const {
    Resolved r;
    // Ends links that lead back to themselves. The count grows with each link found while
    // resolving another link's target; links passed one after the other in a path do not add up.
    if (hops > 40) {
        r.error = Error("too many levels of links");
        return r;
    }
    const Node* cur = root_.get();
    std::string real;
    std::vector<std::string_view> parts = split(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Going on below a file counts as absence, not as a different kind of failure.
        if (cur->kind != Node::Dir) {
            r.error = Error("not a directory").with_not_exist();
            return r;
        }
        auto it = cur->children.find(Fold(parts[i]));
        if (it == cur->children.end()) {
            r.error = Error("not found").with_not_exist();
            return r;
        }
        const Node* next = it->second.get();
        const bool last = i + 1 == parts.size();
        if (next->kind == Node::Link && (!last || follow_last)) {
            // Targets are resolved from the root, not from the link's own directory: a link "a/l"
            // with target "b" leads to "/b".
            Resolved t = Resolve(next->target, true, hops + 1);
            if (t.node == nullptr) return t;
            cur = t.node;
            // The real path starts over at the target. With L linking to Data, "Docs/L/x" goes
            // from "/docs" to "/data" to "/data/x". A target of "/" becomes empty so that the next
            // part does not yield "//x".
            real = t.real == "/" ? std::string() : t.real;
            continue;
        }
        cur = next;
        // Lowered even when the tree is case-sensitive, so names that differ only in case give the
        // same real path.
        real += "/" + lower(next->name);
    }
    r.node = cur;
    r.real = real.empty() ? "/" : real;
    return r;
}

Result<std::vector<DirEntry>> FakeFS::ReadDir(std::string_view path) {
    {
        std::lock_guard lock(mu_);
        // Recorded before anything can fail, so failed calls show up in the records too.
        readdir_calls_.emplace_back(path);
    }
    if (auto it = fail_readdir_.find(path); it != fail_readdir_.end()) return fail(it->second);
    Resolved r = Resolve(path, true, 0);
    if (r.node == nullptr) return fail(Error("open " + std::string(path) + ": " + r.error.text(), r.error));
    if (r.node->kind != Node::Dir) return fail("readdir " + std::string(path) + ": not a directory");
    std::vector<DirEntry> out;
    out.reserve(r.node->children.size());
    for (const auto& [key, child] : r.node->children) {
        DirEntry e;
        e.name = child->name;
        // A link is listed as a link, whatever its target is and even when the target is missing.
        e.type = child->kind == Node::Dir ? ModeDir : child->kind == Node::Link ? ModeSymlink : 0;
        out.push_back(std::move(e));
    }
    // The map runs in folded order; this sorts by the shown name's bytes, so "B" comes before "a".
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

Result<FileInfo> FakeFS::Stat(std::string_view path) {
    {
        std::lock_guard lock(mu_);
        stat_calls_.emplace_back(path);
    }
    if (auto it = fail_stat_.find(path); it != fail_stat_.end()) return fail(it->second);
    std::vector<std::string_view> parts = split(path);
    std::string_view file = path;
    std::string stream;
    if (!parts.empty()) {
        std::string_view last = parts.back();
        if (std::size_t colon = last.find(':'); colon != std::string_view::npos) {
            stream = Fold(last.substr(colon + 1));
            // For "a/f.txt:S" the last part has 7 bytes with the colon at 5, so 2 bytes are cut
            // and "a/f.txt" remains.
            file = path.substr(0, path.size() - (last.size() - colon));
        }
    }
    Resolved r = Resolve(file, true, 0);
    if (r.node == nullptr) return fail(not_exist("stat", path));
    FileInfo info;
    info.name = parts.empty() ? "." : std::string(parts.back());
    // A name ending in a bare colon has no stream text and is answered as the file itself.
    if (!stream.empty()) {
        if (r.node->kind != Node::File || !r.node->streams.contains(stream)) {
            return fail(not_exist("stat", path));
        }
        info.mode = 0644;
        return info;
    }
    if (r.node->kind == Node::Dir) {
        info.mode = ModeDir | 0755;
    } else {
        info.mode = 0644;
        info.size = r.node->size;
    }
    return info;
}

// Relies on the entry's type as ReadDir set it; the path is not looked up.
bool FakeFS::IsLink(std::string_view, const DirEntry& entry) { return (entry.type & ModeSymlink) != 0; }

Result<std::string> FakeFS::RealPath(std::string_view path) {
    Resolved r = Resolve(path, true, 0);
    if (r.node == nullptr) return fail(r.error);
    return r.real;
}

// Returns a copy made under the lock, so a test can inspect it while calls go on.
std::vector<std::string> FakeFS::ReadDirCalls() const {
    std::lock_guard lock(mu_);
    return readdir_calls_;
}

std::vector<std::string> FakeFS::StatCalls() const {
    std::lock_guard lock(mu_);
    return stat_calls_;
}

// Forgets the recorded calls only; the tree and the planted failures stay.
void FakeFS::ClearCalls() {
    std::lock_guard lock(mu_);
    readdir_calls_.clear();
    stat_calls_.clear();
}

}  // namespace qn::doublestar::testing
