// MFT records: the update sequence, the header and the attributes of one record.
#include <cstring>

#include "base/utf.h"
#include "ntfs/internal.h"

namespace qn::ntfs {

using namespace detail;

// Sequence 0 acts as a wildcard, so the relation is not transitive: record 5 with sequence 0
// matches both (5, 1) and (5, 2), which do not match each other. It cannot serve as the equality
// of a set or map key.
bool sameRecord(FileRef a, FileRef b) {
    if (a.record() != b.record()) return false;
    return a.sequence() == 0 || b.sequence() == 0 || a.sequence() == b.sequence();
}

namespace detail {

std::u16string units(std::span<const std::uint8_t> b, std::size_t at, std::size_t count) {
    std::u16string s(count, u'\0');
    for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<char16_t>(le16(b, at + 2 * i));
    return s;
}

std::string printable(const std::u16string& name) { return to_utf8(name); }

// Works in place and only once per buffer: after success the sector ends hold real data, so a
// second call would normally report a mismatch. A failure in a later sector leaves the earlier
// ones already restored, so the buffer is of no use after an error.
Status applyFixups(std::span<std::uint8_t> bytes, std::uint32_t bytes_per_sector, const char* what) {
    const std::size_t size = bytes.size();
    if (size < 8) return fail(std::string(what) + ": too short for an update sequence");
    const std::uint16_t usa_offset = le16(bytes, 4);
    const std::uint16_t usa_count = le16(bytes, 6);
    // The count includes the sequence number itself, followed by one saved pair per stride; 2 is
    // therefore the least that protects anything.
    if (usa_count < 2) return fail(std::string(what) + ": no update sequence");
    if ((usa_offset & 1) != 0 || !fits(size, usa_offset, 2ULL * usa_count))
        return fail(std::string(what) + ": update sequence outside the structure");
    const std::size_t strides = usa_count - 1u;
    std::size_t stride = 0;
    // A 1024-byte record with a count of 3 has 2 strides of 512. A 4096-byte one with a count of 2
    // fails that test (1 * 512) and matches only when the sector size is 4096.
    if (strides * 512 == size) {
        stride = 512;
    } else if (bytes_per_sector >= 512 && strides * bytes_per_sector == size) {
        stride = bytes_per_sector;
    } else {
        return fail(std::string(what) + ": update sequence of " + std::to_string(usa_count) +
                    " entries does not match its size " + std::to_string(size));
    }
    // The sequence itself must lie in the first stride, before the first fixed-up pair.
    if (usa_offset + 2ULL * usa_count > stride - 2)
        return fail(std::string(what) + ": update sequence overlaps its own fixups");
    const std::uint8_t u0 = bytes[usa_offset], u1 = bytes[usa_offset + 1];
    for (std::size_t i = 0; i < strides; ++i) {
        // With a stride of 512 the pairs sit at 510, 1022 and so on. Each must still hold the
        // sequence number before the saved bytes replace it, which shows that its sector belongs
        // to the same write as the header.
        const std::size_t at = (i + 1) * stride - 2;
        if (bytes[at] != u0 || bytes[at + 1] != u1)
            return fail(std::string(what) + ": update sequence mismatch in sector " + std::to_string(i) +
                        " (torn write)");
        bytes[at] = bytes[usa_offset + 2 * (i + 1)];
        bytes[at + 1] = bytes[usa_offset + 2 * (i + 1) + 1];
    }
    return ok();
}

// An empty value gives an empty list. Entries have a fixed part of 26 bytes, and the length check
// demands at least that, so each pass advances and the fixed reads stay inside the entry.
Result<std::vector<ListEntry>> parseAttributeList(std::span<const std::uint8_t> value) {
    std::vector<ListEntry> out;
    std::size_t at = 0;
    while (at < value.size()) {
        if (!fits(value.size(), at, 26)) return fail("attribute list: entry runs off the list");
        const std::uint16_t len = le16(value, at + 4);
        if (len < 26 || !fits(value.size(), at, len)) return fail("attribute list: bad entry length");
        ListEntry e;
        e.type = le32(value, at);
        const std::uint8_t name_len = value[at + 6];
        const std::uint8_t name_off = value[at + 7];
        if (name_len > 0) {
            // The name offset counts from the start of the entry and is checked against the
            // entry's own length, so a name cannot reach into the next entry.
            if (name_off < 26 || !fits(len, name_off, 2ULL * name_len))
                return fail("attribute list: entry name outside the entry");
            e.name = units(value, at + name_off, name_len);
        }
        e.lowest_vcn = le64(value, at + 8);
        e.ref = FileRef{le64(value, at + 16)};
        e.id = le16(value, at + 24);
        out.push_back(std::move(e));
        at += len;
    }
    return out;
}

}  // namespace detail

namespace {

// The caller must pass at least 16 bytes, because the common header is read before the size is
// checked; parseRecord ensures this.
Result<Attribute> parseAttribute(std::span<const std::uint8_t> a, std::uint64_t number) {
    // `a` is exactly the attribute's declared length.
    Attribute attr;
    attr.record = number;
    attr.type = le32(a, 0);
    const std::uint8_t non_resident = a[8];
    const std::uint8_t name_len = a[9];
    const std::uint16_t name_off = le16(a, 10);
    attr.flags = le16(a, 12);
    attr.id = le16(a, 14);
    if (non_resident > 1) return fail("attribute: bad resident flag");
    attr.resident = non_resident == 0;
    // The common 16 bytes are followed by the value's length and offset (resident, 24 in total) or
    // by the VCN range, runlist offset and sizes (non-resident, 64).
    const std::size_t header = attr.resident ? 24 : 64;
    if (a.size() < header) return fail("attribute: shorter than its header");
    if (name_len > 0) {
        if (name_off < 16 || !fits(a.size(), name_off, 2ULL * name_len))
            return fail("attribute: name outside the attribute");
        attr.name = units(a, name_off, name_len);
    }
    if (attr.resident) {
        const std::uint32_t vlen = le32(a, 16);
        const std::uint16_t voff = le16(a, 20);
        if (!fits(a.size(), voff, vlen)) return fail("attribute: value outside the attribute");
        attr.value.assign(a.begin() + voff, a.begin() + voff + vlen);
        return attr;
    }
    attr.lowest_vcn = le64(a, 16);
    attr.highest_vcn = le64(a, 24);
    const std::uint16_t runs_off = le16(a, 32);
    attr.compression_unit = a[34];
    attr.allocated_size = le64(a, 40);
    attr.data_size = le64(a, 48);
    attr.initialized_size = le64(a, 56);
    if (runs_off < 64 || runs_off > a.size()) return fail("attribute: runlist outside the attribute");
    // The all-ones highest VCN is let through because an empty extent starting at VCN 0 stores 0 -
    // 1. The bound on the lowest VCN matches the one parseRunlist sets for its first VCN.
    if (attr.lowest_vcn > (1ULL << 62) || (attr.highest_vcn > (1ULL << 62) && attr.highest_vcn != ~0ULL))
        return fail("attribute: VCN out of range");
    auto runs = parseRunlist(a.subspan(runs_off), attr.lowest_vcn);
    if (!runs) return fail(Error::wrap("attribute runlist", runs.error()));
    attr.runs = std::move(*runs);
    // The runs must cover exactly the extent the header claims (an empty extent has
    // highest = lowest - 1).
    std::uint64_t end = attr.lowest_vcn;
    if (!attr.runs.empty()) end = attr.runs.back().vcn + attr.runs.back().clusters;
    // The addition may wrap on purpose: an empty extent at 0 has end 0, and all ones + 1 is 0 too.
    // Otherwise, runs of 8 and 4 clusters from VCN 16 end at 28, so the header must say 27.
    if (end != attr.highest_vcn + 1)
        return fail("attribute: runs cover VCNs " + std::to_string(attr.lowest_vcn) + " to " +
                    std::to_string(end) + ", the header says up to " + std::to_string(attr.highest_vcn));
    return attr;
}

}  // namespace

// Changes the caller's bytes, since the fixups are applied in place. Callers must look at magic_ok
// even on success: without the "FILE" magic the result carries only the number.
Result<Record> parseRecord(std::span<std::uint8_t> bytes, std::uint32_t bytes_per_sector, std::uint64_t number) {
    Record r;
    r.number = number;
    if (bytes.size() < 48) return fail("MFT record " + std::to_string(number) + ": truncated");
    if (std::memcmp(bytes.data(), "FILE", 4) != 0) return r;  // unused or damaged: magic_ok false
    r.magic_ok = true;
    const std::string what = "MFT record " + std::to_string(number);
    // Has to precede the attribute walk: until then the last two bytes of each stride hold the
    // sequence number, not the attribute data that belongs there.
    QN_TRY_STATUS(applyFixups(bytes, bytes_per_sector, what.c_str()));
    r.usa_offset = le16(bytes, 4);
    r.sequence = le16(bytes, 16);
    const std::uint16_t attrs_offset = le16(bytes, 20);
    r.flags = le16(bytes, 22);
    const std::uint32_t in_use = le32(bytes, 24);
    r.base = FileRef{le64(bytes, 32)};
    // An update sequence starting before 48 can cover bytes 44 to 47: at offset 42 with 3 entries
    // it fills 42 to 47, and reading a record number there would yield saved sector bytes.
    if (r.usa_offset >= 48) r.header_number = le32(bytes, 44);
    if (in_use > bytes.size() || in_use < 24)
        return fail(what + ": bytes in use " + std::to_string(in_use) + " outside the record");
    if (attrs_offset < 24 || attrs_offset > in_use || (attrs_offset & 7) != 0)
        return fail(what + ": attributes offset " + std::to_string(attrs_offset) + " outside the record");
    // The walk is limited to the bytes in use, so leftovers behind them are not taken for
    // attributes.
    std::span<const std::uint8_t> used(bytes.data(), in_use);
    std::size_t at = attrs_offset;
    for (;;) {
        // Only 4 bytes are asked for at first, because the end marker may be the last thing in the
        // used part; a real attribute needs its 16-byte header.
        if (!fits(used.size(), at, 4)) return fail(what + ": attributes run off the record (no end marker)");
        const std::uint32_t type = le32(used, at);
        if (type == 0xFFFFFFFFu) break;
        if (!fits(used.size(), at, 16)) return fail(what + ": attribute header runs off the record");
        const std::uint32_t len = le32(used, at + 4);
        if (len < 16 || (len & 7) != 0 || !fits(used.size(), at, len))
            return fail(what + ": attribute of length " + std::to_string(len) + " at " + std::to_string(at) +
                        " runs off the record");
        auto attr = parseAttribute(used.subspan(at, len), number);
        if (!attr) return fail(Error::wrap(what + ": attribute at " + std::to_string(at), attr.error()));
        r.attributes.push_back(std::move(*attr));
        at += len;
    }
    return r;
}

}  // namespace qn::ntfs
