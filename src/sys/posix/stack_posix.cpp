/*
 * Turns code addresses into readable stack text and maps them onto the running executable.
 * stack_trace collects the frames and passes them to format_stack, which adds to each line
 * whatever site detail::frame_site finds. The load bias and address span are worked out once, on
 * first use, and shared by later image_offset calls. When memory runs out, the text functions
 * return what they have or an empty string instead of throwing.
 */
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "sys/stack.h"
#include "sys/throw_capture.h"

namespace qn::sys {
namespace {

// The executable's load bias and the addresses its loaded segments span.
struct Image {
    // Starts as an empty range, so the first loaded segment sets both ends; with no segment found,
    // image_offset refuses every address.
    std::uintptr_t bias = 0, lo = UINTPTR_MAX, hi = 0;
};

int first_object(dl_phdr_info* info, std::size_t, void* arg) {
    auto* img = static_cast<Image*>(arg);
    img->bias = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        // Segment addresses are relative to the bias: bias 0x1000, p_vaddr 0x200 and p_memsz 0x300
        // span 0x1200 up to, but not including, 0x1500.
        std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        if (start < img->lo) img->lo = start;
        if (start + ph.p_memsz > img->hi) img->hi = start + ph.p_memsz;
    }
    return 1;  // the first object is the executable
}

const Image& image() {
    static const Image img = [] {
        Image i;
        dl_iterate_phdr(first_object, &i);
        return i;
    }();
    return img;
}

}  // namespace

std::string format_stack(const Frames& frames) {
    std::string out;
    try {
        // Null when it cannot allocate, hence the "?" below. The strings share one block with the
        // array, so the single free releases them all.
        char** names = backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
        for (std::size_t i = 0; i < frames.size(); ++i) {
            out += "  ";
            out += names ? names[i] : "?";
            std::string site = detail::frame_site(frames[i]);
            if (!site.empty()) out += " " + site;
            out += '\n';
        }
        std::free(names);
    } catch (...) {  // out of memory: what there is
    }
    return out;
}

std::string stack_trace() {
    void* frames[64];
    int n = backtrace(frames, 64);
    try {
        // Frame 0 is stack_trace itself and is left out.
        return n > 1 ? format_stack(Frames(frames + 1, frames + n)) : std::string();
    } catch (...) {
        return {};
    }
}

namespace detail {

bool image_offset(const void* address, std::uint64_t& rva) noexcept {
    const Image& img = image();
    auto a = reinterpret_cast<std::uintptr_t>(address);
    if (a < img.lo || a >= img.hi) return false;
    rva = a - img.bias;
    return true;
}

bool read_own_file_tail(std::uint64_t back, std::size_t n, std::string& out) {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    // back is the distance from the file's end, and n may not exceed it, so the range stays inside
    // the file: size 1000, back 100 and n 40 read bytes 900 to 939.
    bool ok = fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= back && n <= back;
    if (ok) {
        out.assign(n, '\0');
        std::size_t got = 0;
        off_t at = static_cast<off_t>(st.st_size - back);
        while (ok && got < n) {
            ssize_t r = pread(fd, out.data() + got, n - got, at + static_cast<off_t>(got));
            // An early end of file fails too; out then still has n bytes, so its content counts
            // only when the answer is true.
            if (r <= 0) ok = false;
            else got += static_cast<std::size_t>(r);
        }
    }
    close(fd);
    return ok;
}

}  // namespace detail
}  // namespace qn::sys
