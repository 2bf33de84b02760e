#include "doublestar/listing_cache.h"

namespace qn::doublestar {

Result<std::vector<DirEntry>> ListingCache::ReadDir(std::string_view path) {
    QN_TRY(auto listing, ReadDirShared(path));
    return *listing;
}

Result<std::shared_ptr<const std::vector<DirEntry>>> ListingCache::ReadDirShared(std::string_view path) {
    {
        std::lock_guard lock(mu_);
        if (auto it = listings_.find(path); it != listings_.end()) return it->second;
    }
    Result<std::shared_ptr<const std::vector<DirEntry>>> listing = view_.ReadDirShared(path);
    const std::size_t cost = (listing ? (*listing)->size() : 0) + 1;
    std::lock_guard lock(mu_);
    if (!listings_.contains(path) && kept_ + cost <= kListingCacheItems) {
        listings_.emplace(std::string(path), listing);
        kept_ += cost;
    }
    return listing;
}

Result<FileInfo> ListingCache::Stat(std::string_view path) {
    {
        std::lock_guard lock(mu_);
        if (auto it = stats_.find(path); it != stats_.end()) return it->second;
    }
    Result<FileInfo> info = view_.Stat(path);
    std::lock_guard lock(mu_);
    if (!stats_.contains(path) && kept_ + 1 <= kListingCacheItems) {
        stats_.emplace(std::string(path), info);
        kept_ += 1;
    }
    return info;
}

std::size_t ListingCache::KeptItems() const {
    std::lock_guard lock(mu_);
    return kept_;
}

std::unique_ptr<ListingCache> NewListingCache(FS& view) {
    if (auto* r = dynamic_cast<Resolver*>(&view)) {
        return std::make_unique<ResolvingListingCache>(view, *r);
    }
    return std::make_unique<ListingCache>(view);
}

}  // namespace qn::doublestar
