#pragma once
// A plain view over sys::Files for the collector's own tests: drive letters as the root,
// directory listings, attribute stats and opens, over the in-memory files and their
// injected failures. The product reads through the checked source view (src/fs/).
#include <string>
#include <vector>

#include "collector/view.h"
#include "sys/files.h"

namespace qn::collector {

class PlainWindowsView final : public View {
public:
    // `drives`: the drive-list letters the root lists (upper case, no colon).
    PlainWindowsView(sys::Files& files, std::vector<std::string> drives)
        : files_(files), drives_(std::move(drives)) {}

    Result<std::vector<doublestar::DirEntry>> ReadDir(std::string_view path) override;
    Result<doublestar::FileInfo> Stat(std::string_view path) override;
    Result<std::unique_ptr<Reader>> Open(std::string_view path) override;
    std::string TypeName() const override { return "*collector.PlainWindowsView"; }

    // "C/Windows/x" -> "C:\Windows\x", "C" -> "C:\"; an error for a path without a drive.
    static Result<std::string> WindowsPath(std::string_view view_path);

private:
    sys::Files& files_;
    std::vector<std::string> drives_;
};

// The drive-list letters from GetLogicalDriveStringsW strings: "C:\" becomes "C"; other
// strings are dropped; letters upper-cased, repeated ones kept once, sorted.
std::vector<std::string> DriveLetters(const std::vector<std::string>& drive_strings);

// Mode bits of an item from its Windows attributes (and reparse tag when known).
doublestar::FileMode ModeOf(std::uint32_t attributes, std::uint32_t tag, bool tag_known);

}  // namespace qn::collector
