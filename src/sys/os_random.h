#pragma once
#include <cstdint>
#include <span>

namespace qn::sys {

// Fills `out` from the operating system's cryptographic random source; false when it
// could not. (On Windows: RtlGenRandom, which needs no service and no desktop.)
bool os_random(std::span<std::uint8_t> out);

}  // namespace qn::sys
