/*
 * Answers directory listings and stats from two maps behind one mutex and hands each miss to the
 * wrapped view. A lookup locks, searches and unlocks; after a miss the view is asked, then the
 * lock is taken again to store the answer. Failures are stored like successes, so a path that
 * failed once keeps failing from memory. Both maps draw on the same two budgets and nothing is
 * evicted: an answer that would exceed either budget is returned without being kept.
 */
#include "doublestar/listing_cache.h"

#include <optional>

namespace qn::doublestar {
namespace {

// What a string holds on the heap beyond itself: nothing while it fits its own buffer.
std::size_t heap_of(std::string_view s) { return s.size() > 15 ? s.size() + 17 : 0; }
// A map node: its links, its key and its value.
template <class V>
std::size_t node_bytes(std::string_view key) {
    return 4 * sizeof(void*) + sizeof(std::string) + sizeof(V) + heap_of(key);
}

}  // namespace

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
    // A failed listing and an empty one both cost 1; a listing of 9 entries costs 10.
    const std::size_t cost = (listing ? (*listing)->size() : 0) + 1;
    std::size_t bytes = node_bytes<decltype(listing)>(path);
    if (listing) {
        // Capacity rather than size, because spare room in the vector takes memory too.
        bytes += (*listing)->capacity() * sizeof(DirEntry);
        for (const DirEntry& e : **listing) bytes += heap_of(e.name);
    }
    std::lock_guard lock(mu_);
    // Two threads can miss on the same path and both ask the view. The second one finds the path
    // present here and must not charge the counters again.
    if (!listings_.contains(path) && kept_ + cost <= kListingCacheItems &&
        kept_bytes_ + bytes <= kListingCacheBytes) {
        listings_.emplace(std::string(path), listing);
        kept_ += cost;
        kept_bytes_ += bytes;
    }
    return listing;
}

Status ListingCache::ReadDirEach(std::string_view path, const std::function<void(const DirEntry&)>& each) {
    // The result is copied out so that the callback runs unlocked; it may then call back into this
    // cache, which would deadlock under the mutex. The shared pointer keeps the listing alive
    // meanwhile.
    std::optional<Result<std::shared_ptr<const std::vector<DirEntry>>>> kept;
    {
        std::lock_guard lock(mu_);
        if (auto it = listings_.find(path); it != listings_.end()) kept = it->second;
    }
    if (!kept) return view_.ReadDirEach(path, each);
    if (!*kept) return fail(std::move(*kept).error());
    for (const DirEntry& e : ***kept) each(e);
    return ok();
}

Result<FileInfo> ListingCache::Stat(std::string_view path) {
    {
        std::lock_guard lock(mu_);
        if (auto it = stats_.find(path); it != stats_.end()) return it->second;
    }
    Result<FileInfo> info = view_.Stat(path);
    std::size_t bytes = node_bytes<decltype(info)>(path);
    // The view's own record is on the heap; its size is not known here.
    if (info) bytes += heap_of(info->name) + (info->sys.has_value() ? 64 : 0);
    std::lock_guard lock(mu_);
    if (!stats_.contains(path) && kept_ + 1 <= kListingCacheItems && kept_bytes_ + bytes <= kListingCacheBytes) {
        stats_.emplace(std::string(path), info);
        kept_ += 1;
        kept_bytes_ += bytes;
    }
    return info;
}

std::size_t ListingCache::KeptItems() const {
    std::lock_guard lock(mu_);
    return kept_;
}

std::size_t ListingCache::KeptBytes() const {
    std::lock_guard lock(mu_);
    return kept_bytes_;
}

std::unique_ptr<ListingCache> NewListingCache(FS& view) {
    // The cache holds references to the view, under one or both of its interfaces, so the view
    // must outlive it.
    if (auto* r = dynamic_cast<Resolver*>(&view)) {
        return std::make_unique<ResolvingListingCache>(view, *r);
    }
    return std::make_unique<ListingCache>(view);
}

}  // namespace qn::doublestar
