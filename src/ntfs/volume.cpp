// The volume: boot sector, page cache, the MFT through its own runs, and the attributes
// of a file across the records its attribute list names.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <set>

#include "ntfs/volume_impl.h"

namespace qn::ntfs {

using namespace detail;

namespace detail {

// ---- page cache -------------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> g_page_bytes{0};
std::atomic<std::uint64_t> g_page_peak{0};

void pagesGrew(std::uint64_t by) {
    const std::uint64_t now = g_page_bytes.fetch_add(by) + by;
    std::uint64_t peak = g_page_peak.load();
    while (now > peak && !g_page_peak.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

PageCache::PageCache(std::shared_ptr<BlockDevice> device, std::size_t page_size, std::size_t pages,
                     std::uint64_t limit)
    : device_(std::move(device)), page_size_(page_size), max_pages_(pages), limit_(limit) {}

PageCache::~PageCache() {
    std::uint64_t held = 0;
    for (const auto& p : lru_) held += p.bytes.capacity();
    g_page_bytes.fetch_sub(held);
}

Result<const PageCache::Page*> PageCache::page(std::uint64_t index) {
    if (auto it = where_.find(index); it != where_.end()) {
        lru_.splice(lru_.begin(), lru_, it->second);
        return &*lru_.begin();
    }
    const std::uint64_t start = index * page_size_;
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(page_size_, limit_ - start));
    Page p;
    if (lru_.size() >= max_pages_) {
        // Reuse the least recently used page's buffer.
        p = std::move(lru_.back());
        where_.erase(p.index);
        lru_.pop_back();
    }
    p.index = index;
    const std::size_t had = p.bytes.capacity();
    p.bytes.resize(len);
    if (p.bytes.capacity() > had) pagesGrew(p.bytes.capacity() - had);
    auto st = device_->read_at(start, p.bytes);
    if (!st) {
        g_page_bytes.fetch_sub(p.bytes.capacity());  // the page is let go
        return fail(Error::wrap("read of the volume at " + std::to_string(start), st.error()));
    }
    lru_.push_front(std::move(p));
    where_[index] = lru_.begin();
    return &*lru_.begin();
}

Status PageCache::read(std::uint64_t offset, std::span<std::uint8_t> out, bool keep) {
    if (!fits(limit_, offset, out.size()))
        return fail("read of " + std::to_string(out.size()) + " bytes at " + std::to_string(offset) +
                    " beyond the end of the volume (" + std::to_string(limit_) + " bytes)");
    // A file's data comes in large pieces read once: straight from the device, so that the
    // pages keep the metadata (records, indexes) that is asked for again and again.
    if (!keep || out.size() >= kDirectRead) return device_->read_at(offset, out);
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / page_size_;
        const std::size_t within = static_cast<std::size_t>(at % page_size_);
        QN_TRY(const Page* p, page(index));
        if (within >= p->bytes.size()) return fail("short page of the volume at " + std::to_string(at));
        const std::size_t n = std::min(out.size() - done, p->bytes.size() - within);
        std::memcpy(out.data() + done, p->bytes.data() + within, n);
        done += n;
    }
    return ok();
}

// ---- the volume -------------------------------------------------------------------------

VolumeImpl::VolumeImpl(std::shared_ptr<BlockDevice> device, const VolumeInfo& info, std::size_t page_size,
                       std::size_t cache_pages)
    : info_(info), cache_(std::move(device), page_size, cache_pages, info.total_sectors * info.bytes_per_sector) {}

Status VolumeImpl::readMapped(const RunMap& map, std::uint64_t offset, std::span<std::uint8_t> out,
                              Through through) {
    const std::uint64_t cs = info_.cluster_size;
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t vcn = at / cs;
        const Attribute::Run* run = map.find(vcn);
        if (run == nullptr) return fail("VCN " + std::to_string(vcn) + " is not in the attribute's runs");
        // Bytes left in this run from `at`.
        std::uint64_t left = 0;
        if (mul_ok(run->vcn + run->clusters - vcn, cs, left)) {
            left -= at % cs;
        } else {
            left = ~0ULL;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, out.size() - done));
        if (!run->lcn) {
            std::memset(out.data() + done, 0, n);
        } else {
            std::uint64_t pos = 0;
            if (!mul_ok(*run->lcn + (vcn - run->vcn), cs, pos) || !add_ok(pos, at % cs, pos))
                return fail("cluster of VCN " + std::to_string(vcn) + " beyond any volume");
            QN_TRY_STATUS(readVolume(pos, out.subspan(done, n), through));
        }
        done += n;
    }
    return ok();
}

Status VolumeImpl::readPlain(const NonResident& nr, std::uint64_t offset, std::span<std::uint8_t> out,
                             Through through) {
    if (!fits(nr.size, offset, out.size())) return fail("read beyond the end of the stream");
    std::size_t mapped = out.size();
    if (offset >= nr.initialized) {
        mapped = 0;
    } else if (nr.initialized - offset < mapped) {
        mapped = static_cast<std::size_t>(nr.initialized - offset);
    }
    if (mapped > 0) QN_TRY_STATUS(readMapped(nr.map, offset, out.first(mapped), through));
    if (mapped < out.size()) std::memset(out.data() + mapped, 0, out.size() - mapped);
    return ok();
}

// Joins the extents of one attribute into a single run map. They may arrive in any order, so the
// by-value copy is sorted by lowest VCN first. Sizes, flags and the compression unit are taken
// from the extent at VCN 0.
Result<NonResident> VolumeImpl::layout(std::vector<Attribute> ext, const std::string& what) {
    std::sort(ext.begin(), ext.end(),
              [](const Attribute& a, const Attribute& b) { return a.lowest_vcn < b.lowest_vcn; });
    NonResident nr;
    if (ext.empty() || ext.front().resident) return fail(what + ": not a non-resident attribute");
    const Attribute& first = ext.front();
    if (first.lowest_vcn != 0) return fail(what + ": the attribute's first extent is missing");
    for (const auto& e : ext) {
        if (e.resident) return fail(what + ": resident and non-resident extents mixed");
        // The clusters mapped so far give the VCN the next extent must start at. After extents
        // covering VCNs 0 to 99, only 100 is accepted, so gaps, overlaps and repeated extents
        // fail.
        if (e.lowest_vcn != nr.map.clusters)
            return fail(what + ": extent at VCN " + std::to_string(e.lowest_vcn) + " does not follow VCN " +
                        std::to_string(nr.map.clusters));
        auto st = nr.map.append(e.runs);
        if (!st) return fail(Error::wrap(what, st.error()));
    }
    nr.size = first.data_size;
    // Keeps initialized at or below size, whatever the record says.
    nr.initialized = std::min(first.initialized_size, first.data_size);
    const std::uint64_t cs = info_.cluster_size;
    std::uint64_t mapped = 0;
    if (!mul_ok(nr.map.clusters, cs, mapped)) return fail(what + ": runs beyond any volume");
    if (first.flags & kFlagEncrypted) return fail(what + ": encrypted stream (EFS): its content cannot be read raw");
    const std::uint16_t method = first.flags & kFlagCompressionMask;
    // A method with a compression unit of 0 is treated as plain, and so goes through the check of
    // the initialized size against the runs. Streams with a real unit skip that check.
    if (method != 0 && first.compression_unit != 0) {
        if (method != 1) return fail(what + ": unknown compression method " + std::to_string(method));
        // Bounds the shifts below before they are made. A value of 4 with 4096-byte clusters gives
        // 16 clusters, or 65536 bytes, well under the 4 MiB limit.
        if (first.compression_unit > 16) return fail(what + ": compression unit too large");
        const std::uint64_t unit = (1ULL << first.compression_unit) * cs;
        if (unit > (4u << 20)) return fail(what + ": compression unit of " + std::to_string(unit) + " bytes too large");
        nr.unit_clusters = 1u << first.compression_unit;
    } else if (nr.initialized > mapped) {
        return fail(what + ": initialized size " + std::to_string(nr.initialized) + " beyond its runs (" +
                    std::to_string(mapped) + " bytes)");
    }
    return nr;
}

// Returns the whole value in memory. `max` limits non-resident values only; a resident one was
// already loaded with its record and is copied as it is.
Result<std::vector<std::uint8_t>> VolumeImpl::attributeValue(const Attribute& a, std::size_t max,
                                                              const std::string& what) {
    if (a.resident) return a.value;
    // The attribute is passed as the sole extent, so it must start at VCN 0 or layout() fails.
    QN_TRY(NonResident nr, layout({a}, what));
    if (nr.unit_clusters != 0) return fail(what + ": compressed");
    // The size comes from the disk and is checked before it is used for an allocation.
    if (nr.size > max) return fail(what + ": " + std::to_string(nr.size) + " bytes, too large");
    std::vector<std::uint8_t> v(static_cast<std::size_t>(nr.size));
    QN_TRY_STATUS(readPlain(nr, 0, v));
    return v;
}

Result<Record> VolumeImpl::readRecord(std::uint64_t number) {
    if (number >= mft_records_)
        return fail(Error("MFT record " + std::to_string(number) + " beyond the end of the MFT (" +
                          std::to_string(mft_records_) + " records)")
                        .with_not_exist());
    std::vector<std::uint8_t> bytes(info_.record_size);
    auto st = readMapped(mft_map_, number * info_.record_size, bytes, Through::cache);
    if (!st) return fail(Error::wrap("MFT record " + std::to_string(number), st.error()));
    return parseRecord(bytes, info_.bytes_per_sector, number);
}

// Gives the single record as parsed. Unlike attributes(), it neither requires the FILE magic nor
// follows an attribute list.
Result<Record> VolumeImpl::record(std::uint64_t number) { return readRecord(number); }

namespace {

// Type, id and name must all match. The result points into `r`, so it is good only while that
// record stays alive and its attributes are not moved; nullptr means no match.
const Attribute* findAttribute(const Record& r, std::uint32_t type, const std::u16string& name, std::uint16_t id) {
    for (const auto& a : r.attributes) {
        if (a.type == type && a.id == id && a.name == name) return &a;
    }
    return nullptr;
}

}  // namespace

// The MFT is described by its own record 0, so this starts from the boot sector's cluster and
// grows mft_map_ extent by extent. Until the first extent is added mft_records_ is 0 and
// readRecord() refuses every number. The final count is set only at the end, from the stream's
// size.
Status VolumeImpl::load() {
    // Record 0 lies at the start of the MFT's first run.
    std::uint64_t at = 0;
    if (!mul_ok(info_.mft_lcn, info_.cluster_size, at)) return fail("$MFT: its cluster is beyond any volume");
    std::vector<std::uint8_t> bytes(info_.record_size);
    // Record 0 is read by volume position because mft_map_ is still empty.
    auto st = readVolume(at, bytes);
    if (!st) return fail(Error::wrap("$MFT", st.error()));
    QN_TRY(Record r0, parseRecord(bytes, info_.bytes_per_sector, 0));
    if (!r0.magic_ok) return fail("$MFT: record 0 has no FILE magic");
    if (!r0.in_use()) return fail("$MFT: record 0 not in use");

    std::vector<Attribute> data;
    const Attribute* list = nullptr;
    for (const auto& a : r0.attributes) {
        if (a.type == kAttrAttributeList) list = &a;
        if (a.type == kAttrData && a.name.empty()) data.push_back(a);
    }
    // The runs found so far make the records they cover readable; extension records of
    // $MFT itself are read through them.
    auto extend = [&](const Attribute& a) -> Status {
        if (a.resident) return fail("$MFT: resident $DATA");
        // Extents must be listed in VCN order, because an extension record may lie in the part of
        // the MFT that the previous extent has just made readable.
        if (a.lowest_vcn != mft_map_.clusters) return fail("$MFT: $DATA extents not contiguous");
        auto st2 = mft_map_.append(a.runs);
        if (!st2) return fail(Error::wrap("$MFT", st2.error()));
        std::uint64_t mapped_bytes = 0;
        if (!mul_ok(mft_map_.clusters, info_.cluster_size, mapped_bytes)) return fail("$MFT: runs beyond any volume");
        // A provisional count from the mapped clusters, enough to reach extension records: 64
        // clusters of 4096 bytes with 1024-byte records give 256.
        mft_records_ = mapped_bytes / info_.record_size;
        return ok();
    };
    if (list == nullptr) {
        if (data.size() != 1) return fail("$MFT: no single unnamed $DATA attribute in record 0");
        QN_TRY_STATUS(extend(data.front()));
    } else {
        // This works before the MFT is mapped, because a non-resident list's runs lead straight to
        // clusters of the volume.
        QN_TRY(std::vector<std::uint8_t> lv, attributeValue(*list, kMaxAttributeList, "$MFT attribute list"));
        QN_TRY(std::vector<ListEntry> entries, parseAttributeList(lv));
        for (const auto& e : entries) {
            if (e.type != kAttrData || !e.name.empty()) continue;
            // Record 0 is already parsed in r0. Asking readRecord() for it would fail while no
            // extent has been added.
            if (e.ref.record() == 0) {
                const Attribute* a = findAttribute(r0, kAttrData, e.name, e.id);
                if (a == nullptr) return fail("$MFT: its attribute list names a $DATA extent record 0 lacks");
                QN_TRY_STATUS(extend(*a));
                continue;
            }
            QN_TRY(Record ext, readRecord(e.ref.record()));
            // The record must point back to record 0 with its current sequence, and the list's
            // reference must carry the record's own sequence; a record freed and reused for
            // another file fails here. A zero base reference marks a base record, not an
            // extension.
            if (!ext.magic_ok || !ext.in_use() || ext.base.value == 0 ||
                !sameRecord(ext.base, FileRef::of(0, r0.sequence)) ||
                !sameRecord(e.ref, FileRef::of(ext.number, ext.sequence)))
                return fail("$MFT: extension record " + std::to_string(e.ref.record()) + " is not one of $MFT's");
            const Attribute* a = findAttribute(ext, kAttrData, e.name, e.id);
            if (a == nullptr) return fail("$MFT: extension record " + std::to_string(ext.number) + " lacks its $DATA extent");
            QN_TRY_STATUS(extend(*a));
        }
    }
    // The extent at VCN 0 is the one whose sizes count, as in layout(), and it must be in record 0
    // itself.
    const Attribute* first = nullptr;
    for (const auto& a : data) {
        if (a.lowest_vcn == 0) first = &a;
    }
    if (first == nullptr) return fail("$MFT: no first $DATA extent in record 0");
    // The smaller size is used because readMapped() does not zero bytes past the initialized size,
    // so records there would be read as whatever the clusters hold.
    const std::uint64_t size = std::min(first->data_size, first->initialized_size);
    std::uint64_t mapped = 0;
    if (!mul_ok(mft_map_.clusters, info_.cluster_size, mapped) || size > mapped)
        return fail("$MFT: its size is beyond its runs");
    // Replaces the provisional count; the division drops a partial record at the end.
    mft_records_ = size / info_.record_size;
    if (mft_records_ < 16) return fail("$MFT: fewer than 16 records");
    return ok();
}

// Gathers the attributes of a file from its base record and extension records. Without an
// attribute list they are the base record's own. With one, the result follows the list's order,
// and base attributes the list does not name are inserted by type. One bad entry fails the whole
// call.
Result<std::vector<Attribute>> VolumeImpl::attributes(std::uint64_t number) {
    QN_TRY(Record base, readRecord(number));
    const std::string what = "MFT record " + std::to_string(number);
    if (!base.magic_ok) return fail(what + ": no FILE magic");
    const Attribute* list = nullptr;
    for (const auto& a : base.attributes) {
        if (a.type == kAttrAttributeList) {
            if (list != nullptr) return fail(what + ": two attribute lists");
            list = &a;
        }
    }
    // A member is not moved implicitly on return, so without std::move the vector would be copied.
    if (list == nullptr) return std::move(base.attributes);
    QN_TRY(std::vector<std::uint8_t> lv, attributeValue(*list, kMaxAttributeList, what + " attribute list"));
    QN_TRY(std::vector<ListEntry> entries, parseAttributeList(lv));
    // Extension records must refer back to this number and sequence.
    const FileRef self = FileRef::of(number, base.sequence);
    std::set<std::pair<std::uint64_t, std::uint16_t>> seen;  // (record, attribute id)
    for (const auto& e : entries) {
        // A repeated entry would put the same extent into the result twice. Id 3 of record 40 and
        // id 3 of record 41 are different attributes and both pass.
        if (!seen.emplace(e.ref.record(), e.id).second)
            return fail(what + ": its attribute list names attribute " + std::to_string(e.id) + " of record " +
                        std::to_string(e.ref.record()) + " twice");
    }
    // Entries are taken record by record so each extension record is read and parsed once,
    // however the list interleaves them (a list alternating over many records would
    // otherwise cost a record read per entry), and only one is held at a time.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Indexes are sorted rather than entries, so slots[i] can restore the list's order. Entries in
    // records 50, 60, 50 are visited as 0, 2, 1, and record 50 is read once.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return entries[a].ref.record() < entries[b].ref.record();
    });
    std::vector<bool> used(base.attributes.size(), false);
    std::vector<Attribute> slots(entries.size());
    std::uint64_t budget = kMaxAttributeBytes;
    std::optional<Record> ext;
    for (std::size_t i : order) {
        const ListEntry& e = entries[i];
        const Record* holder = &base;
        if (e.ref.record() != number) {
            if (!ext || ext->number != e.ref.record()) {
                // Frees the previous record before the next is read.
                ext.reset();
                auto read = readRecord(e.ref.record());
                if (!read) return fail(Error::wrap(what + ": extension record", read.error()));
                if (!read->magic_ok || !read->in_use() || read->base.value == 0 || !sameRecord(read->base, self) ||
                    !sameRecord(e.ref, FileRef::of(read->number, read->sequence)))
                    return fail(what + ": its attribute list names record " + std::to_string(e.ref.record()) +
                                ", which is not one of its extension records");
                ext = std::move(*read);
            } else if (!sameRecord(e.ref, FileRef::of(ext->number, ext->sequence))) {
                // The checks made when the record was loaded covered the first entry's reference
                // only; a later entry may give the same record number with another sequence.
                return fail(what + ": its attribute list names record " + std::to_string(e.ref.record()) +
                            ", which is not one of its extension records");
            }
            holder = &*ext;
        }
        const Attribute* a = findAttribute(*holder, e.type, e.name, e.id);
        if (a == nullptr)
            return fail(what + ": attribute type " + std::to_string(e.type) + " id " + std::to_string(e.id) +
                        " of its attribute list is not in record " + std::to_string(holder->number));
        // findAttribute() returned a pointer into base.attributes, so the subtraction gives its
        // index.
        if (holder == &base) used[static_cast<std::size_t>(a - base.attributes.data())] = true;
        // The flat 256 makes an attribute without value, name or runs count too. A 100-byte value
        // with a 4-unit name and no runs costs 100 + 8 + 256 = 364.
        const std::uint64_t cost = a->value.size() + a->name.size() * 2 + a->runs.size() * sizeof(Attribute::Run) + 256;
        if (cost > budget) return fail(what + ": its attributes take more memory than a file may");
        budget -= cost;
        slots[i] = *a;
    }
    std::vector<Attribute> out = std::move(slots);
    // Attributes of the base record the list does not name (the list itself) keep their
    // place by type.
    for (std::size_t i = 0; i < base.attributes.size(); ++i) {
        if (used[i]) continue;
        // Finds the first attribute of a higher type, so the new one goes after those of its own
        // type: 0x20 goes between 0x10 and 0x30. With none higher it goes to the end. The search
        // is repeated each time because insert invalidates iterators.
        auto pos = std::find_if(out.begin(), out.end(),
                                [&](const Attribute& x) { return x.type > base.attributes[i].type; });
        out.insert(pos, base.attributes[i]);
    }
    return out;
}

// A file can have several $FILE_NAME attributes, such as for hard links or a short name, and each
// gives one element. A record with none gives an empty vector, not an error.
Result<std::vector<FileName>> VolumeImpl::fileNames(std::uint64_t number) {
    QN_TRY(std::vector<Attribute> attrs, attributes(number));
    std::vector<FileName> out;
    for (const auto& a : attrs) {
        if (a.type != kAttrFileName) continue;
        if (!a.resident) return fail("MFT record " + std::to_string(number) + ": non-resident $FILE_NAME");
        const auto& v = a.value;
        // Byte 64 holds the name's length in UTF-16 units and the name starts at byte 66, so a
        // 5-unit name needs 76 bytes. The first test makes sure byte 64 exists before it is read.
        if (v.size() < 66 || 66u + 2u * v[64] > v.size())
            return fail("MFT record " + std::to_string(number) + ": $FILE_NAME too short for its name");
        FileName fn;
        fn.parent = FileRef{le64(v, 0)};
        fn.name_space = v[65];
        fn.name = units(v, 66, v[64]);
        out.push_back(std::move(fn));
    }
    return out;
}

// The flags are the 4 bytes at offset 32, hence the minimum of 36. The first $STANDARD_INFORMATION
// decides.
Result<std::uint32_t> VolumeImpl::standardFlags(std::uint64_t number) {
    QN_TRY(std::vector<Attribute> attrs, attributes(number));
    for (const auto& a : attrs) {
        if (a.type != kAttrStandardInformation) continue;
        if (!a.resident || a.value.size() < 36)
            return fail("MFT record " + std::to_string(number) + ": $STANDARD_INFORMATION too short");
        return le32(a.value, 32);
    }
    return fail("MFT record " + std::to_string(number) + ": no $STANDARD_INFORMATION");
}

// An exact match wins; case folding is tried only when there is none. An empty result means the
// stream was not found and is not an error here.
Result<std::vector<Attribute>> VolumeImpl::extents(std::uint64_t number, std::uint32_t type,
                                                   const std::u16string& name, bool fold) {
    QN_TRY(std::vector<Attribute> attrs, attributes(number));
    std::vector<Attribute> out;
    for (auto& a : attrs) {
        // Only matches are moved out, so if `out` stays empty, attrs is still whole for the second
        // pass.
        if (a.type == type && a.name == name) out.push_back(std::move(a));
    }
    if (out.empty() && fold && !name.empty()) {
        // Stream names compare as NTFS compares names.
        const auto* table = upcase();
        // Without a table the exact result stands, which is empty at this point.
        if (table != nullptr) {
            for (auto& a : attrs) {
                if (a.type == type && sameUpcase(a.name, name, *table)) out.push_back(std::move(a));
            }
            // Streams whose names differ only in case: none has exactly this name, so none is it.
            for (const auto& a : out) {
                // Extents of one stream share its exact name and pass. Differing names mean two
                // streams, whose extents must not be joined.
                if (a.name != out.front().name) {
                    return fail("MFT record " + std::to_string(number) +
                                ": several streams have this name apart from case, none exactly: none is read");
                }
            }
        }
    }
    return out;
}

Result<std::unique_ptr<Stream>> VolumeImpl::openStream(std::uint64_t number, std::uint32_t type,
                                                       const std::u16string& name) {
    return openStream(number, type, name, true, Through::device);
}

Result<std::unique_ptr<Stream>> VolumeImpl::openMetadataStream(std::uint64_t number, std::uint32_t type,
                                                               const std::u16string& name) {
    return openStream(number, type, name, true, Through::cache);
}

Result<std::unique_ptr<Stream>> VolumeImpl::openStream(std::uint64_t number, std::uint32_t type,
                                                       const std::u16string& name, bool fold, Through through) {
    const std::string what = "MFT record " + std::to_string(number) + " stream " +
                             (name.empty() ? std::string("(unnamed)") : "\"" + printable(name) + "\"");
    QN_TRY(std::vector<Attribute> ext, extents(number, type, name, fold));
    if (ext.empty()) return fail(Error(what + ": no such attribute").with_not_exist());
    if (ext.front().resident) {
        if (ext.size() != 1) return fail(what + ": a resident attribute in several extents");
        if (ext.front().flags & kFlagEncrypted)
            return fail(what + ": encrypted stream (EFS): its content cannot be read raw");
        return residentStream(std::move(ext.front().value));
    }
    QN_TRY(NonResident nr, layout(std::move(ext), what));
    auto self = std::static_pointer_cast<VolumeImpl>(shared_from_this());
    if (nr.unit_clusters != 0) return compressedStream(std::move(self), std::move(nr), through);
    return plainStream(std::move(self), std::move(nr), through);
}

}  // namespace detail

PageCacheUse pageCacheUse() { return {detail::g_page_bytes.load(), detail::g_page_peak.load()}; }

Result<std::unique_ptr<Stream>> Volume::openMetadataStream(std::uint64_t number, std::uint32_t type,
                                                           const std::u16string& name) {
    return openStream(number, type, name);
}

// ---- boot sector ---------------------------------------------------------------------------

namespace {

// v & (v - 1) clears the lowest set bit, so it is 0 only when at most one bit was set; zero itself
// is ruled out first.
bool powerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A size given as clusters (positive) or as 2^-n bytes (negative).
Result<std::uint32_t> clustersOrBytes(std::uint8_t raw, std::uint32_t cluster_size, const char* what) {
    // Read as signed, 0xF6 is -10 and gives 2^10 = 1024 bytes, while 1 with 4096-byte clusters
    // gives 4096. Zero and values below -31 leave bytes at 0, which the power-of-two test rejects.
    const auto v = static_cast<std::int8_t>(raw);
    std::uint64_t bytes = 0;
    if (v > 0) {
        bytes = static_cast<std::uint64_t>(v) * cluster_size;
    } else if (v < 0 && v >= -31) {
        bytes = 1ULL << (-v);
    }
    if (!powerOfTwo(bytes) || bytes < 256 || bytes > (1u << 20))
        return fail(std::string("boot sector: bad ") + what + " size (" + std::to_string(v) + ")");
    return static_cast<std::uint32_t>(bytes);
}

// Checks the fields in dependency order: the sector size gives the cluster size, which the record
// and index block sizes and the cluster count then need.
Result<VolumeInfo> parseBoot(std::span<const std::uint8_t> b) {
    if (b.size() < 512) return fail("boot sector: too short");
    if (std::memcmp(b.data() + 3, "NTFS    ", 8) != 0) return fail("not an NTFS volume (no \"NTFS    \" in its boot sector)");
    if (b[510] != 0x55 || b[511] != 0xAA) return fail("boot sector: no 55 AA signature");
    VolumeInfo v;
    v.bytes_per_sector = le16(b, 0x0B);
    if (!powerOfTwo(v.bytes_per_sector) || v.bytes_per_sector < 512 || v.bytes_per_sector > 4096)
        return fail("boot sector: bad bytes per sector " + std::to_string(v.bytes_per_sector));
    const std::uint8_t spc = b[0x0D];
    // Up to 0x80 the byte is a plain count: 8 sectors of 512 bytes make a 4096-byte cluster. 0xF4
    // means 2^12 sectors, or 2 MiB at 512 bytes each. A shift of 32 or more yields 0 and is
    // rejected below.
    std::uint64_t sectors = spc;
    // 0xF4..0xFF: 2^(256 - value) sectors, for clusters of 64 KiB and more.
    if (spc > 0x80) sectors = (256 - spc) < 32 ? (1ULL << (256 - spc)) : 0;
    // Computed in 64 bits so that a large sector count cannot wrap past the 2 MiB limit.
    const std::uint64_t cs = sectors * v.bytes_per_sector;
    if (!powerOfTwo(sectors) || cs > (2u << 20))
        return fail("boot sector: bad sectors per cluster " + std::to_string(spc));
    v.cluster_size = static_cast<std::uint32_t>(cs);
    v.total_sectors = le64(b, 0x28);
    v.mft_lcn = le64(b, 0x30);
    v.serial = le64(b, 0x48);
    QN_TRY(v.record_size, clustersOrBytes(b[0x40], v.cluster_size, "MFT record"));
    QN_TRY(v.index_block_size, clustersOrBytes(b[0x44], v.cluster_size, "index block"));
    // Narrower than the 256 bytes to 1 MiB that clustersOrBytes() accepts.
    if (v.record_size < 512 || v.record_size > 65536) return fail("boot sector: MFT record size out of range");
    std::uint64_t bytes = 0;
    if (v.total_sectors == 0 || !mul_ok(v.total_sectors, v.bytes_per_sector, bytes) || bytes > (1ULL << 62))
        return fail("boot sector: bad total sectors");
    // Rounds down, so a partial cluster at the end does not count as a place for the MFT.
    const std::uint64_t clusters = bytes / v.cluster_size;
    if (v.mft_lcn >= clusters) return fail("boot sector: $MFT cluster beyond the volume");
    return v;
}

}  // namespace

// Checks the arguments, reads the boot sector, then maps the MFT. A volume is returned only if
// load() succeeded, so its records can be read at once.
Result<std::shared_ptr<Volume>> Volume::open(std::shared_ptr<BlockDevice> device, std::size_t page_size,
                                             std::size_t cache_pages) {
    if (!device) return fail("no device");
    // Also rules out zero, by which the page cache would otherwise divide.
    if (page_size < 4096 || page_size % 4096 != 0 || page_size > (64u << 20))
        return fail("page size " + std::to_string(page_size) + ": not a multiple of 4096 up to 64 MiB");
    if (cache_pages == 0 || cache_pages > 65536) return fail("page cache of " + std::to_string(cache_pages) + " pages");
    // A raw device reads whole sectors only; 4096 covers every sector size, but a tiny
    // image may be shorter.
    std::vector<std::uint8_t> boot(4096);
    // Any failure of the long read leads to a retry with 512 bytes, the least parseBoot() accepts.
    // If that fails too, its error is the one reported.
    if (!device->read_at(0, boot)) {
        boot.resize(512);
        QN_TRY_STATUS(device->read_at(0, boot));
    }
    QN_TRY(VolumeInfo info, parseBoot(boot));
    // The device is moved away here, so the boot sector has to be read before this.
    auto vol = std::make_shared<VolumeImpl>(std::move(device), info, page_size, cache_pages);
    QN_TRY_STATUS(vol->load());
    return std::shared_ptr<Volume>(std::move(vol));
}

}  // namespace qn::ntfs
