#pragma once
// A view wrapper shared by the patterns of one source: directory listings and stats are
// asked of the underlying view once and then served from memory, up to a bound of kept
// items so that a source over a huge tree cannot exhaust memory. Results beyond the
// bound are still returned, only not kept. Safe for use from several threads; the lock
// is never held while the underlying view is asked.
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "doublestar/fs.h"

namespace qn::doublestar {

// A listing costs its number of entries plus one, a stat costs one.
inline constexpr std::size_t kListingCacheItems = 200000;
// Kept results also stay within this many bytes (estimated). A stat kept costs several times
// an entry of a listing: a walk of `**` over one folder of 100,000 files would otherwise keep
// a stat of each, about 30 MiB in the 64-bit build, while the expansion's matches are held too.
inline constexpr std::size_t kListingCacheBytes = 12u << 20;

class ListingCache : public FS {
public:
    explicit ListingCache(FS& view) : view_(view) {}

    // A copy of the kept listing, or the view's answer.
    Result<std::vector<DirEntry>> ReadDir(std::string_view path) override;
    // The kept listing itself, or the view's answer (kept when it fits).
    Result<std::shared_ptr<const std::vector<DirEntry>>> ReadDirShared(std::string_view path) override;
    // The kept listing when there is one; else the view's entries, passed on and not kept.
    Status ReadDirEach(std::string_view path, const std::function<void(const DirEntry&)>& each) override;
    Result<FileInfo> Stat(std::string_view path) override;

    std::size_t KeptItems() const;
    std::size_t KeptBytes() const;

protected:
    FS& view_;

private:
    mutable std::mutex mu_;
    std::map<std::string, Result<std::shared_ptr<const std::vector<DirEntry>>>, std::less<>> listings_;
    std::map<std::string, Result<FileInfo>, std::less<>> stats_;
    std::size_t kept_ = 0;
    std::size_t kept_bytes_ = 0;
};

// The form used when the view is also a Resolver: links are asked of the view.
class ResolvingListingCache final : public ListingCache, public Resolver {
public:
    ResolvingListingCache(FS& view, Resolver& resolver) : ListingCache(view), resolver_(resolver) {}

    bool IsLink(std::string_view path, const DirEntry& entry) override {
        return resolver_.IsLink(path, entry);
    }
    Result<std::string> RealPath(std::string_view path) override { return resolver_.RealPath(path); }

private:
    Resolver& resolver_;
};

// A fresh cache over the view, resolving when the view is a Resolver.
std::unique_ptr<ListingCache> NewListingCache(FS& view);

}  // namespace qn::doublestar
