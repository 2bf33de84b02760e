#pragma once
// The Collector: one per run. Collects one source at a time, dispatching on its type,
// keeps one source's failure or critical error from reaching the run, and answers the
// definition layer (views, drive prefixes, knowledge-base parameters).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "artifacts/quarrion.h"
#include "base/digest_beside.h"
#include "run/driver.h"
#include "collector/dedup.h"
#include "collector/own_files.h"
#include "collector/records.h"
#include "collector/size_cap.h"
#include "collector/view.h"
#include "store/store.h"

namespace qn::collector {

class Collector;

// The handlers other subsystems supply (registry, commands, WMI, hash sources). An
// empty one logs that its type is not collected in this build yet.
struct Handlers {
    using Registry = std::function<Result<std::vector<RegistryKey>>(Collector&, const std::string& name,
                                                                   const artifacts::Source&)>;
    using Run = std::function<Result<Process>(Collector&, const std::string& name, const artifacts::Source&)>;
    using Plain = std::function<Status(Collector&, const std::string& name, const artifacts::Source&)>;
    Registry registry_key, registry_value;
    Run command, wmi;
    Plain hash_list, hash_walk;
    // The memory-scan hook; none in this build.
    std::function<void(const std::string& name, const artifacts::Source&)> memscan;
};

// Why a file's content may not be read.
struct Refusal {
    std::string reason;
    bool outside_readable = false;  // the path lies outside the drives whose contents are read
    bool cloud = false;             // a cloud placeholder (or a link to one)
    std::uint32_t attributes = 0;   // its file attributes, with `cloud`
    std::string list_only_drive;    // the drive whose contents are only listed
};

// The copy steps the source view answers. Every empty step does nothing (nothing
// refused, no link, no raw reader).
struct CopySteps {
    // A metafile only the raw reader may read skips the refusal question.
    std::function<bool(const std::string& path)> raw_only_metafile;
    // The content refusal of the path, and the cloud / list-only attributes it writes.
    std::function<std::optional<Refusal>(const std::string& path)> refusal;
    std::function<void(File&, const std::string& path, const Refusal&)> withhold_cloud_only;
    // The path itself is a link.
    std::function<bool(const std::string& path)> is_link;
    // The file from the raw NTFS volume, checked to be the file at that name (the retry
    // of a hash read that met a lock).
    std::function<Result<std::unique_ptr<Reader>>(const std::string& path)> open_raw;
    // Held while one file is taken: the view may remember its judgements of the file's way
    // until it is dropped.
    std::function<std::shared_ptr<void>()> item_scope;
};

// What NewCollector needs of the machine; every empty member takes the real default.
struct Setup {
    std::shared_ptr<View> source_fs;              // default: the checked source view
    std::shared_ptr<doublestar::FS> registry_fs;  // default: none (registry keys expand to nothing)
    std::optional<std::vector<std::string>> prefixes;  // default: the drive list
    std::function<std::vector<std::string>()> ntfs_data_drives;  // default: none known
    std::optional<std::string> host_name;         // default: the system's; empty: left out
    // The free bytes of the archive's volume, for keep_free; default: asked of the
    // system for the archive's folder.
    std::function<Result<std::int64_t>()> output_free;
    Handlers handlers;
    CopySteps copy;
};

class Collector final : public artifacts::Quarrion,
                        public artifacts::GlobTruncationRecorder,
                        public artifacts::GlobUnreadableRecorder,
                        public artifacts::HostPathResolver,
                        public artifacts::UNCValueRecorder,
                        public run::SourceCollector {
public:
    Collector(store::Store& store, std::string temp_dir, Setup setup,
              std::map<std::string, std::vector<artifacts::Source>> provides);

    // Collects one source; failures and critical errors end up in the log only.
    void Collect(const std::string& name, const artifacts::Source& source) override;
    bool Interrupted() override;

    artifacts::View* FS() override { return source_fs_.get(); }
    std::vector<std::string> Prefixes() override { return prefixes_; }
    artifacts::View* Registry() override { return registry_fs_.get(); }
    Result<std::vector<std::string>> Resolve(const std::string& parameter) override;

    void GlobTruncated(const std::string& pattern, int kept) override;
    void GlobUnreadable(const std::string& pattern, int count, const std::vector<std::string>& sample) override;
    std::string ResolveHostPath(const std::string& view_path) override;
    void UNCValueNotRead(const std::string& pattern, const std::string& value) override;

    void SetOwnFiles(const std::string& temp_dir, const std::vector<OwnFile>& files);
    // Called with the printed value after a critical error in a source.
    std::function<void(const std::string&)> OnSourcePanic;

    View& SourceFS() { return *source_fs_; }
    store::Store& Store() { return store_; }
    const std::string& TempDir() const { return temp_dir_; }
    const std::string& Current() const { return current_; }
    const std::map<std::string, std::vector<artifacts::Source>>& ProvidesMap() const { return provides_; }

    // The handlers, callable directly (the knowledge base does).
    Result<std::vector<File>> collectFile(const std::string& name, const artifacts::Source& source);
    Result<std::vector<File>> collectDirectory(const std::string& name, const artifacts::Source& source);
    Result<std::vector<Directory>> collectPath(const std::string& name, const artifacts::Source& source);
    // The record of one view path; none when it does not exist (or, with contents, is a directory).
    std::optional<File> createFile(const std::string& name, bool contents, const std::string& path);
    // The archive entry a view path's content goes to.
    std::string ExportName(const std::string& path) const;

private:
    // A path's record from its stat; `ready` when the stat succeeded.
    struct Found {
        File file;
        doublestar::FileInfo info;
        bool ready = false;
    };
    Result<std::vector<File>> collectExpanded(const std::string& name, const artifacts::Source& source,
                                              bool contents, const std::string& label);
    // Takes the source's paths: each is let go once its file is taken.
    Result<std::vector<File>> collectFiles(const std::string& name, artifacts::Source& source, bool contents,
                                           const std::string& label);
    Result<std::vector<File>> collectNewestFirst(const std::string& name, const artifacts::Source& source,
                                                 const std::string& label);
    void dispatch(const std::string& name, const artifacts::Source& source);
    Status collectCommandSource(const std::string& name, const artifacts::Source& source);
    std::optional<Found> statFile(const std::string& name, bool contents, const std::string& path);
    std::vector<std::string> copyKeys(const std::string& path);
    void storeContents(File& f, const std::string& path, const doublestar::FileInfo& info);
    void copyContents(File& f, const std::string& path, const doublestar::FileInfo& info);
    bool capWithholds(File& f, const std::string& path, const doublestar::FileInfo& info,
                      const std::vector<std::string>& keys);
    void hashWithheld(File& f, const std::string& path, const doublestar::FileInfo& info);
    // Returns the content_truncated text when the cap cut the copy.
    std::string copyAnew(File& f, const std::string& path, const doublestar::FileInfo& info);
    Result<std::vector<std::string>> valuesOf(const std::string& parameter, const artifacts::Source& source);
    Result<std::vector<std::string>> linesOf(const std::string& definition, const std::string& entry,
                                             const std::string& command, const std::string& regex_text);

    store::Store& store_;
    std::string temp_dir_;
    std::shared_ptr<View> source_fs_;
    std::shared_ptr<doublestar::FS> registry_fs_;
    std::vector<std::string> prefixes_;
    std::function<std::vector<std::string>()> ntfs_data_drives_;
    std::optional<std::string> host_;
    Handlers handlers_;
    CopySteps copy_;
    std::map<std::string, std::vector<artifacts::Source>> provides_;
    std::map<std::string, std::vector<std::string>> knowledge_base_;
    std::map<std::string, Error> resolve_errs_;
    std::string current_;
    std::set<std::string> unc_not_read_;
    std::set<std::string> resolving_;
    bool skip_copied_ = false;
    // Whether collectFile and collectDirectory return the records they stored.
    bool keep_records_ = true;
    CopyMemory memory_;
    std::unique_ptr<SizeCap> capping_;
    std::function<Result<std::int64_t>()> output_free_;
    std::int64_t withheld_hash_bytes_ = 0;
    std::vector<std::uint8_t> copy_buffer_;
    crypto::DigestBeside digests_;
};

// "/C/x" -> "C/x"; an empty path is ".".
std::string ViewPathOf(const std::string& path);

// The parameter providers of a library: every Windows source's provides, by key with
// a leading "environ_" removed, in library order.
std::map<std::string, std::vector<artifacts::Source>> BuildProvidesMap(
    const std::vector<artifacts::ArtifactDefinition>& definitions);

// definitions: the whole library, not only the selected part.
Result<std::unique_ptr<Collector>> NewCollector(store::Store& store, const std::string& temp_dir,
                                                const std::vector<artifacts::ArtifactDefinition>& definitions,
                                                Setup setup = {});

// %+v of a source, with its field names.
std::string SourcePlusV(const artifacts::Source& s);

// The values a text gives for a provide's regular expression: the whole text when it is
// empty, else the first group of every match that has a group.
Result<std::vector<std::string>> RegexValues(const std::string& regex_text, const std::string& text);

// Lines of stored output: split at line feeds, one trailing carriage return removed; a
// line longer than kMaxLine bytes is skipped and counted.
inline constexpr std::size_t kMaxLine = 65536;
struct SplitLines {
    std::vector<std::string> lines;
    int skipped = 0;
};
SplitLines SplitOutputLines(std::string_view content);

}  // namespace qn::collector
