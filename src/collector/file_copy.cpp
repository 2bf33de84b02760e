// The copy of one file, in the order its steps run: the record from the stat, the
// refusals (placeholders, shares, links), the secret label, an earlier copy of the same
// file, the size caps (and the hash of what they withhold), the copy itself, and what the
// run remembers of it. A source with max_total runs the same steps newest file first.
#include <algorithm>
#include <chrono>

#include "base/crypto.h"
#include "base/text.h"
#include "collector/collector.h"
#include "collector/hash_withheld.h"
#include "collector/interrupt.h"
#include "collector/secrets.h"
#include "run/log.h"

namespace qn::collector {
namespace {

// 1 << 20 is 1,048,576 bytes, the size copyAnew gives the shared buffer when it finds it empty.
constexpr std::size_t kCopyBuffer = 1 << 20;

// Trailing slashes are dropped first, so "c/dir//" gives "dir"; a lone "/" gives an empty name.
std::string last_element(const std::string& path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    if (slash == std::string::npos || slash >= end) return path.substr(0, end);
    return path.substr(slash + 1, end - slash - 1);
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// `entry` is empty when the copy failed before the store made an entry. Otherwise the part already
// written stays in the store, and the record points at it and calls it incomplete. The copy_failed
// mark also keeps RememberCopy from offering it to later sources.
void mark_copy_failed(File& f, const std::string& message, const std::string& entry) {
    f.Attributes["copy_failed"] = true;
    if (!entry.empty()) {
        f.ExportPath = slashes(entry);
        f.Attributes["incomplete_export"] = true;
    }
    f.AddError("copy failed: " + message);
}

void set_read_via(File& f, const std::string& via, const std::string& check) {
    if (!via.empty()) f.Attributes["read_via"] = via;
    if (!check.empty()) f.Attributes["read_via_check"] = check;
}

std::string own_text(const std::string& what) {
    return "the collection's own " + what + ", which it writes while it runs: not copied into itself (review of #222)";
}

}  // namespace

// With the host "pc1", "c/a:b" becomes "files/pc1/c/a_b"; without a host it is "files/c/a_b". The
// source path is kept as the tail, which lets the copy memory store just a prefix number for paths
// without a colon.
std::string Collector::ExportName(const std::string& path) const {
    std::string p = path;
    std::replace(p.begin(), p.end(), ':', '_');
    if (host_ && !host_->empty()) return "files/" + *host_ + "/" + p;
    return "files/" + p;
}

std::optional<File> Collector::createFile(const std::string& name, bool contents, const std::string& path) {
    // Held until the return, so that one scope spans both the stat and the copy.
    const auto scope = copy_.item_scope ? copy_.item_scope() : nullptr;
    auto found = statFile(name, contents, path);
    if (!found) return std::nullopt;
    if (contents && found->ready) storeContents(found->file, path, found->info);
    return std::move(found->file);
}

// No value means no record at all: the file does not exist, or it is a directory and content was
// wanted. A record with `ready` false carries an error and must not be copied; with `ready` true,
// `info` holds the stat that the later steps rely on.
std::optional<Collector::Found> Collector::statFile(const std::string& name, bool contents, const std::string& path) {
    Found out;
    File& f = out.file;
    f = NewFile();
    f.Artifact = name;
    f.Name = last_element(path);
    f.Origin["path"] = path;
    // A wildcard or variable left in the path is recorded as an error without asking the file
    // system.
    if (path.find('*') != std::string::npos || path.find("%%") != std::string::npos) {
        f.AddError("path contains unknown expanders");
        return out;
    }
    auto info = source_fs_->Stat(path);
    if (!info) {
        // The text is searched too, for errors that say "not found" without being of the not-exist
        // kind.
        if (info.error().is_not_exist() || ascii_lower(info.error().text()).find("not found") != std::string::npos) {
            return std::nullopt;
        }
        f.AddError(info.error().text());
        return out;
    }
    if (info->IsDir() && contents) return std::nullopt;
    f.Size = static_cast<double>(info->size);
    // Kept beside Size, which a copy later replaces with the number of bytes it really read.
    f.Attributes["stat_size"] = info->size;
    out.info = *info;
    out.ready = true;
    return out;
}

std::vector<std::string> Collector::copyKeys(const std::string& path) {
    return CopyKeysOf(path, [this](const std::string& p) { return ResolveHostPath(p); });
}

// Each refusal ends the work before the file is opened for copying and is remembered under the
// file's keys. A path for which raw_only_metafile answers true passes over the refusal test but
// not the link test.
void Collector::storeContents(File& f, const std::string& path, const doublestar::FileInfo& info) {
    bool raw_only = copy_.raw_only_metafile && copy_.raw_only_metafile(path);
    if (!raw_only && copy_.refusal) {
        if (auto r = copy_.refusal(path)) {
            QN_LOG("%s: content not read, %q", path, r->reason);
            if (!r->outside_readable && copy_.withhold_cloud_only) copy_.withhold_cloud_only(f, path, *r);
            else f.Attributes["content_withheld"] = r->reason;
            memory_.RememberWithheld(f, path, copyKeys(path));
            return;
        }
    }
    if (copy_.is_link && copy_.is_link(path)) {
        f.Attributes["content_withheld"] = "symbolic link (reparse point) not followed";
        memory_.RememberWithheld(f, path, copyKeys(path));
        return;
    }
    LabelSecretOf(f, path);
    // An empty file has been through the labelling but gets no export path, and nothing is
    // remembered of it.
    if (info.size <= 0) return;
    copyContents(f, path, info);
}

void Collector::copyContents(File& f, const std::string& path, const doublestar::FileInfo& info) {
    auto keys = copyKeys(path);
    // The stamp comes from the stat made before the copy. If the file changes while it is read, a
    // later stat differs from it and the file counts as changed.
    SourceStamp stamp = StampOf(info);
    bool earlier = false;
    if (memory_.EarlierCopy(f, path, keys, stamp, skip_copied_, &earlier)) return;
    // Asked only when no usable copy exists. A truncated file is in both memories, and its copy
    // goes first.
    if (skip_copied_ && !earlier && memory_.SkipCopiedFile(f, path, keys)) return;
    if (capWithholds(f, path, info, keys)) return;
    // Counted here so that errors from the stat or the labelling do not keep a good copy from
    // being remembered.
    std::size_t errors_before = f.Errors.size();
    std::string truncation = copyAnew(f, path, info);
    memory_.RememberCopy(keys, f, path, errors_before, stamp);
    if (f.HasAttribute("content_truncated")) memory_.RememberWithheld(f, path, keys, truncation);
    if (capping_ && !f.ExportPath.empty()) capping_->CountCopied();
}

// True means the record is settled without a copy. The free-space test runs only when Admit has no
// objection, so Admit's reason wins when both would withhold the file. A file withheld for
// keep_free is not hashed.
bool Collector::capWithholds(File& f, const std::string& path, const doublestar::FileInfo& info,
                             const std::vector<std::string>& keys) {
    if (!capping_) return false;
    auto w = capping_->Admit(info.size);
    if (!w) w = capping_->AdmitFree(info.size, output_free_);
    if (!w) return false;
    capping_->WithholdBySize(f, path, *w);
    if (capping_->hashWithheld && w->cap != "keep_free") hashWithheld(f, path, info);
    memory_.RememberWithheld(f, path, keys);
    return true;
}

void Collector::hashWithheld(File& f, const std::string& path, const doublestar::FileInfo& info) {
    auto start = std::chrono::steady_clock::now();
    // The callbacks hold `path` and this object by reference, so `access` must not outlive the
    // call.
    HashAccess access;
    access.open = [&]() { return source_fs_->Open(path); };
    if (copy_.open_raw) access.open_raw = [&]() { return copy_.open_raw(path); };
    access.restat = [&]() { return source_fs_->Stat(path); };
    access.buffer = &copy_buffer_;  // no copy runs while a withheld file is hashed
    WithheldHash h = HashWithheldFile(path, info.size, Time::from(info.mod_time), withheld_hash_bytes_, access);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    RecordWithheldHash(f, path, h, capping_->hashTally, seconds, capping_->LogEach());
}

// Returns the truncation text, empty when nothing was cut or no copy was finished; failures are
// written into the record instead.
std::string Collector::copyAnew(File& f, const std::string& path, const doublestar::FileInfo& info) {
    if (InOwnTempDir(path)) {
        f.Attributes["content_withheld"] = own_text("temporary file");
        f.Attributes["own_output"] = "temporary file";
        return {};
    }
    // Opened before the store is asked for an entry, so a file that cannot be opened leaves none
    // behind.
    auto opened = source_fs_->Open(path);
    if (!opened) {
        mark_copy_failed(f, format("error opening file %s: %v", path, opened.error()), "");
        return {};
    }
    std::unique_ptr<Reader> file = std::move(*opened);
    if (auto what = OwnFileWhat(path)) {
        file.reset();
        f.Attributes["content_withheld"] = own_text(*what);
        f.Attributes["own_output"] = *what;
        return {};
    }

    std::string entry = ExportName(path);
    Result<store::StoredFile> stored = fail("no store");
    auto* timed = dynamic_cast<store::ModifiedTimeStore*>(&store_);
    // A default time_point is taken as no modified time; the entry is then made without one, as it
    // is for a store that cannot take one.
    if (timed != nullptr && info.mod_time != std::chrono::system_clock::time_point{}) {
        stored = timed->store_file_modified(entry, Time::from(info.mod_time));
    } else {
        stored = store_.store_file(entry);
    }
    if (!stored) {
        file.reset();
        f.AddError(format("error storing file: %v", stored.error()));
        return {};
    }

    std::unique_ptr<CapReader> capped;
    // The readers nest by reference: the interrupt reader over the cap reader, if there is one,
    // over the file. `file` and `capped` must therefore live as long as `reader` is used.
    Reader* chain = file.get();
    if (capping_) {
        capped = capping_->ReaderFor(*file);
        chain = capped.get();
    }
    InterruptReader reader(*chain);

    // Digests and buffer belong to the collector and are reused from copy to copy, hence the
    // reset, and hence no two copies may run at once on one collector.
    crypto::DigestBeside& hash = digests_;
    hash.reset();
    if (copy_buffer_.empty()) copy_buffer_.resize(kCopyBuffer);
    std::span<std::uint8_t> buf(copy_buffer_);
    std::int64_t n = 0;
    std::optional<Error> copy_error;
    for (;;) {
        auto got = reader.Read(buf);
        if (!got) {
            copy_error = got.error();
            break;
        }
        if (*got == 0) break;
        std::span<const std::uint8_t> chunk(buf.data(), *got);
        // Digested beside while the store's workers deflate the same bytes.
        hash.begin(chunk);
        auto w = stored->writer->write(chunk);
        // Waited for before `w` is looked at: the next Read refills the buffer, and leaving the
        // loop must not leave the digests still reading from it.
        hash.wait();
        if (!w) {
            copy_error = w.error();
            break;
        }
        n += static_cast<std::int64_t>(*got);
    }
    // How the file was read, asked before the source is closed.
    const std::string via = reader.ReadVia(), via_check = reader.ReadViaCheck();
    file.reset();

    // Bytes written before the error stay in the entry, so its name goes into the record, but no
    // digests do.
    if (copy_error) {
        mark_copy_failed(f, format("%s %s -> store %s: %v", source_fs_->TypeName(), path, stored->name, *copy_error),
                         stored->name);
        set_read_via(f, via, via_check);
        return {};
    }
    auto digests = hash.finish();
    std::int64_t s = info.size;
    // For a stat of 100 bytes, reading 120 gives Size 120, an export path and an error naming both
    // numbers; reading 0 is a failed copy, although no read reported an error.
    if (n != 0 || s <= 0) {
        if (n != s) f.AddError(format("filesize parsed is %d, copied %d bytes", s, n));
        f.Size = static_cast<double>(n);
        f.ExportPath = slashes(stored->name);
        f.Hashes = {{"MD5", digests.md5}, {"SHA-1", digests.sha1}, {"SHA-256", digests.sha256}};
    } else {
        mark_copy_failed(f, format("%s: copied 0 of %d bytes", path, s), stored->name);
    }
    // The source is closed by now, so MarkCut has to go by what `capped` itself holds.
    std::string truncation = capped ? capping_->MarkCut(f, *capped) : std::string();
    set_read_via(f, via, via_check);
    return truncation;
}

// Works in three passes: stat all paths, sort them, then copy and store the records in that order.
// Since the caps see the newest files first, the older ones are withheld once the total is used
// up.
Result<std::vector<File>> Collector::collectNewestFirst(const std::string& name, const artifacts::Source& source,
                                                        const std::string& label) {
    struct Pending {
        std::size_t index;
        std::string path, view;
        Found found;
    };
    const auto& paths = source.Attributes.Paths;
    std::vector<Pending> pending;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (StopForInterrupt(source.Type, name, i, paths.size())) break;
        std::string view = ViewPathOf(paths[i]);
        const auto scope = copy_.item_scope ? copy_.item_scope() : nullptr;
        auto found = statFile(name, true, view);
        if (!found) continue;
        pending.push_back(Pending{i, paths[i], view, std::move(*found)});
    }
    // Files ready to copy come first, newest before older; records with a failed stat follow in
    // source order. Path and index break ties, because std::sort does not keep equal elements in
    // order.
    std::sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
        if (a.found.ready != b.found.ready) return a.found.ready;
        if (!a.found.ready) return a.index < b.index;
        if (a.found.info.mod_time != b.found.info.mod_time) return a.found.info.mod_time > b.found.info.mod_time;
        if (a.path != b.path) return a.path < b.path;
        return a.index < b.index;
    });
    std::vector<std::pair<std::size_t, File>> done;
    for (std::size_t j = 0; j < pending.size(); ++j) {
        // Stops the copying only; records already inserted are still returned below.
        if (StopForInterrupt(source.Type, name, j, pending.size())) break;
        Pending& p = pending[j];
        QN_LOG("Collect %s %s", label, p.path);
        if (p.found.ready) {
            const auto scope = copy_.item_scope ? copy_.item_scope() : nullptr;
            storeContents(p.found.file, p.view, p.found.info);
        }
        // Records that were never ready are inserted as well, so their errors reach the store.
        if (auto s = store_.insert_struct(p.found.file.Artifact, p.found.file.ID, json::Value(p.found.file)); !s) {
            return fail(format("could not insert struct: %v", s.error()));
        }
        if (keep_records_) done.emplace_back(p.index, std::move(p.found.file));
        // Releases the record now rather than holding all of them until the loop ends.
        p.found.file = File{};
    }
    // Puts the records back into the order of the source's paths. The list is empty when
    // keep_records_ is off, though the store has them.
    std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<File> out;
    out.reserve(done.size());
    for (auto& d : done) out.push_back(std::move(d.second));
    return out;
}

}  // namespace qn::collector
