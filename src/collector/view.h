#pragma once
// The file-system view the collector reads through: the matcher's listing and stat,
// plus opening a file for its content. View paths name the drive letter first, without
// a colon, with "/" separators ("C/Windows/System32/config/SAM"); "." is the root that
// lists the drives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "doublestar/fs.h"

namespace qn::collector {

class Reader {
public:
    virtual ~Reader() = default;
    // Up to buf.size() bytes; 0 at the end.
    virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
    // How the content was read when not through the operating system ("raw_ntfs"), and
    // the check that confirmed it; empty otherwise.
    virtual std::string ReadVia() const { return {}; }
    virtual std::string ReadViaCheck() const { return {}; }
};

class View : public doublestar::FS {
public:
    virtual Result<std::unique_ptr<Reader>> Open(std::string_view path) = 0;
    // The name printed for this view in copy failures.
    virtual std::string TypeName() const = 0;
};

}  // namespace qn::collector
