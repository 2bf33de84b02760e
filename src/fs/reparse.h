#pragma once
// Reparse data as FSCTL_GET_REPARSE_POINT returns it: which link it is and where it
// points. The bytes come from the volume being examined and are untrusted: every offset
// and length is checked against the buffer.
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace qn::fs {

struct ReparseLink {
    std::uint32_t tag = 0;
    std::string target;     // the substitute name, UTF-8
    bool relative = false;  // a relative symbolic link
};

// Errors: "reparse data too short", errNotALink() (a tag without the name-surrogate bit),
// "malformed reparse data", or the text for a link kind whose target is not read.
Result<ReparseLink> parseReparseData(std::span<const std::uint8_t> data);

}  // namespace qn::fs
