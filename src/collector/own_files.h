#pragma once
// The program's own files (archive, log) and its temporary directory, which the
// collection never copies into itself. Process-wide, under one lock.
#include <optional>
#include <string>
#include <vector>

namespace qn::collector {

struct OwnFile {
    std::string What;  // "archive", "log file"
    std::string Path;  // the open file's path (Windows form)
    bool Open = true;  // only open files are listed
};

// Replaces the lists: each open file's absolute path, and the temporary directory's
// absolute path and its path with links resolved.
void SetOwnFiles(const std::string& temp_dir, const std::vector<OwnFile>& files);

// "C:\Users\x" -> "c/users/x": backslashes to "/", the drive's colon removed, cleaned,
// ASCII lower case. None for a path without a drive letter.
std::optional<std::string> NormalizeOwnPath(const std::string& windows_path);
// A view path: leading "/" removed, cleaned, ASCII lower case.
std::string NormalizeSourcePath(const std::string& view_path);

// What own file the view path is, if it is one.
std::optional<std::string> OwnFileWhat(const std::string& view_path);
// The absolute path of an open own file ("archive").
std::optional<std::string> OwnFilePath(const std::string& what);
// Whether the view path lies in the program's temporary directory.
bool InOwnTempDir(const std::string& view_path);

}  // namespace qn::collector
