#pragma once
// A view over a host directory for tests and benchmarks on POSIX systems (never part of
// the Windows program): view path "C/x" is "<root>/C/x", "." is the root itself.
// Stat follows links; RealPath is realpath(3) of the host path.
#if !defined(_WIN32)
#include <string>

#include "doublestar/fs.h"

namespace qn::doublestar::testing {

class PosixFS : public FS, public Resolver {
public:
    explicit PosixFS(std::string root);

    Result<std::vector<DirEntry>> ReadDir(std::string_view path) override;
    Result<FileInfo> Stat(std::string_view path) override;
    bool IsLink(std::string_view path, const DirEntry& entry) override;
    Result<std::string> RealPath(std::string_view path) override;

    std::string HostPath(std::string_view path) const;

private:
    std::string root_;
};

}  // namespace qn::doublestar::testing
#endif
