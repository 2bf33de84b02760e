#pragma once
// Files read from the raw NTFS volume: which paths are NTFS metadata files, the lookup of a
// path as NTFS itself compares names, and the check that lets a raw item through only when
// its MFT record is the very file NTFS has at that name.
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

#include "base/error.h"
#include "collector/view.h"
#include "ntfs/ntfs.h"

namespace qn::fs {

bool isNTFSMetafilePath(const std::string& view_path);

const Error& errNoUpcase();
const Error& errStaleEntry();
const Error& errRawLinkOnTheWay();

// The volume's upper-case table (65536 units).
Result<std::vector<char16_t>> readNTFSUpcase(ntfs::Volume& vol);

struct NtfsFound {
    ntfs::Record rec;
    ntfs::FileRef ref;
    ntfs::FileRef dir;
    std::u16string name;
};
// The file NTFS has at `path` ("/Windows/System32/config/SAM"), refusing a link on the way.
Result<NtfsFound> ntfsLookupPath(ntfs::Volume& vol, const std::string& path);
// Whether the record carries exactly `name` in directory `dir` (errStaleEntry if not).
Status ntfsRecordNames(ntfs::Volume& vol, const ntfs::Record& rec, ntfs::FileRef dir, const std::u16string& name);
// The reparse tag of a directory's raw record; 0xFFFFFFFF when it cannot be told.
std::uint32_t rawReparseTag(ntfs::Volume& vol, std::uint64_t record);
// UTF-8 to UTF-16 units, lone surrogates kept.
std::u16string ntfsUnits(const std::string& utf8);

// A file read from the raw volume: its volume, its MFT record, and the stream read.
class RawItem : public collector::Reader {
public:
    RawItem(std::shared_ptr<ntfs::Volume> vol, ntfs::Record rec, std::unique_ptr<ntfs::Stream> stream,
            std::string via);
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
    std::string ReadVia() const override { return via_; }
    std::string ReadViaCheck() const override { return "ntfs_name"; }
    std::uint64_t size() const { return stream_->size(); }
    const ntfs::Record& record() const { return rec_; }
    ntfs::Volume& volume() { return *vol_; }

private:
    std::shared_ptr<ntfs::Volume> vol_;
    ntfs::Record rec_;
    std::unique_ptr<ntfs::Stream> stream_;
    std::uint64_t pos_ = 0;
    std::string via_;
};

// Lets a raw item through only when its record is the file NTFS has at the view path.
Status checkRawItem(const std::string& view_path, RawItem& item);

// The path to read raw for a source whose way was judged: the judged target's view path (the
// stream of `view_path` kept), or the path itself when there is no target.
Result<std::string> rawSourceOf(const std::string& view_path, const std::string& target_win_path);

// Opens the raw volume of a drive letter ("C").
using VolumeOpener = std::function<Result<std::shared_ptr<ntfs::Volume>>(const std::string& letter)>;

// Opens a Windows path ("C:\Windows\...", optionally with ":stream") from the raw volume,
// checked; `metafile_via` labels a metadata file on an NTFS disk as read only so.
class RawFiles {
public:
    explicit RawFiles(VolumeOpener opener) : opener_(std::move(opener)) {}
    Result<std::unique_ptr<RawItem>> open(const std::string& win_path, bool metafile);

private:
    Result<std::shared_ptr<ntfs::Volume>> volume(const std::string& letter);
    VolumeOpener opener_;
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<ntfs::Volume>> volumes_;
};

}  // namespace qn::fs
