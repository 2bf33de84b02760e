// The site table: for each call in our own code, the function, source file and line it is
// in. The build appends it to the linked program (scripts/throw-sites); it is read back,
// once, only when a critical error is reported.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/stack.h"
#include "sys/throw_capture.h"

namespace qn::sys {
namespace {

// The trailer at the very end of the file: raw size and stored size (little-endian u32),
// then the magic.
constexpr char kMagic[8] = {'Q', 'N', 'S', 'I', 'T', 'E', 'S', '\x01'};
// Two 4-byte sizes plus the 8-byte magic, which therefore starts at offset 8.
constexpr std::size_t kTrailer = 16;
// Both limits are checked before the sizes from the trailer are used to read or allocate, so a
// damaged trailer costs at most 8 MiB stored and 32 MiB unpacked.
constexpr std::uint32_t kMaxStored = 8u << 20;
constexpr std::uint32_t kMaxRaw = 32u << 20;

// `name` and `file` are indexes into Table::strings, so a string shared by many sites is held
// once.
struct Site {
    std::uint64_t rva;
    std::uint32_t name;
    std::uint32_t file;
    std::uint32_t line;
};

struct Table {
    std::vector<std::string> strings;
    std::vector<Site> sites;  // by rva
};

// The top byte is widened before its shift: as a plain int, a value of 0x80 or more shifted by 24
// would reach the sign bit. Bytes 10 01 00 00 give 0x110, or 272.
std::uint32_t le32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

// Borrows the string's bytes, so the string must outlive the reader. A failed read returns false,
// and parse() gives up at the first one.
class Reader {
public:
    explicit Reader(const std::string& s) : p_(s.data()), end_(s.data() + s.size()) {}
    // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
    // is 0x2C + (2 << 7) = 300. Fails when the input ends early or a tenth byte still asks for
    // more.
    bool varint(std::uint64_t& v) {
        v = 0;
        for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
            auto b = static_cast<unsigned char>(*p_++);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool bytes(std::size_t n, std::string& out) {
        // Compares with what is left instead of forming p_ + n, which a huge length could push
        // past the buffer.
        if (static_cast<std::size_t>(end_ - p_) < n) return false;
        out.assign(p_, n);
        p_ += n;
        return true;
    }
    bool byte(unsigned char& b) {
        if (p_ >= end_) return false;
        b = static_cast<unsigned char>(*p_++);
        return true;
    }

private:
    const char* p_;
    const char* end_;
};

// Expects a version byte of 1, a count and that many length-prefixed strings, then a count and
// four varints per site. On false `t` may be half filled, so load() drops it.
bool parse(const std::string& raw, Table& t) {
    Reader r(raw);
    unsigned char version = 0;
    std::uint64_t n = 0;
    // Each string takes at least its length byte, so a count above the input size cannot be true;
    // this bounds the resize below.
    if (!r.byte(version) || version != 1 || !r.varint(n) || n > raw.size()) return false;
    t.strings.resize(n);
    for (auto& s : t.strings) {
        std::uint64_t len = 0;
        if (!r.varint(len) || !r.bytes(len, s)) return false;
    }
    if (!r.varint(n) || n > raw.size()) return false;
    t.sites.resize(n);
    std::uint64_t rva = 0;
    for (auto& s : t.sites) {
        std::uint64_t delta = 0, name = 0, file = 0, line = 0;
        if (!r.varint(delta) || !r.varint(name) || !r.varint(file) || !r.varint(line)) return false;
        // Checked once here, so that frame_site() can index the strings without a check.
        if (name >= t.strings.size() || file >= t.strings.size() || line > UINT32_MAX) return false;
        // Each address is stored as the distance from the one before: 4096 then 16 gives 4096 and
        // 4112. The running sum leaves the sites in the ascending order that the binary search in
        // site_of() needs.
        rva += delta;
        s = Site{rva, static_cast<std::uint32_t>(name), static_cast<std::uint32_t>(file),
                 static_cast<std::uint32_t>(line)};
    }
    return true;
}

Table load() {
    Table t;
    std::string trailer, stored;
    if (!detail::read_own_file_tail(kTrailer, kTrailer, trailer) || trailer.size() != kTrailer ||
        std::memcmp(trailer.data() + 8, kMagic, sizeof kMagic) != 0) {
        return t;
    }
    std::uint32_t raw_size = le32(trailer.data()), stored_size = le32(trailer.data() + 4);
    // The stored block ends where the trailer starts, so 1000 stored bytes begin 1016 bytes before
    // the end of the file.
    if (raw_size > kMaxRaw || stored_size > kMaxStored ||
        !detail::read_own_file_tail(kTrailer + stored_size, stored_size, stored) || stored.size() != stored_size) {
        return t;
    }
    std::string raw(raw_size, '\0');
    // Goes in as the room in `raw` and comes back as the length written; anything but an exact
    // match rejects the table.
    uLongf got = raw_size;
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &got, reinterpret_cast<const Bytef*>(stored.data()),
                   stored_size) != Z_OK ||
        got != raw_size || !parse(raw, t)) {
        return Table{};
    }
    return t;
}

// The static is initialised once, even with several threads asking. A failed load is kept as an
// empty table and not tried again.
const Table& table() {
    static const Table t = [] {
        try {
            return load();
        } catch (...) {  // out of memory: no sites, the stack still prints
            return Table{};
        }
    }();
    return t;
}

const Site* site_of(const void* frame) {
    std::uint64_t rva = 0;
    if (!detail::image_offset(frame, rva)) return nullptr;
    const Table& t = table();
    auto it = std::lower_bound(t.sites.begin(), t.sites.end(), rva,
                               [](const Site& s, std::uint64_t v) { return s.rva < v; });
    // lower_bound gives the first site at or above the address; only an exact match counts, so an
    // address between two sites has none.
    if (it == t.sites.end() || it->rva != rva) return nullptr;
    return &*it;
}

}  // namespace

std::string detail::frame_site(const void* frame) {
    try {
        const Site* s = site_of(frame);
        if (s == nullptr) return {};
        const Table& t = table();
        return t.strings[s->name] + " (" + t.strings[s->file] + ":" + std::to_string(s->line) + ")";
    } catch (...) {
        return {};
    }
}

std::string own_site(const Frames& frames) {
    // Relies on Frames being innermost first: the first frame with a site is the answer.
    for (void* f : frames) {
        std::string s = detail::frame_site(f);
        if (!s.empty()) return s;
    }
    return {};
}

}  // namespace qn::sys
