#pragma once
// An in-memory NT namespace for tests: devices with trees of directories, files, links
// (junctions, symbolic links, other reparse points), cloud placeholders, directories whose
// listing is denied, locked files. It behaves like NtCreateFile where the rules care:
// without FILE_OPEN_REPARSE_POINT a link is followed (so a test sees when a caller let it
// be), OBJ_DONT_REPARSE stops at any reparse point, and it counts every content read and
// every read through a followed link or a recall of a placeholder.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sys/nt.h"

namespace qn::sys {

class FakeNt final : public Nt {
public:
    struct Node {
        std::string name;
        std::uint32_t attrs = 0;
        std::uint32_t tag = 0;
        std::vector<std::uint8_t> reparse;  // reparse data
        std::string link_target;            // NT path a followed link leads to ("" : none)
        std::string content;
        std::int64_t modified = 0;
        std::uint64_t id = 0;
        bool deny_open = false;      // any open but FILE_TRAVERSE is denied
        bool locked = false;         // opens for data fail with a sharing violation
        bool tag_unreadable = false; // its attribute/tag query fails
        bool no_reparse_data = false;  // FSCTL_GET_REPARSE_POINT fails with `reparse_error`
        std::uint32_t reparse_error = 1;
        std::map<std::string, std::shared_ptr<Node>> children;  // by lower-case name
        Node* parent = nullptr;
        std::string device;
        int content_reads = 0;
        bool is_dir() const { return (attrs & kAttrDirectory) != 0; }
    };

    FakeNt();

    // ---- building the namespace (NT paths, "\Device\X\a\b") ----
    // A device and a DOS name of it ("C", "Volume{...}"; "" for none); a known device only
    // gains the name.
    void device(const std::string& device, const std::string& letter = "", std::uint32_t serial = 0x1234);
    Node& dir(const std::string& path, std::uint32_t extra_attrs = 0);
    Node& file(const std::string& path, const std::string& content, std::uint32_t extra_attrs = 0);
    // A junction / mount point: tag 0xA0000003, substitute name `target` ("\??\C:\x").
    Node& junction(const std::string& path, const std::string& target);
    // A symbolic link (directory or file link).
    Node& symlink(const std::string& path, const std::string& target, bool relative, bool directory = true);
    // Any reparse point with raw data; `follow` is where a normal open leads.
    Node& reparse(const std::string& path, std::uint32_t tag, std::vector<std::uint8_t> data, bool directory,
                  const std::string& follow = "");
    Node* find(const std::string& path);
    Node& at(const std::string& path);

    // ---- what happened ----
    int reads_through_links() const { return reads_through_links_; }
    int recalls() const { return recalls_; }
    int content_reads(const std::string& path);
    int creates() const { return creates_; }
    std::size_t open_handles() const;
    std::vector<std::string> log;  // "create <name> access options oa -> status"
    bool keep_log = false;

    // ---- behaviour switches ----
    bool create_available = true;
    bool query_available = true;
    bool final_path_available = true;
    std::uint32_t build = 19045;
    bool honours_dont_reparse = true;
    bool wow64 = false;
    bool native_thread_fails = false;
    // Links as Wine shows its Unix links: every open follows them, the handle reports the
    // target, the directory entry shows the reparse attribute with tag 0 and the reparse
    // data cannot be read.
    bool wine_links = false;

    // Nt
    bool has_create_file() override { return create_available; }
    bool has_query_directory() override { return query_available; }
    bool has_final_path() override { return final_path_available; }
    std::uint32_t windows_build() override { return build; }
    bool dont_reparse_supported() override { return honours_dont_reparse && build > 16298; }
    bool is_wow64() override { return wow64; }
    bool native_thread_ready() override { return !(wow64 && native_thread_fails); }
    Opened create(NtHandle root, const std::string& name, std::uint32_t access, std::uint32_t share,
                  std::uint32_t options, std::uint32_t object_attributes) override;
    std::optional<AttributeTag> attribute_tag(NtHandle h) override;
    std::optional<NtFileInfo> file_information(NtHandle h) override;
    void close(NtHandle h) override;
    DirPage query_directory(NtHandle dir, const std::string& filter, bool single, bool restart,
                            std::size_t buffer_bytes) override;
    Result<std::vector<std::uint8_t>> reparse_data(NtHandle h) override;
    Result<std::string> final_path(NtHandle h, std::uint32_t flags) override;
    Result<std::size_t> read(NtHandle h, std::span<std::uint8_t> buf) override;
    std::uint32_t status_to_dos_error(std::uint32_t status) override;
    std::string error_text(std::uint32_t code) override;

    // Reparse data encoders (also for tests of the parser).
    static std::vector<std::uint8_t> mountPointData(const std::string& target);
    static std::vector<std::uint8_t> symlinkData(const std::string& target, bool relative);

private:
    struct Open {
        Node* node = nullptr;
        bool followed = false;
        bool data = false;
        std::size_t pos = 0;
        std::size_t cursor = 0;
    };
    Node& make(const std::string& path, std::uint32_t attrs);
    Node* rootOf(const std::string& device);
    std::string pathOf(const Node* n) const;
    // Resolves a link target to a node, following `depth` more links at most.
    Node* resolveTarget(const Node& link, std::uint32_t* status);
    Node* walk(Node* start, const std::vector<std::string>& parts, std::uint32_t options, std::uint32_t oa,
               bool* followed, std::uint32_t* status, int depth);

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Node>> devices_;  // by lower-case device
    std::map<std::string, std::string> letters_;            // letter -> device
    std::map<std::string, std::uint32_t> serials_;
    std::map<NtHandle, Open> handles_;
    NtHandle next_handle_ = 0x100;
    std::uint64_t next_id_ = 1;
    int reads_through_links_ = 0;
    int recalls_ = 0;
    int creates_ = 0;
};

}  // namespace qn::sys
