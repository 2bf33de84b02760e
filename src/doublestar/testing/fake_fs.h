#pragma once
// An in-memory tree that serves as a view and resolver in tests: directories, files,
// links (to view paths), named streams, injected failures, and a record of every call.
// Names compare ignoring ASCII case by default, as on Windows.
//
//   FakeFS fs;
//   fs.AddFile("C/Users/alice/NTUSER.DAT");
//   fs.AddLink("C/Users/alice/loop", "C/Users");
//   fs.FailReadDir("C/Users/bob", Error("open C/Users/bob: Access is denied."));
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "doublestar/fs.h"

namespace qn::doublestar::testing {

class FakeFS : public FS, public Resolver {
public:
    explicit FakeFS(bool case_insensitive = true);
    ~FakeFS() override;

    // Each creates the missing parent directories.
    void AddDir(std::string_view path);
    void AddFile(std::string_view path, std::int64_t size = 0);
    void AddLink(std::string_view path, std::string_view target);
    void AddStream(std::string_view file, std::string_view stream);

    // Calls for exactly this path fail with the error.
    void FailReadDir(std::string_view path, Error err);
    void FailStat(std::string_view path, Error err);

    Result<std::vector<DirEntry>> ReadDir(std::string_view path) override;
    Result<FileInfo> Stat(std::string_view path) override;
    bool IsLink(std::string_view path, const DirEntry& entry) override;
    // "/" and the lower-case names of the real path ("/c/users/alice"); "/" for the root.
    Result<std::string> RealPath(std::string_view path) override;

    // Paths asked, in order.
    std::vector<std::string> ReadDirCalls() const;
    std::vector<std::string> StatCalls() const;
    void ClearCalls();

    struct Node;

private:
    struct Resolved;
    Node* Create(std::string_view path, int kind);
    Resolved Resolve(std::string_view path, bool follow_last, int hops) const;
    std::string Fold(std::string_view s) const;

    bool case_insensitive_;
    std::unique_ptr<Node> root_;
    std::map<std::string, Error, std::less<>> fail_readdir_;
    std::map<std::string, Error, std::less<>> fail_stat_;
    mutable std::mutex mu_;
    std::vector<std::string> readdir_calls_;
    std::vector<std::string> stat_calls_;
};

}  // namespace qn::doublestar::testing
