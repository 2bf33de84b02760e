#pragma once
// The plain Windows view: drive letters as the root, directory listings, attribute
// stats and opens straight through the system (sys::Files). It follows no link while
// matching (a name-surrogate reparse point is presented as a link and never entered),
// but unlike the checked source view it does not prove that no link lies on the way
// to a file it opens.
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
