#pragma once
// The volume behind ntfs::Volume: boot sector, page cache, MFT access, streams, indexes.
#include <list>
#include <mutex>
#include <unordered_map>

#include "ntfs/internal.h"

namespace qn::ntfs::detail {

// Whole pages of the device, least recently used dropped first. Thread-safe.
class PageCache {
public:
    PageCache(std::shared_ptr<BlockDevice> device, std::size_t page_size, std::size_t pages, std::uint64_t limit);
    ~PageCache();
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;
    static constexpr std::size_t kDirectRead = 256 << 10;
    // Bytes [offset, offset + out.size()) of the device; fails beyond `limit`. Without `keep`
    // they come from the device itself and no page is kept.
    Status read(std::uint64_t offset, std::span<std::uint8_t> out, bool keep = true);

private:
    struct Page {
        std::uint64_t index = 0;
        std::vector<std::uint8_t> bytes;
    };
    Result<const Page*> page(std::uint64_t index);  // with mutex_ held

    std::shared_ptr<BlockDevice> device_;
    std::size_t page_size_;
    std::size_t max_pages_;
    std::uint64_t limit_;
    std::mutex mutex_;
    std::list<Page> lru_;  // front: most recently used
    std::unordered_map<std::uint64_t, std::list<Page>::iterator> where_;
};

class VolumeImpl;

// Where a read goes. Metadata (records, index nodes, attribute lists) goes through the page
// cache, which keeps it for the lookups that ask it again. A file's data is read once: it
// goes to the device, so that a fragmented file neither pushes the metadata out nor costs
// a whole page for each of its small runs.
enum class Through { cache, device };

// A non-resident stream's layout.
struct NonResident {
    RunMap map;
    std::uint64_t size = 0;         // data size
    std::uint64_t initialized = 0;  // bytes past it read as zeros
    std::uint32_t unit_clusters = 0;  // compressed: clusters per compression unit; 0 otherwise
};

class VolumeImpl final : public Volume {
public:
    VolumeImpl(std::shared_ptr<BlockDevice> device, const VolumeInfo& info, std::size_t page_size,
               std::size_t cache_pages);
    Status load();  // $MFT's own record and runs

    const VolumeInfo& info() const override { return info_; }
    Result<Record> record(std::uint64_t number) override;
    Result<std::vector<Attribute>> attributes(std::uint64_t number) override;
    Result<std::vector<FileName>> fileNames(std::uint64_t number) override;
    Result<std::uint32_t> standardFlags(std::uint64_t number) override;
    Result<std::unique_ptr<Stream>> openStream(std::uint64_t number, std::uint32_t type,
                                               const std::u16string& name) override;
    Result<std::unique_ptr<Stream>> openMetadataStream(std::uint64_t number, std::uint32_t type,
                                                       const std::u16string& name) override;
    // `fold`: a stream name not found exactly is looked up through $UpCase (which is read
    // with fold false). The streams handed out by the overload above read the device.
    Result<std::unique_ptr<Stream>> openStream(std::uint64_t number, std::uint32_t type, const std::u16string& name,
                                               bool fold, Through through);
    Result<std::vector<IndexEntry>> indexEntries(std::uint64_t number) override;
    Status forEachIndexEntry(std::uint64_t number, const std::function<Status(const IndexEntry&)>& visit) override;
    Result<std::uint64_t> lookup(const std::string& path) override;

    // Bytes of the volume.
    Status readVolume(std::uint64_t offset, std::span<std::uint8_t> out, Through through = Through::cache) {
        return cache_.read(offset, out, through == Through::cache);
    }
    // Bytes of a non-resident layout (sparse clusters and bytes past the initialized size as
    // zeros); the whole range must lie within its size.
    Status readPlain(const NonResident& nr, std::uint64_t offset, std::span<std::uint8_t> out,
                     Through through = Through::cache);
    // A non-resident layout from the extents of one attribute.
    Result<NonResident> layout(std::vector<Attribute> extents, const std::string& what);
    // The upper-case table, or nullptr when the volume's cannot be read.
    const std::vector<char16_t>* upcase();

private:
    Status readMapped(const RunMap& map, std::uint64_t offset, std::span<std::uint8_t> out, Through through);
    Result<std::vector<std::uint8_t>> attributeValue(const Attribute& a, std::size_t max, const std::string& what);
    Result<Record> readRecord(std::uint64_t number);
    Result<std::vector<Attribute>> extents(std::uint64_t number, std::uint32_t type, const std::u16string& name,
                                           bool fold);

    VolumeInfo info_;
    PageCache cache_;
    RunMap mft_map_;
    std::uint64_t mft_records_ = 0;  // readable records
    std::once_flag upcase_once_;
    std::vector<char16_t> upcase_;
};

// Reads exactly out.size() bytes of a stream at `offset`.
Status readExactly(Stream& s, std::uint64_t offset, std::span<std::uint8_t> out);

// Streams over a volume's layouts.
std::unique_ptr<Stream> residentStream(std::vector<std::uint8_t> value);
std::unique_ptr<Stream> plainStream(std::shared_ptr<VolumeImpl> vol, NonResident nr, Through through);
std::unique_ptr<Stream> compressedStream(std::shared_ptr<VolumeImpl> vol, NonResident nr, Through through);

// Upper-case comparison of two names through a table of 65536 units.
bool sameUpcase(const std::u16string& a, const std::u16string& b, const std::vector<char16_t>& table);

}  // namespace qn::ntfs::detail
