// parseRecord over arbitrary bytes. The first byte picks the sector size (512, 1024 or
// 4096), whether the update sequence is made to hold (so that changes to the body are
// not all torn writes) and the record number; the rest is the record. A record that parses is
// read again here, attribute by attribute, and every answer held against that reading:
// the attributes lie in the bytes in use, one after another, and hold exactly what their
// headers and runlists say.
#include <cstring>

#include "ntfs/ntfs.h"
#include "ntfs_fuzz.h"

using namespace qn::fuzz;
using qn::ntfs::Attribute;

namespace {

std::u16string unitsAt(std::span<const std::uint8_t> b, std::size_t at, std::size_t count) {
    std::u16string s;
    for (std::size_t i = 0; i < count; ++i) s.push_back(static_cast<char16_t>(le(b, at + 2 * i, 2)));
    return s;
}

// One attribute against the bytes it came from (`a`: exactly its declared length).
void checkAttribute(const Attribute& attr, std::span<const std::uint8_t> a, std::uint64_t number,
                    const std::string& where) {
    CHECK(a.size() >= 16, where);
    CHECK(attr.type == le(a, 0, 4), where);
    CHECK(attr.record == number, where);
    CHECK(attr.resident == (a[8] == 0), where);
    CHECK(attr.flags == le(a, 12, 2) && attr.id == le(a, 14, 2), where);
    const std::size_t name_len = a[9], name_off = le(a, 10, 2);
    CHECK(attr.name.size() == name_len, where);
    if (name_len > 0) {
        CHECK(name_off + 2 * name_len <= a.size(), where + ": name outside the attribute");
        CHECK(attr.name == unitsAt(a, name_off, name_len), where);
    }
    if (attr.resident) {
        CHECK(a.size() >= 24, where);
        const std::size_t vlen = le(a, 16, 4), voff = le(a, 20, 2);
        CHECK(voff + vlen <= a.size(), where + ": value outside the attribute");
        CHECK(attr.value.size() == vlen, where);
        CHECK(vlen == 0 || std::memcmp(attr.value.data(), a.data() + voff, vlen) == 0, where + ": value bytes");
        CHECK(attr.runs.empty(), where + ": runs of a resident attribute");
        return;
    }
    CHECK(a.size() >= 64, where);
    CHECK(attr.value.empty(), where + ": value of a non-resident attribute");
    CHECK(attr.lowest_vcn == le(a, 16, 8) && attr.highest_vcn == le(a, 24, 8), where);
    CHECK(attr.compression_unit == a[34], where);
    CHECK(attr.allocated_size == le(a, 40, 8) && attr.data_size == le(a, 48, 8) &&
              attr.initialized_size == le(a, 56, 8),
          where);
    const std::size_t runs_off = le(a, 32, 2);
    CHECK(runs_off <= a.size(), where + ": runlist outside the attribute");
    auto ref = referenceRuns(a.subspan(runs_off), attr.lowest_vcn);
    CHECK(ref.has_value(), where + ": runs read from a runlist that does not decode");
    CHECK(ref->size() == attr.runs.size(), where + ": " + num(attr.runs.size()) + " runs, the runlist has " +
                                               num(ref->size()));
    // The extent: its runs follow each other from the lowest VCN to the highest.
    std::uint64_t next = attr.lowest_vcn;
    for (std::size_t i = 0; i < attr.runs.size(); ++i) {
        const auto& r = attr.runs[i];
        const std::string at = where + ": run " + num(i) + " (" + describe({r.vcn, r.clusters, r.lcn}) + ")";
        CHECK(r.clusters > 0, at);
        CHECK(r.vcn == next, at + " does not follow VCN " + num(next));
        CHECK(!__builtin_add_overflow(r.vcn, r.clusters, &next), at);
        CHECK(r.vcn == (*ref)[i].vcn && r.clusters == (*ref)[i].clusters && r.lcn == (*ref)[i].lcn,
              at + ", the runlist says " + describe((*ref)[i]));
    }
    CHECK(next == attr.highest_vcn + 1, where + ": runs end at VCN " + num(next) + ", the header says " +
                                            num(attr.highest_vcn));
}

// Writes the update sequence number over the last two bytes of each 512-byte stride and
// keeps what was there in the update sequence array, as a disk write does; nothing when
// the header's sequence does not fit the bytes.
void seal(std::vector<std::uint8_t>& b) {
    if (b.size() < 8) return;
    const std::size_t usa = le(b, 4, 2), count = le(b, 6, 2);
    if (count < 2 || (count - 1) * 512 != b.size() || usa + 2 * count > 510) return;
    for (std::size_t i = 1; i < count; ++i) {
        const std::size_t end = i * 512 - 2;
        b[usa + 2 * i] = b[end];
        b[usa + 2 * i + 1] = b[end + 1];
        b[end] = b[usa];
        b[end + 1] = b[usa + 1];
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr std::uint32_t kSectors[] = {512, 1024, 4096};
    const std::uint32_t bytes_per_sector = kSectors[data[0] % 3];
    const std::uint64_t number = data[0] / 6;
    std::vector<std::uint8_t> record(data + 1, data + size);
    if ((data[0] / 3) % 2 == 1) seal(record);
    const std::vector<std::uint8_t> stored = std::move(record);
    std::vector<std::uint8_t> bytes = stored;

    auto r = qn::ntfs::parseRecord(bytes, bytes_per_sector, number);
    if (!r) {
        CHECK(!r.error().text().empty(), "an error without a message");
        return 0;
    }
    CHECK(r->number == number, num(r->number));
    const bool magic = bytes.size() >= 4 && std::memcmp(bytes.data(), "FILE", 4) == 0;
    CHECK(r->magic_ok == magic, "magic_ok " + num(r->magic_ok));
    // The fixups put back the last two bytes of 512-byte strides (or of sectors, which are
    // whole strides), nothing else.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        CHECK(bytes[i] == stored[i] || i % 512 >= 510, "byte " + num(i) + " changed by the fixups");
    }
    if (!magic) {
        CHECK(r->attributes.empty(), "attributes of a record without its magic");
        return 0;
    }
    CHECK(bytes.size() >= 48, "a record of " + num(bytes.size()) + " bytes");
    CHECK(r->usa_offset == le(bytes, 4, 2), num(r->usa_offset));
    CHECK(r->sequence == le(bytes, 16, 2), num(r->sequence));
    CHECK(r->flags == le(bytes, 22, 2), num(r->flags));
    CHECK(r->base.value == le(bytes, 32, 8), num(r->base.value));
    CHECK(r->header_number.has_value() == (r->usa_offset >= 48), "header number present");
    if (r->header_number) CHECK(*r->header_number == le(bytes, 44, 4), num(*r->header_number));

    // The attributes, one after another from the header's offset, within the bytes in use.
    const std::size_t in_use = le(bytes, 24, 4);
    CHECK(in_use <= bytes.size(), "bytes in use " + num(in_use));
    std::span<const std::uint8_t> used(bytes.data(), in_use);
    std::size_t at = le(bytes, 20, 2);
    for (std::size_t i = 0; i < r->attributes.size(); ++i) {
        const std::string where = "attribute " + num(i) + " at " + num(at);
        CHECK(at + 16 <= used.size(), where + ": outside the bytes in use");
        const std::size_t len = le(used, at + 4, 4);
        CHECK(len >= 16 && at + len <= used.size(), where + ": length " + num(len) + " outside the bytes in use");
        checkAttribute(r->attributes[i], used.subspan(at, len), number, where);
        at += len;
    }
    return 0;
}
