#pragma once
// Facts about the machine and the process the run needs before anything else.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qn::sys {

class Host {
public:
    virtual ~Host() = default;
    virtual Result<std::string> host_name() = 0;
    virtual Result<std::string> executable_path() = 0;
    virtual Result<std::string> working_directory() = 0;
    // "NAME=value" pairs, UTF-8, in the order the system gives them.
    virtual std::vector<std::string> environment() = 0;
    virtual std::optional<std::string> getenv(std::string_view name) = 0;
    virtual std::string temp_directory() = 0;
    // Opens a raw device for reading and closes it again (the administrator probe).
    virtual Status probe_raw_device(std::string_view device) = 0;
    virtual std::chrono::system_clock::time_point now() = 0;
    // GetSystemWindowsDirectoryW (260 characters); none when it fails or is not there.
    virtual std::optional<std::string> system_windows_directory() { return std::nullopt; }
    // The most memory this process has used so far: its peak working set (resident bytes)
    // and, where the system tells it, its peak commit charge (private bytes).
    struct MemoryPeak {
        std::int64_t working_set = 0;
        std::optional<std::int64_t> committed;
    };
    virtual std::optional<MemoryPeak> memory_peak() { return std::nullopt; }

    // Files the run itself makes (output directory, temporary directory). The real
    // hosts share one implementation over std::filesystem.
    virtual Status make_dirs(const std::string& path);  // missing parents too; 0700
    virtual Result<std::string> make_temp_dir(const std::string& parent, const std::string& prefix);
    virtual Status write_file(const std::string& path, std::string_view content);  // 0644
    virtual Status remove_all(const std::string& path);
    // Bytes free to this process on the volume of a folder.
    virtual Result<std::int64_t> free_bytes(const std::string& path);
};

// The process-wide host; tests install a fake with set_host.
Host& host();
void set_host(Host* h);  // nullptr restores the real one

}  // namespace qn::sys
