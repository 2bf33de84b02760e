/*
 * Fills the buffer from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted by a signal.
 */
#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>

#include "sys/os_random.h"

namespace qn::sys {

bool os_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace qn::sys
