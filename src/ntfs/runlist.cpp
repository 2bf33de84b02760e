// Runlists: (length, LCN delta) pairs packed in variable-width little-endian fields.
#include <algorithm>

#include "ntfs/internal.h"

namespace qn::ntfs {

using namespace detail;

namespace {
// Cluster numbers beyond this cannot address any volume and keep sums far from overflow.
constexpr std::uint64_t kMaxCluster = 1ULL << 62;
}  // namespace

// Each delta is relative to the last run that had an LCN; sparse runs advance the VCN but leave
// the LCN alone. From VCN 0, the bytes 11 08 64, 01 04, 11 02 F6, 00 give 8 clusters at LCN 100, 4
// sparse ones at VCN 8, and 2 at VCN 12 with LCN 100 - 10 = 90. The list ends at a zero byte or at
// the end of the span.
Result<std::vector<Attribute::Run>> parseRunlist(std::span<const std::uint8_t> bytes, std::uint64_t first_vcn) {
    std::vector<Attribute::Run> runs;
    std::uint64_t vcn = first_vcn;
    std::int64_t lcn = 0;
    std::size_t at = 0;
    if (first_vcn > kMaxCluster) return fail("runlist: first VCN out of range");
    while (at < bytes.size()) {
        const std::uint8_t head = bytes[at];
        if (head == 0) break;
        const unsigned len_size = head & 0x0F, off_size = head >> 4;
        if (len_size == 0 || len_size > 8 || off_size > 8)
            return fail("runlist: bad field sizes at byte " + std::to_string(at));
        if (!fits(bytes.size(), at + 1, len_size + off_size))
            return fail("runlist: run at byte " + std::to_string(at) + " runs off the attribute");
        std::uint64_t length = 0;
        for (unsigned i = 0; i < len_size; ++i) length |= static_cast<std::uint64_t>(bytes[at + 1 + i]) << (8 * i);
        if (length == 0 || length > kMaxCluster) return fail("runlist: bad run length at byte " + std::to_string(at));
        Attribute::Run run;
        run.vcn = vcn;
        run.clusters = length;
        if (off_size > 0) {
            std::uint64_t raw = 0;
            for (unsigned i = 0; i < off_size; ++i)
                raw |= static_cast<std::uint64_t>(bytes[at + 1 + len_size + i]) << (8 * i);
            // Deltas are signed, so a narrow field is sign-extended: F6 in one byte becomes -10.
            // Eight bytes already fill the value, and shifting by 64 would be undefined.
            if (off_size < 8 && (raw & (1ULL << (8 * off_size - 1))) != 0) raw |= ~0ULL << (8 * off_size);
            const auto delta = static_cast<std::int64_t>(raw);
            std::int64_t next = 0;
            if (__builtin_add_overflow(lcn, delta, &next) || next < 0 ||
                static_cast<std::uint64_t>(next) > kMaxCluster ||
                static_cast<std::uint64_t>(next) + length > kMaxCluster)
                return fail("runlist: LCN out of range at byte " + std::to_string(at));
            lcn = next;
            run.lcn = static_cast<std::uint64_t>(lcn);
        }
        // Both operands are at most 2^62, so the sum cannot wrap before it is compared.
        if (vcn + length > kMaxCluster) return fail("runlist: VCN out of range at byte " + std::to_string(at));
        vcn += length;
        runs.push_back(run);
        at += 1 + len_size + off_size;
    }
    return runs;
}

namespace detail {

// upper_bound gives the first run starting after the VCN, so the one before it is the candidate.
// With runs at 0, 8 and 12, VCN 9 finds 12 and steps back to 8.
const Attribute::Run* RunMap::find(std::uint64_t vcn) const {
    if (vcn >= clusters || runs.empty()) return nullptr;
    auto it = std::upper_bound(runs.begin(), runs.end(), vcn,
                               [](std::uint64_t v, const Attribute::Run& r) { return v < r.vcn; });
    if (it == runs.begin()) return nullptr;
    --it;
    if (vcn - it->vcn >= it->clusters) return nullptr;
    return &*it;
}

Status RunMap::append(const std::vector<Attribute::Run>& more) {
    for (const auto& r : more) {
        // parseRunlist numbers its runs back to back, so in a list it made only the first run can
        // fail here. Extents must therefore be appended in ascending VCN order.
        if (r.vcn != clusters) return fail("extents of the attribute are not contiguous");
        runs.push_back(r);
        clusters = r.vcn + r.clusters;
    }
    return ok();
}

}  // namespace detail
}  // namespace qn::ntfs
