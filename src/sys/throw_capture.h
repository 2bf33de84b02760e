#pragma once
// Internal to the throw recording: the per-thread record of the last throws.
#include <cstdint>
#include <string>

namespace qn::sys::detail {

inline constexpr int kThrowFrames = 64;
inline constexpr unsigned kThrowsKept = 4;

struct ThrownStack {
    const void* object;  // the thrown object; null while the entry is being written
    const void* type;    // its std::type_info
    int count;
    void* frames[kThrowFrames];
};

// The last throws of one thread, oldest overwritten first.
struct ThrowRing {
    unsigned next;
    ThrownStack throws[kThrowsKept];
};

// This thread's ring. With `create` it is made on first use; nullptr when it cannot be
// (or does not exist yet). Must not allocate through the C++ runtime nor throw.
ThrowRing* throw_ring(bool create) noexcept;

// The site of one frame ("name (file:line)"); empty when it is not a call in our own code.
std::string frame_site(const void* frame);

// The program's own file and image, for the site table (one implementation per platform).
// `rva`: the address relative to the image the table was made for; false when the address
// is not in the program's image.
bool image_offset(const void* address, std::uint64_t& rva) noexcept;
// The `n` bytes that start `back` bytes before the end of the program's file.
bool read_own_file_tail(std::uint64_t back, std::size_t n, std::string& out);

}  // namespace qn::sys::detail
