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

// How the SHA-1 compressions run: the SHA instructions, four blocks in SSE2 lanes, or
// plain code; the best the processor has unless a test forces another.
enum class Sha1Path { Best, ShaInstructions, Sse2, Portable };
Sha1Path sha1_path();
const char* sha1_path_name(Sha1Path p);
// Test and benchmark seam; a path the processor lacks falls back to the best it has.
void sha1_force_path(Sha1Path p);

}  // namespace qn::zip
