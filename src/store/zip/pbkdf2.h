#pragma once
// PBKDF2 with HMAC-SHA1, tuned for the key derivation every archive entry pays for.
// The HMAC pads are hashed once; each iteration is then two SHA-1 compressions per
// output block, and the blocks of one derivation run side by side so that the SHA
// instructions (when the processor has them) stay busy.
#include <cstdint>
#include <span>

namespace qn::zip {

void pbkdf2_hmac_sha1(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                      unsigned iterations, std::span<std::uint8_t> out);

// Whether the SHA instruction path is in use (for benchmarks and tests).
bool sha1_uses_cpu_instructions();

// Test seam: force the portable compression even where the instructions exist.
void sha1_force_portable(bool on);

}  // namespace qn::zip
