#include "fs/reparse.h"

#include <cstdio>

#include "base/utf.h"
#include "fs/errors.h"
#include "sys/nt.h"

namespace qn::fs {
namespace {

std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint32_t>(d[at]) | static_cast<std::uint32_t>(d[at + 1]) << 8 |
           static_cast<std::uint32_t>(d[at + 2]) << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
}
std::uint16_t u16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}

}  // namespace

Result<ReparseLink> parseReparseData(std::span<const std::uint8_t> data) {
    if (data.size() < 8) return fail("reparse data too short");
    ReparseLink link;
    link.tag = u32(data, 0);
    if ((link.tag & sys::kTagNameSurrogateBit) == 0) return fail(errNotALink());
    std::size_t buffer_at = 0;
    if (link.tag == sys::kTagMountPoint) {
        if (data.size() < 16) return fail("reparse data too short");
        buffer_at = 16;
    } else if (link.tag == sys::kTagSymlink) {
        if (data.size() < 20) return fail("reparse data too short");
        link.relative = (u32(data, 16) & 1) != 0;
        buffer_at = 20;
    } else {
        char text[96];
        std::snprintf(text, sizeof text, "a link of a kind whose target is not read (reparse tag 0x%08x)",
                      static_cast<unsigned>(link.tag));
        return fail(text);
    }
    std::size_t offset = u16(data, 8), length = u16(data, 10);
    if (offset % 2 != 0 || length % 2 != 0 || buffer_at + offset + length > data.size()) {
        return fail("malformed reparse data");
    }
    std::u16string name(length / 2, u'\0');
    const std::uint8_t* p = data.data() + buffer_at + offset;
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(p[2 * i] | p[2 * i + 1] << 8);
    link.target = to_utf8_wtf(name);
    return link;
}

}  // namespace qn::fs
