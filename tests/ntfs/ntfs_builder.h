/*
 * Builds byte images of NTFS structures from the inside out: values and runlists go into
 * attributes, attributes into records, and entries into index roots or blocks. Numbers are written
 * little-endian through the put functions, and lengths and offsets are mostly derived from the
 * contents. Records and index blocks get their update sequence as the last step, because it
 * replaces bytes at the end of each 512-byte stride; later edits to a finished block have to allow
 * for that. Contents that do not fit a record or index block throw.
 */
#pragma once
// Hand-made NTFS structures for the reader's unit tests: attributes, MFT records with
// their update sequence, runlists, index entries and nodes, and a small volume in memory.
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qn::ntfs::build {

using Bytes = std::vector<std::uint8_t>;

// Grows the buffer with zeros when the field lies past its end, so a wrong offset lengthens the
// structure instead of failing. The wider writers are built on this one, low half first.
inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    put16(b, at, static_cast<std::uint16_t>(v));
    put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(Bytes& b, std::size_t at, std::uint64_t v) {
    put32(b, at, static_cast<std::uint32_t>(v));
    put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void putName(Bytes& b, std::size_t at, const std::u16string& name) {
    for (std::size_t i = 0; i < name.size(); ++i) put16(b, at + 2 * i, name[i]);
}
// Rounds up to a multiple of 8: an index entry of 16 + 76 = 92 bytes becomes 96, and 96 stays 96.
inline std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }
// The record number takes the low 48 bits and the sequence the top 16, so ref(5, 5) is
// 0x0005000000000005. A record number of 2^48 or more would run into the sequence.
inline std::uint64_t ref(std::uint64_t record, std::uint16_t seq) { return record | (std::uint64_t{seq} << 48); }

inline Bytes resident(std::uint32_t type, const std::u16string& name, const Bytes& value, std::uint16_t id,
                      std::uint16_t flags = 0) {
    // The name follows the 24-byte header and the value starts at the next multiple of 8: a
    // three-letter name ends at 30, so its value begins at 32. The total is rounded up as well,
    // which keeps the next attribute aligned.
    const std::size_t name_at = 24, value_at = align8(name_at + 2 * name.size());
    Bytes a(align8(value_at + value.size()), 0);
    put32(a, 0, type);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    a[8] = 0;
    a[9] = static_cast<std::uint8_t>(name.size());
    put16(a, 10, static_cast<std::uint16_t>(name_at));
    put16(a, 12, flags);
    put16(a, 14, id);
    put32(a, 16, static_cast<std::uint32_t>(value.size()));
    put16(a, 20, static_cast<std::uint16_t>(value_at));
    putName(a, name_at, name);
    std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(value_at));
    return a;
}

// The VCN range and the three sizes are written as given and not worked out from runs, so the
// caller has to make them agree or can set them apart on purpose.
struct NonResidentSpec {
    std::uint32_t type = 0x80;
    std::u16string name;
    Bytes runs;  // the encoded runlist, terminator included
    std::uint64_t lowest = 0, highest = 0;
    std::uint64_t allocated = 0, data = 0, initialized = 0;
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::uint8_t compression_unit = 0;
};

inline Bytes nonResident(const NonResidentSpec& s) {
    // The header is 64 bytes here because it also carries the VCN range and the sizes. The name
    // follows it, then the runlist on a multiple of 8.
    const std::size_t name_at = 64, runs_at = align8(name_at + 2 * s.name.size());
    Bytes a(align8(runs_at + s.runs.size()), 0);
    put32(a, 0, s.type);
    put32(a, 4, static_cast<std::uint32_t>(a.size()));
    a[8] = 1;
    a[9] = static_cast<std::uint8_t>(s.name.size());
    put16(a, 10, static_cast<std::uint16_t>(name_at));
    put16(a, 12, s.flags);
    put16(a, 14, s.id);
    put64(a, 16, s.lowest);
    put64(a, 24, s.highest);
    put16(a, 32, static_cast<std::uint16_t>(runs_at));
    a[34] = s.compression_unit;
    put64(a, 40, s.allocated);
    put64(a, 48, s.data);
    put64(a, 56, s.initialized);
    putName(a, name_at, s.name);
    std::copy(s.runs.begin(), s.runs.end(), a.begin() + static_cast<std::ptrdiff_t>(runs_at));
    return a;
}

// A runlist from (clusters, LCN delta) pairs; no delta: sparse. The smallest field sizes
// are used.
inline Bytes runlist(const std::vector<std::pair<std::uint64_t, std::optional<std::int64_t>>>& runs) {
    Bytes out;
    for (const auto& [len, delta] : runs) {
        unsigned ls = 1;
        while (ls < 8 && (len >> (8 * ls)) != 0) ++ls;
        unsigned os = 0;
        if (delta) {
            os = 1;
            while (os < 8) {
                // The delta is signed, so its top bit has to be left for the sign: 200 does not
                // fit -128..127 and takes two bytes. The loop stops at 8 bytes without testing
                // that width, where the shift would overflow.
                const std::int64_t lo = -(std::int64_t{1} << (8 * os - 1)), hi = (std::int64_t{1} << (8 * os - 1)) - 1;
                if (*delta >= lo && *delta <= hi) break;
                ++os;
            }
        }
        // The low half of the header byte is the size of the length field and the high half that
        // of the delta, zero for a sparse run. Ten clusters at delta 200 give 21 0A C8 00 in hex.
        out.push_back(static_cast<std::uint8_t>(ls | (os << 4)));
        for (unsigned i = 0; i < ls; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
        for (unsigned i = 0; i < os; ++i)
            out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(*delta) >> (8 * i)));
    }
    out.push_back(0);
    return out;
}

// Writes `usn` at the end of every 512-byte stride, keeping the bytes it covers in the
// update sequence array at `usa_offset` (count = strides + 1).
inline void protect(Bytes& b, std::uint16_t usa_offset, std::uint16_t usn) {
    const std::size_t strides = b.size() / 512;
    put16(b, 4, usa_offset);
    put16(b, 6, static_cast<std::uint16_t>(strides + 1));
    put16(b, usa_offset, usn);
    for (std::size_t i = 0; i < strides; ++i) {
        // For 1024 bytes the strides end at 510 and 1022. The two bytes there must be saved to the
        // array before the sequence number overwrites them, since the reader restores them from
        // it.
        const std::size_t at = (i + 1) * 512 - 2;
        b[usa_offset + 2 * (i + 1)] = b[at];
        b[usa_offset + 2 * (i + 1) + 1] = b[at + 1];
        put16(b, at, usn);
    }
}

// The defaults make an empty base record that is in use. The size should be a multiple of 512 so
// that the update sequence covers all of it.
struct RecordSpec {
    std::uint32_t size = 1024;
    std::uint16_t sequence = 1;
    std::uint16_t flags = 1;  // in use
    std::uint64_t base = 0;
    std::uint32_t number = 0;
    std::vector<Bytes> attributes;
    std::uint16_t usn = 0x0A0B;
};

// A "FILE" record of the NTFS 3.1 layout with its update sequence applied.
inline Bytes record(const RecordSpec& s) {
    Bytes b(s.size, 0);
    std::memcpy(b.data(), "FILE", 4);
    const std::uint16_t usa_offset = 48;
    // The array holds the sequence number and one saved pair per stride: for 1024 bytes that is 48
    // + 2 * 3 = 54, so the attributes start at 56.
    const std::size_t attrs_at = align8(usa_offset + 2 * (s.size / 512 + 1));
    put64(b, 8, 0);
    put16(b, 16, s.sequence);
    put16(b, 18, 1);
    put16(b, 20, static_cast<std::uint16_t>(attrs_at));
    put16(b, 22, s.flags);
    put64(b, 32, s.base);
    put32(b, 44, s.number);
    std::size_t at = attrs_at;
    // The extra 8 bytes are for the end marker and its padding. The check comes before the copying
    // because std::copy would write past the buffer unnoticed.
    std::size_t need = attrs_at + 8;
    for (const auto& a : s.attributes) need += a.size();
    if (need > s.size) throw std::length_error("test record: attributes do not fit");
    for (const auto& a : s.attributes) {
        std::copy(a.begin(), a.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        at += a.size();
    }
    // The type 0xFFFFFFFF ends the attributes. The used size written next counts the marker's 8
    // bytes too.
    put32(b, at, 0xFFFFFFFFu);
    put32(b, 24, static_cast<std::uint32_t>(at + 8));
    put32(b, 28, s.size);
    protect(b, usa_offset, s.usn);
    return b;
}

// A $FILE_NAME value.
inline Bytes fileName(std::uint64_t parent, const std::u16string& name, std::uint8_t ns = 1) {
    // The name starts after 66 fixed bytes, and its length is stored in characters, not bytes.
    // Times and sizes stay zero.
    Bytes v(66 + 2 * name.size(), 0);
    put64(v, 0, parent);
    v[64] = static_cast<std::uint8_t>(name.size());
    v[65] = ns;
    putName(v, 66, name);
    return v;
}

inline Bytes standardInformation(std::uint32_t flags) {
    Bytes v(72, 0);
    put32(v, 32, flags);
    return v;
}

// An index entry; no key: the last entry of its node.
inline Bytes indexEntry(std::uint64_t file_ref, const std::optional<Bytes>& key, std::optional<std::uint64_t> sub) {
    const std::size_t key_len = key ? key->size() : 0;
    // The key is padded to a multiple of 8 before the sub-node's VCN is added, so the VCN is
    // always the last 8 bytes. A 76-byte key gives 96 bytes, or 104 with a sub-node.
    const std::size_t len = align8(16 + key_len) + (sub ? 8 : 0);
    Bytes e(len, 0);
    put64(e, 0, key ? file_ref : 0);
    put16(e, 8, static_cast<std::uint16_t>(len));
    put16(e, 10, static_cast<std::uint16_t>(key_len));
    // Bit 0 says that a sub-node VCN is present and bit 1 that this is the last entry. Without a
    // key the file reference is written as zero whatever was passed.
    put16(e, 12, static_cast<std::uint16_t>((sub ? 1 : 0) | (key ? 0 : 2)));
    if (key) std::copy(key->begin(), key->end(), e.begin() + 16);
    if (sub) put64(e, len - 8, *sub);
    return e;
}

inline Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An $INDEX_ROOT value of file names.
inline Bytes indexRoot(std::uint32_t block_size, const std::vector<Bytes>& entries, bool large) {
    const Bytes body = join(entries);
    Bytes v(32 + body.size(), 0);
    put32(v, 0, 0x30);
    put32(v, 4, 1);
    put32(v, 8, block_size);
    v[12] = 1;
    // The node header starts at 16 and its offsets count from there, so 16 puts the first entry at
    // 32. The sizes include the header's own 16 bytes.
    put32(v, 16, 16);
    put32(v, 20, static_cast<std::uint32_t>(16 + body.size()));
    put32(v, 24, static_cast<std::uint32_t>(16 + body.size()));
    v[28] = large ? 1 : 0;
    std::copy(body.begin(), body.end(), v.begin() + 32);
    return v;
}

// An "INDX" node with its update sequence applied.
inline Bytes indexBlock(std::uint32_t size, std::uint64_t vcn, const std::vector<Bytes>& entries) {
    Bytes b(size, 0);
    std::memcpy(b.data(), "INDX", 4);
    std::size_t need = align8(40 + 2 * (size / 512 + 1));
    for (const auto& e : entries) need += e.size();
    if (need > size) throw std::length_error("test index block: entries do not fit");
    put64(b, 16, vcn);
    const std::size_t first = align8(40 + 2 * (size / 512 + 1));  // after the update sequence
    const Bytes body = join(entries);
    // Offsets count from the node header at 24. In a 4096-byte block the update sequence ends at
    // 40 + 2 * 9 = 58, the entries start at 64, and 40 is stored.
    put32(b, 24, static_cast<std::uint32_t>(first - 24));
    put32(b, 28, static_cast<std::uint32_t>(first - 24 + body.size()));
    put32(b, 32, size - 24);
    std::copy(body.begin(), body.end(), b.begin() + static_cast<std::ptrdiff_t>(first));
    protect(b, 40, 0x0C0D);
    return b;
}

// A boot sector.
struct BootSpec {
    std::uint16_t bytes_per_sector = 512;
    std::uint8_t sectors_per_cluster = 8;
    std::uint64_t total_sectors = 2048;
    std::uint64_t mft_lcn = 4;
    // A negative value is a power of two in bytes, so -10 means records of 2^10 = 1024 bytes. A
    // positive one counts clusters: 1 gives index blocks of 8 * 512 = 4096 bytes.
    std::int8_t clusters_per_record = -10;
    std::int8_t clusters_per_index = 1;
    std::uint64_t serial = 0x1122334455667788ULL;
};

inline Bytes bootSector(const BootSpec& s) {
    Bytes b(512, 0);
    b[0] = 0xEB;
    b[1] = 0x52;
    b[2] = 0x90;
    std::memcpy(b.data() + 3, "NTFS    ", 8);
    put16(b, 0x0B, s.bytes_per_sector);
    b[0x0D] = s.sectors_per_cluster;
    put64(b, 0x28, s.total_sectors);
    put64(b, 0x30, s.mft_lcn);
    put64(b, 0x38, 2);
    b[0x40] = static_cast<std::uint8_t>(s.clusters_per_record);
    b[0x44] = static_cast<std::uint8_t>(s.clusters_per_index);
    put64(b, 0x48, s.serial);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

inline Bytes ascii16(const char* s) {
    // Each character becomes a single byte, and the terminating zero is left out.
    Bytes b;
    for (; *s; ++s) b.push_back(static_cast<std::uint8_t>(*s));
    return b;
}

}  // namespace qn::ntfs::build
