#pragma once
// In-memory Windows files for tests: drives, directories and files by Windows path
// (names compare ignoring ASCII case), with injected failures and a reader that can
// fail or grow. Install with set_files / ScopedFiles.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sys/files.h"

namespace qn::sys::fake {

class FakeFiles : public Files {
public:
    std::vector<std::string> drives = {"C:\\"};
    std::map<std::string, std::uint32_t> drive_types;  // root → GetDriveTypeW value; fixed when absent
    std::optional<Error> drive_error;

    // Each creates the missing parent directories. Paths like "C:\\Users\\alice".
    void add_dir(const std::string& path, std::uint32_t extra_attributes = 0);
    void add_file(const std::string& path, std::string content, Time modified = Time{});
    void add_reparse_dir(const std::string& path, std::uint32_t tag = 0xA0000003);

    void fail_list(const std::string& path, Error e);
    void fail_stat(const std::string& path, Error e);
    void fail_open(const std::string& path, Error e);
    // Reading the file fails after `after` bytes.
    void fail_read(const std::string& path, std::size_t after, Error e);
    // Reading the file gives `extra` more bytes than stat reports.
    void grow(const std::string& path, std::string extra);

    Result<std::vector<std::string>> drive_strings() override;
    std::uint32_t drive_type(const std::string& root) override {
        auto it = drive_types.find(root);
        return it == drive_types.end() ? 3u : it->second;
    }
    Result<std::vector<FileAttr>> list_dir(const std::string& dir) override;
    Result<FileAttr> stat(const std::string& path) override;
    Result<std::unique_ptr<FileReader>> open_read(const std::string& path) override;

    std::vector<std::string> opened() const;
    // Off for a benchmark, whose memory figures must be the collection's alone.
    void keep_opened(bool on) { keep_opened_ = on; }

    struct Node {
        std::string name;  // as created
        bool dir = false;
        std::uint32_t attributes = 0;
        std::uint32_t tag = 0;
        std::string content;
        std::string extra;
        Time modified{};
        std::optional<std::pair<std::size_t, Error>> read_failure;
        std::map<std::string, Node> children;  // key: lower-case name
    };

private:
    Node* find(const std::string& path);
    Node* make(const std::string& path, bool dir);
    static std::string key(const std::string& path);

    mutable std::mutex mu_;
    Node root_;
    std::map<std::string, Error> list_errors_, stat_errors_, open_errors_;
    std::vector<std::string> opened_;
    bool keep_opened_ = true;
};

struct ScopedFiles {
    explicit ScopedFiles(Files* f) { set_files(f); }
    ~ScopedFiles() { set_files(nullptr); }
    ScopedFiles(const ScopedFiles&) = delete;
    ScopedFiles& operator=(const ScopedFiles&) = delete;
};

}  // namespace qn::sys::fake
