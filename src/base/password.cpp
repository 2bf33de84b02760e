#include "base/password.h"

#include <array>

#include "base/crypto.h"
#include "qn/build_password.h"

namespace qn {

void with_archive_password(const std::function<void(std::span<const std::uint8_t>)>& use) {
    std::array<std::uint8_t, kArchivePasswordSize> pw{};
    // Volatile reads keep the compiler from folding the unmasked bytes into the code.
    const volatile std::uint8_t* masked = build::kPasswordMasked;
    const volatile std::uint8_t* mask = build::kPasswordMask;
    for (std::size_t i = 0; i < pw.size(); ++i) pw[i] = static_cast<std::uint8_t>(masked[i] ^ mask[i]);
    try {
        use(pw);
    } catch (...) {
        crypto::wipe(pw.data(), pw.size());
        throw;
    }
    crypto::wipe(pw.data(), pw.size());
}

}  // namespace qn
