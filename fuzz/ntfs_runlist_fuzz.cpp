// parseRunlist over arbitrary bytes. The first byte picks the first VCN (0, small, near the
// top of the range, or any 64-bit value from the next 8 bytes); the rest is the runlist.
// Runs that parse must be the ones a reading made here finds, each following the last
// without overflow, no more of them than the bytes can hold; a runlist that cannot be
// read at all must not parse.
#include "ntfs/ntfs.h"
#include "ntfs_fuzz.h"

using namespace qn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::span<const std::uint8_t> in(data, size);
    std::uint64_t first_vcn = 0;
    std::size_t skip = 1;
    switch (data[0] % 5) {
        case 0: break;
        case 1:
            if (size < 9) return 0;
            first_vcn = le(in, 1, 8);
            skip = 9;
            break;
        case 2:
            if (size < 2) return 0;
            first_vcn = data[1];
            skip = 2;
            break;
        case 3:
            if (size < 2) return 0;
            first_vcn = (1ULL << 62) - data[1];
            skip = 2;
            break;
        default:
            if (size < 2) return 0;
            first_vcn = ~0ULL - data[1];
            skip = 2;
            break;
    }
    const auto bytes = in.subspan(skip);
    auto runs = qn::ntfs::parseRunlist(bytes, first_vcn);
    auto ref = referenceRuns(bytes, first_vcn);
    if (!runs) {
        CHECK(!runs.error().text().empty(), "an error without a message");
        return 0;
    }
    CHECK(ref.has_value(), num(runs->size()) + " runs read from a runlist that does not decode");
    // Each run takes a header byte and at least one length byte.
    CHECK(runs->size() <= bytes.size() / 2, num(runs->size()) + " runs from " + num(bytes.size()) + " bytes");
    CHECK(runs->size() == ref->size(), num(runs->size()) + " runs, the runlist has " + num(ref->size()));
    std::uint64_t next = first_vcn;
    for (std::size_t i = 0; i < runs->size(); ++i) {
        const auto& r = (*runs)[i];
        const std::string at = "run " + num(i) + " (" + describe({r.vcn, r.clusters, r.lcn}) + ")";
        CHECK(r.clusters > 0, at);
        CHECK(r.vcn == next, at + " does not follow VCN " + num(next));
        CHECK(!__builtin_add_overflow(r.vcn, r.clusters, &next), at + ": its end overflows");
        std::uint64_t lcn_end = 0;
        if (r.lcn) CHECK(!__builtin_add_overflow(*r.lcn, r.clusters, &lcn_end), at + ": its clusters overflow");
        CHECK(r.vcn == (*ref)[i].vcn && r.clusters == (*ref)[i].clusters && r.lcn == (*ref)[i].lcn,
              at + ", the runlist says " + describe((*ref)[i]));
    }
    return 0;
}
