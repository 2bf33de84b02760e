// LZNT1: a compression unit is a sequence of chunks, each standing for 4096 bytes of
// output. A chunk header (16 bits) holds the stored size minus 3 in its low 12 bits and,
// in bit 15, whether the chunk is compressed; a zero header ends the data early.
// Compressed chunks are groups of a flag byte and eight tokens: a literal byte, or a
// 16-bit back reference whose split between offset and length depends on how far into
// the chunk the output is.
#include <algorithm>
#include <cstring>

#include "ntfs/internal.h"

namespace qn::ntfs {

using namespace detail;

namespace {
constexpr std::size_t kChunk = 4096;

Error bad(std::size_t at, const std::string& why) {
    return Error("LZNT1: " + why + " (input byte " + std::to_string(at) + ")");
}
}  // namespace

Result<std::size_t> lznt1Decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
    std::size_t ip = 0, op = 0;
    while (op < out.size() && ip + 2 <= in.size()) {
        const std::uint16_t head = le16(in, ip);
        if (head == 0) break;
        const std::size_t stored = (head & 0x0FFFu) + 1;
        const bool compressed = (head & 0x8000u) != 0;
        const std::size_t start = ip + 2;
        if (stored > in.size() - start) return fail(bad(ip, "chunk runs past the end of the data"));
        const std::size_t end = start + stored;
        const std::size_t chunk_out = op;
        const std::size_t chunk_end = std::min(out.size(), op + kChunk);
        if (!compressed) {
            if (stored > chunk_end - op) return fail(bad(ip, "uncompressed chunk larger than the output"));
            std::memcpy(out.data() + op, in.data() + start, stored);
            op += stored;
        } else {
            std::size_t p = start;
            while (p < end) {
                const std::uint8_t flags = in[p++];
                for (int bit = 0; bit < 8 && p < end; ++bit) {
                    if ((flags & (1u << bit)) == 0) {
                        if (op >= chunk_end) return fail(bad(p, "literal past the end of the chunk"));
                        out[op++] = in[p++];
                        continue;
                    }
                    if (end - p < 2) return fail(bad(p, "back reference cut short"));
                    const std::uint16_t token = le16(in, p);
                    p += 2;
                    const std::size_t pos = op - chunk_out;
                    if (pos == 0) return fail(bad(p - 2, "back reference at the start of a chunk"));
                    unsigned len_bits = 12;
                    for (std::size_t i = pos - 1; i >= 0x10; i >>= 1) --len_bits;
                    const std::size_t length = (token & ((1u << len_bits) - 1)) + 3;
                    const std::size_t offset = (static_cast<std::size_t>(token) >> len_bits) + 1;
                    if (offset > pos) return fail(bad(p - 2, "back reference before the start of the chunk"));
                    if (length > chunk_end - op) return fail(bad(p - 2, "back reference past the end of the chunk"));
                    // Byte by byte: the source may overlap what is being written.
                    for (std::size_t i = 0; i < length; ++i, ++op) out[op] = out[op - offset];
                }
            }
        }
        ip = end;
        // A chunk that produced less than 4096 bytes and is followed by another stands
        // for zeros up to its end.
        if (op < chunk_end && ip + 2 <= in.size() && le16(in, ip) != 0) {
            std::memset(out.data() + op, 0, chunk_end - op);
            op = chunk_end;
        }
    }
    return op;
}

}  // namespace qn::ntfs
