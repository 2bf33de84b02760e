#pragma once
// The run's log file on Windows, written through the Win32 file calls so that its
// errors carry the system's wording. Kept free of <windows.h> for the log's sake.
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qn::sys::win {

class LogFile {
public:
    // Opens `path` (UTF-8) for reading and appending, creating it when missing; the
    // handle is not inherited. Fails with "open <path>: <system text>".
    static Result<std::unique_ptr<LogFile>> open(const std::string& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends all of `text` at the end of the file.
    Status write(std::string_view text);

private:
    LogFile(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    void* handle_;
    std::string path_;
};

}  // namespace qn::sys::win
