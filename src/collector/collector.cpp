/*
 * Collects one artifact source at a time and writes what it finds to the store. Collect notes the
 * source's name in current_, and dispatch picks a member function or a handler from Setup by the
 * source's type. FILE, DIRECTORY and PATH sources have their patterns expanded first, which can
 * call back into Resolve; that runs provider sources through valuesOf and reads their results for
 * parameter values. A provider can therefore run in the middle of another source, so
 * keep_records_, capping_ and skip_copied_ are set by scope guards or only once expansion is over.
 */
#include "collector/collector.h"

#include "drives/asker.h"
#include "drives/inventory.h"

#include "run/panics.h"
#include "run/sizes.h"
#include "doublestar/glob.h"

#include <algorithm>
#include <exception>
#include <regex>

#include "artifacts/expand.h"
#include "artifacts/select.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/uuid.h"
#include "run/log.h"
#include "collector/interrupt.h"
#include "collector/registry_sources.h"
#include "collector/scan_sources.h"
#include "commands/cim.h"
#include "commands/runner.h"
#include "collector/source_steps.h"
#include "fs/view.h"
#include "doublestar/glob.h"
#include "sys/files.h"
#include "sys/host.h"

namespace qn::collector {
namespace {

using artifacts::Source;
namespace st = artifacts::SourceType;

// A key "environ_systemroot" becomes "systemroot", so providers are found with or without the
// prefix. A string of exactly "environ_" becomes empty.
std::string strip_environ(std::string s) {
    if (s.size() > 7 && s.compare(0, 8, "environ_") == 0) s.erase(0, 8);
    return s;
}

bool blank(std::string_view s) {
    // all_of is true for an empty range, so an empty string counts as blank and Resolve drops it
    // too.
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

std::string view_path_of_(const std::string& p) {
    // Strips every leading slash, not only the first: "//C/x" gives "C/x", while "/" leaves
    // nothing and becomes ".".
    std::size_t i = 0;
    while (i < p.size() && p[i] == '/') ++i;
    std::string out = p.substr(i);
    return out.empty() ? "." : out;
}

std::string list_plus(const std::vector<std::string>& v) { return list_text(v); }

// Clears the flag whatever it held before, so it suits only a flag that is false outside the
// guarded scope. KeepRecords puts the earlier value back instead, because its scopes nest.
struct Restore {
    bool& flag;
    ~Restore() { flag = false; }
};

// Sets the flag for one scope and then restores what it found. While dispatch collects a FILE
// source the flag is false; a parameter needed by its patterns makes valuesOf turn it on, and
// leaving that inner scope brings back false. Copying is deleted because a second destructor would
// write the old value again.
struct KeepRecords {
    bool& flag;
    bool was;
    KeepRecords(bool& f, bool on) : flag(f), was(f) { flag = on; }
    ~KeepRecords() { flag = was; }
    KeepRecords(const KeepRecords&) = delete;
    KeepRecords& operator=(const KeepRecords&) = delete;
};

}  // namespace

std::string ViewPathOf(const std::string& path) { return view_path_of_(path); }

// ---- records and the printed source -----------------------------------------------------

std::string SourcePlusV(const Source& s) {
    const auto& a = s.Attributes;
    std::string kv = "[";
    // The space goes in front of each element but the first, so an empty list prints as [] and two
    // pairs as [{...} {...}] with no space at the end.
    for (std::size_t i = 0; i < a.KeyValuePairs.size(); ++i) {
        if (i) kv += " ";
        kv += "{Key:" + a.KeyValuePairs[i].Key + " Value:" + a.KeyValuePairs[i].Value + "}";
    }
    kv += "]";
    std::string pr = "[";
    for (std::size_t i = 0; i < s.Provides.size(); ++i) {
        if (i) pr += " ";
        pr += "{Key:" + s.Provides[i].Key + " Regex:" + s.Provides[i].Regex + " WMIKey:" + s.Provides[i].WMIKey + "}";
    }
    pr += "]";
    std::string attrs = "{Names:" + list_plus(a.Names) + " Paths:" + list_plus(a.Paths) + " Separator:" + a.Separator +
                        " Cmd:" + a.Cmd + " Args:" + list_plus(a.Args) + " Keys:" + list_plus(a.Keys) +
                        " Query:" + a.Query + " BaseObject:" + a.BaseObject + " KeyValuePairs:" + kv +
                        " Timeout:" + std::to_string(a.Timeout) + " CIM:" + a.CIM + " MaxSize:" + a.MaxSize.String() +
                        " MaxTotal:" + a.MaxTotal.String() + " MaxTotalFill:" + (a.MaxTotalFill ? "true" : "false") +
                        " KeepFree:" + a.KeepFree.String() + " SkipCopied:" + (a.SkipCopied ? "true" : "false") +
                        " HashWithheld:" + (a.HashWithheld ? "true" : "false") + " Secret:" + a.Secret +
                        " Stdin:" + a.Stdin + " CmdAlternatives:" + list_plus(a.CmdAlternatives) +
                        " MaxDepth:" + std::to_string(a.MaxDepth) + " PrunePaths:" + list_plus(a.PrunePaths) +
                        " FileNames:" + list_plus(a.FileNames) + " IncludePaths:" + list_plus(a.IncludePaths) +
                        " ExcludePaths:" + list_plus(a.ExcludePaths) + " MaxPaths:" + std::to_string(a.MaxPaths) +
                        " RootsFrom:" + a.RootsFrom + "}";
    return "{Parent:" + s.Parent + " Type:" + s.Type + " Attributes:" + attrs + " Conditions:" +
           list_plus(s.Conditions) + " SupportedOs:" + list_plus(s.SupportedOs) + " Provides:" + pr + "}";
}

// ---- construction -----------------------------------------------------------------------

std::map<std::string, std::vector<Source>> BuildProvidesMap(const std::vector<artifacts::ArtifactDefinition>& defs) {
    // A source is copied under each key it provides, so one that provides two parameters stands in
    // two lists. Filtering by system comes first, and push_back keeps library order, which is the
    // order in which Resolve runs the providers.
    std::map<std::string, std::vector<Source>> m;
    for (const auto& d : artifacts::FilterOS(defs)) {
        for (const auto& s : d.Sources) {
            for (const auto& p : s.Provides) m[strip_environ(p.Key)].push_back(s);
        }
    }
    return m;
}

Collector::Collector(store::Store& store, std::string temp_dir, Setup setup,
                     std::map<std::string, std::vector<Source>> provides)
    : store_(store),
      temp_dir_(std::move(temp_dir)),
      source_fs_(std::move(setup.source_fs)),
      registry_fs_(std::move(setup.registry_fs)),
      prefixes_(setup.prefixes.value_or(std::vector<std::string>{})),
      ntfs_data_drives_(std::move(setup.ntfs_data_drives)),
      host_(std::move(setup.host_name)),
      handlers_(std::move(setup.handlers)),
      copy_(std::move(setup.copy)),
      provides_(std::move(provides)),
      output_free_(std::move(setup.output_free)) {
    // The callback captures this, so the object must keep its address for as long as memory_ can
    // call it; NewCollector builds it on the heap and returns a unique_ptr. store_ is a reference,
    // so the store must outlive the Collector as well.
    memory_.SetReload([this](const std::string& export_path) { return store_.load_file(export_path); });
}

Result<std::unique_ptr<Collector>> NewCollector(store::Store& store, const std::string& temp_dir,
                                                const std::vector<artifacts::ArtifactDefinition>& definitions,
                                                Setup setup) {
    // Gives the pattern matcher a way to notice an interrupt during a long expansion, before the
    // loop in collectFiles gets to check for one.
    doublestar::SetStop([] { return collector::Interrupted(); });
    auto provides = BuildProvidesMap(definitions);
    // The drive inventory is taken unless the caller gave both the view and the prefixes; a member
    // that was given is kept. ntfs_data_drives gets its default only in here, so a caller who
    // supplies both of the others and leaves it empty makes Resolve answer that parameter with an
    // empty list.
    if (!setup.source_fs || !setup.prefixes) {
        // The inventory decides, drive by drive, which letters patterns expand over and
        // which drives' contents are read.
        drives::resetDrives();
        auto [drive_list, read] = drives::windowsDrives();
        if (!setup.prefixes) setup.prefixes = drive_list;
        if (!setup.source_fs) setup.source_fs = fs::newSourceFS(drive_list, read);
        if (!setup.ntfs_data_drives) setup.ntfs_data_drives = [] { return drives::ntfsDataDrives(); };
    }
    // Only a CheckedFS can answer the copy steps; with another kind of view they stay as the
    // caller set them. This has to happen while setup still owns the view, before the move into
    // the Collector below.
    if (auto* checked = dynamic_cast<fs::CheckedFS*>(setup.source_fs.get())) FillSourceSteps(setup.copy, *checked);
    // The hash handlers get no default here: when they are empty, dispatch calls CollectHashList
    // or CollectHashWalk itself.
    if (!setup.handlers.command) setup.handlers.command = commands::CollectCommand;
    if (!setup.handlers.wmi) setup.handlers.wmi = commands::CollectWMI;
    if (!setup.handlers.registry_key) setup.handlers.registry_key = CollectRegistryKey;
    if (!setup.handlers.registry_value) setup.handlers.registry_value = CollectRegistryValue;
    if (!setup.registry_fs) setup.registry_fs = std::make_shared<RegistryView>();
    if (!setup.output_free) {
        // The archive's path is looked up at each call, so it need not be known when the Collector
        // is built. The folder keeps its last separator: "C:\run.zip" gives "C:\", where "C:"
        // alone would mean the current folder of that drive. A bare file name gives ".".
        setup.output_free = []() -> Result<std::int64_t> {
            auto archive = OwnFilePath("archive");
            if (!archive) return fail("the archive's place is not known");
            auto slash = archive->find_last_of("\\/");
            return sys::host().free_bytes(slash == std::string::npos ? std::string(".") : archive->substr(0, slash + 1));
        };
    }
    // A failed lookup becomes an empty name rather than an error, so a missing host name does not
    // stop the run.
    if (!setup.host_name) {
        auto h = sys::host().host_name();
        setup.host_name = h ? *h : std::string();
    }
    return std::make_unique<Collector>(store, temp_dir, std::move(setup), std::move(provides));
}

bool Collector::Interrupted() { return collector::Interrupted(); }

void Collector::SetOwnFiles(const std::string& temp_dir, const std::vector<OwnFile>& files) {
    collector::SetOwnFiles(temp_dir, files);
}

// ---- dispatch ----------------------------------------------------------------------------

void Collector::Collect(const std::string& name, const Source& source) {
    // Set before dispatch because the recorders further down, such as GlobTruncated, are not told
    // the source's name by their callers and file their records under current_.
    current_ = name;
    std::string value;
    try {
        dispatch(name, source);
        return;
    } catch (...) {
        // Catches exceptions of every type, so one source's failure ends here and the caller can
        // go on with the next. Ordinary errors do not come this way: dispatch logs them as a
        // Status, and OnSourcePanic is not called for them.
        value = run::panicValue(std::current_exception());
    }
    QN_LOG("Collection for %s failed (%q)", name, value);
    if (OnSourcePanic) OnSourcePanic(value);
}

void Collector::dispatch(const std::string& name, const Source& source) {
    const std::string& t = source.Type;
    Status status;
    auto not_yet = [&] { QN_LOG("%s (%s) is not collected in this build yet", t, name); };
    if (t == st::File || t == st::Directory) {
        // The records are in the archive; a source of a million files keeps none of them here.
        KeepRecords keep(keep_records_, false);
        // With keep_records_ false the returned list is empty even on success, so only the error
        // is looked at.
        auto r = t == st::File ? collectFile(name, source) : collectDirectory(name, source);
        if (!r) status = fail(r.error());
    } else if (t == st::Path) {
        auto r = collectPath(name, source);
        if (!r) status = fail(r.error());
    } else if (t == st::RegistryKey || t == st::RegistryValue) {
        auto& h = t == st::RegistryKey ? handlers_.registry_key : handlers_.registry_value;
        if (!h) {
            not_yet();
        } else if (auto r = h(*this, name, source); !r) {
            status = fail(r.error());
        }
    } else if (t == st::Command && !source.Attributes.RootsFrom.empty()) {
        status = collectCommandSource(name, source);
    } else if (t == st::Command || t == st::Wmi) {
        auto& h = t == st::Command ? handlers_.command : handlers_.wmi;
        if (!h) {
            not_yet();
        } else if (auto r = h(*this, name, source); !r) {
            status = fail(r.error());
        }
    } else if (t == st::HashList || t == st::HashWalk) {
        auto& h = t == st::HashList ? handlers_.hash_list : handlers_.hash_walk;
        if (h) status = h(*this, name, source);
        else if (t == st::HashList) status = CollectHashList(store_, name, source);
        else status = CollectHashWalk(store_, name, source);
    } else if (t == st::VSSFile) {
        drives::collectVSSFile(name);
    } else if (t == st::HomeScan) {
        QN_LOG("HOME_SCAN (%s) is disabled in this build (%s)", name,
               "the volume shadow copy reader needs a newer toolchain release than the xp edition is built with");
    } else if (t == st::MemScan) {
        // The hook returns nothing, so status keeps its initial value and no failure is logged
        // when a hook is set.
        if (handlers_.memscan) handlers_.memscan(name, source);
        else status = drives::collectMemScan(name);
    } else if (t == st::ArtifactGroup) {
        QN_LOG("Artifact groups are not collected directly");
    } else {
        QN_LOG("Unknown artifact source %s %s", t, SourcePlusV(source));
    }
    if (!status) QN_LOG("could not collect %s: %v", t, status.error());
}

// A listing command whose paths would be hashed: not run on this system, its record says so.
Status Collector::collectCommandSource(const std::string& name, const Source& source) {
    constexpr int kDefaultCommandTimeout = 600;
    // A timeout of 0 or less counts as not set: 0 and -5 both give 600, while 30 stays 30.
    int timeout = source.Attributes.Timeout < 1 ? kDefaultCommandTimeout : source.Attributes.Timeout;
    std::string id;
    // This call has to come before the insert, which uses the id it is given a pointer to fill.
    json::Object rec = RootsListingProcess(name, source, timeout, &id);
    if (auto s = store_.insert_struct(name, id, json::Value(rec)); !s) {
        return fail(format("could not insert struct: %v", s.error()));
    }
    return ok();
}

// ---- FILE, DIRECTORY, PATH ---------------------------------------------------------------

Result<std::vector<File>> Collector::collectFile(const std::string& name, const Source& source) {
    return collectExpanded(name, source, true, "FILE");
}

Result<std::vector<File>> Collector::collectDirectory(const std::string& name, const Source& source) {
    return collectExpanded(name, source, false, "directory");
}

Result<std::vector<File>> Collector::collectExpanded(const std::string& name, const Source& source, bool contents,
                                                     const std::string& label) {
    // Expansion comes before any per-source state is set. It may run a provider through
    // collectFile and so through this same function, whose cap and skip_copied_ would otherwise
    // replace or clear those of the outer source.
    Source expanded = artifacts::ExpandSourceAliases(source, *this).source;
    if (!contents) return collectFiles(name, expanded, contents, label);
    // The cap ends with the source, however it ends; a provider collected while the
    // patterns were expanded had its own.
    struct EndCap {
        Collector& c;
        std::string name;
        ~EndCap() {
            // The cap is moved out of the member first, so capping_ is already empty while End
            // runs. Being in a destructor, this also happens when collectFiles returns an error or
            // throws.
            if (auto cap = std::move(c.capping_)) cap->End(c.store_, name, c.withheld_hash_bytes_);
        }
    } end_cap{*this, name};
    capping_ = SizeCap::New(source.Attributes);
    skip_copied_ = source.Attributes.SkipCopied;
    Restore clear{skip_copied_};
    return collectFiles(name, expanded, contents, label);
}

Result<std::vector<File>> Collector::collectFiles(const std::string& name, Source& source, bool contents,
                                                  const std::string& label) {
    auto& paths = source.Attributes.Paths;
    if (paths.empty()) QN_LOG("No collection for %s", name);
    // A limit on the total makes the order of copying matter, so such a source goes to
    // collectNewestFirst instead of being taken in pattern order. Without contents nothing is
    // copied and the limit has no bearing.
    if (contents && capping_ && capping_->maxTotal > 0) return collectNewestFirst(name, source, label);
    std::vector<File> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // An interrupt ends the loop, not the function with an error: records already stored stay,
        // and the caller sees a normal result.
        if (StopForInterrupt(source.Type, name, i, paths.size())) break;
        QN_LOG("Collect %s %s", label, paths[i]);
        auto rec = createFile(name, contents, ViewPathOf(paths[i]));
        // A pattern can match 100,000 files: their paths are not all held until the last.
        std::string().swap(paths[i]);
        // No record means the path gave nothing to store, for instance because it no longer
        // exists. The source goes on with its next path, whereas a failed insert ends it.
        if (!rec) continue;
        if (auto s = store_.insert_struct(rec->Artifact, rec->ID, json::Value(*rec)); !s) {
            return fail(format("could not insert struct: %v", s.error()));
        }
        // The record is moved out only after the insert has read it; swapping the two steps would
        // store an emptied record.
        if (keep_records_) out.push_back(std::move(*rec));
    }
    return out;
}

// Stores one record for each expanded path without looking at the file system in this loop. The
// records are returned whatever keep_records_ says, since valuesOf takes its parameter values from
// their Path.
Result<std::vector<Directory>> Collector::collectPath(const std::string& name, const Source& source) {
    Source expanded = artifacts::ExpandSource(source, *this);
    const auto& paths = expanded.Attributes.Paths;
    if (paths.empty()) QN_LOG("No collection for %s", name);
    std::vector<Directory> out;
    for (const auto& p : paths) {
        QN_LOG("Collect Path %s", p);
        Directory d = NewDirectory();
        d.Artifact = name;
        d.Path = ViewPathOf(p);
        out.push_back(d);
        if (auto s = store_.insert_struct(d.Artifact, d.ID, json::Value(d)); !s) {
            return fail(format("could not insert struct: %v", s.error()));
        }
    }
    return out;
}

// ---- the knowledge base ------------------------------------------------------------------

SplitLines SplitOutputLines(std::string_view content) {
    SplitLines out;
    std::size_t pos = 0;
    // Text that ends in a line feed gives no extra empty line, but empty lines inside are kept:
    // "a\r\n\nb\n" gives "a", "" and "b".
    while (pos < content.size()) {
        std::size_t nl = content.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? content.size() : nl;
        std::string_view line = content.substr(pos, end - pos);
        pos = nl == std::string_view::npos ? content.size() : nl + 1;
        // The length is tested before the carriage return is removed, so 65536 bytes of text
        // followed by "\r\n" count as 65537 and the line is skipped.
        if (line.size() > kMaxLine) {
            ++out.skipped;
            continue;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.lines.emplace_back(line);
    }
    return out;
}

Result<std::vector<std::string>> RegexValues(const std::string& regex_text, const std::string& text) {
    if (regex_text.empty()) return std::vector<std::string>{text};
    std::regex re;
    try {
        re = std::regex(regex_text);
    } catch (const std::regex_error& e) {
        return fail(format("error parsing regexp: %s: `%s`", e.what(), regex_text));
    }
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        // An expression without a group gives no values, however often it matches. For example,
        // "id=(\d+)" on "id=4 id=17" gives "4" and "17". A group that took no part in its match
        // gives an empty string, which Resolve later drops as blank.
        if (it->size() > 1) out.push_back((*it)[1].str());
    }
    return out;
}

// Reads an entry back from the store and applies the expression to one line at a time, so a match
// cannot span lines. With an empty expression each line is itself a value. The command text serves
// only to name the source of skipped lines in the log.
Result<std::vector<std::string>> Collector::linesOf(const std::string& definition, const std::string& entry,
                                                    const std::string& command, const std::string& regex_text) {
    QN_TRY(auto content, store_.load_file(entry));
    auto split = SplitOutputLines(content);
    if (split.skipped > 0) {
        if (!command.empty()) {
            QN_LOG("%s: %d line(s) of the output of %s longer than %d bytes skipped", definition, split.skipped, command,
                   static_cast<int>(kMaxLine));
        } else {
            QN_LOG("%s: %d line(s) of %s longer than %d bytes skipped", definition, split.skipped, entry,
                   static_cast<int>(kMaxLine));
        }
    }
    std::vector<std::string> values;
    for (const auto& line : split.lines) {
        QN_TRY(auto v, RegexValues(regex_text, line));
        values.insert(values.end(), v.begin(), v.end());
    }
    return values;
}

// Really collects the provider source: its records go to the store under the definition it belongs
// to, even when that definition was not selected itself. The values are then taken from the
// output, paths, registry data or rows that this produced. A source type without a branch here
// gives an empty list.
Result<std::vector<std::string>> Collector::valuesOf(const std::string& parameter, const Source& source) {
    const artifacts::Provide* provide = nullptr;
    for (const auto& p : source.Provides) {
        if (strip_environ(p.Key) == parameter) provide = &p;
    }
    if (provide == nullptr) return fail("missing provide");
    // Fail early on a bad expression, before anything is collected.
    QN_TRY_STATUS(RegexValues(provide->Regex, ""));

    const std::string& name = source.Parent;
    const std::string& t = source.Type;
    std::vector<std::string> values;
    auto add = [&](const std::string& text) -> Status {
        QN_TRY(auto v, RegexValues(provide->Regex, text));
        values.insert(values.end(), v.begin(), v.end());
        return ok();
    };
    if (t == st::Command) {
        if (!handlers_.command) {
            QN_LOG("%s (%s) is not collected in this build yet", t, name);
            // A missing handler gives an empty list, not an error, so Resolve goes on to the other
            // providers and does not remember a failure.
            return values;
        }
        QN_TRY(auto proc, handlers_.command(*this, name, source));
        if (!proc.StdoutPath.empty()) {
            QN_TRY(auto v, linesOf(name, proc.StdoutPath, proc.Command, provide->Regex));
            values = std::move(v);
        }
    } else if (t == st::File) {
        KeepRecords keep(keep_records_, true);  // a parameter read while a source is collected
        QN_TRY(auto files, collectFile(name, source));
        for (const auto& f : files) {
            // An empty ExportPath means there is no stored content to read, so the file adds no
            // values but does not fail the parameter.
            if (f.ExportPath.empty()) continue;
            QN_TRY(auto v, linesOf(name, f.ExportPath, "", provide->Regex));
            values.insert(values.end(), v.begin(), v.end());
        }
    } else if (t == st::Path) {
        QN_TRY(auto dirs, collectPath(name, source));
        for (const auto& d : dirs) QN_TRY_STATUS(add(d.Path));
    } else if (t == st::RegistryKey || t == st::RegistryValue) {
        auto& h = t == st::RegistryKey ? handlers_.registry_key : handlers_.registry_value;
        if (!h) {
            QN_LOG("%s (%s) is not collected in this build yet", t, name);
            return values;
        }
        QN_TRY(auto keys, h(*this, name, source));
        for (const auto& k : keys) {
            // A key source offers the paths of the keys found, a value source the data of each
            // value under them; the expression is applied to each text as a whole, not line by
            // line.
            if (t == st::RegistryKey) {
                QN_TRY_STATUS(add(k.Key));
            } else {
                for (const auto& v : k.Values) QN_TRY_STATUS(add(v.data));
            }
        }
    } else if (t == st::Wmi) {
        if (!handlers_.wmi) {
            QN_LOG("%s (%s) is not collected in this build yet", t, name);
            return values;
        }
        QN_TRY(auto proc, handlers_.wmi(*this, name, source));
        for (const auto& row : proc.WMIRows) {
            // A row without the wanted property is passed over, so it costs only its own value.
            if (auto it = row.find(provide->WMIKey); it != row.end()) QN_TRY_STATUS(add(it->second));
        }
    }
    return values;
}

Result<std::vector<std::string>> Collector::Resolve(const std::string& parameter) {
    // Lower-casing comes before the prefix test, so "environ_SystemRoot" and "systemroot" share
    // one entry in the knowledge base and its providers run once.
    std::string p = ascii_lower(parameter);
    if (p.compare(0, 8, "environ_") == 0) p.erase(0, 8);

    // Answered before the providers are searched, so a definition that provides this name has no
    // effect. The drives are asked for once and the list is reused, even when it is empty.
    if (p == "ntfs_data_drives") {
        if (auto it = knowledge_base_.find(p); it != knowledge_base_.end()) return it->second;
        std::vector<std::string> drives = ntfs_data_drives_ ? ntfs_data_drives_() : std::vector<std::string>{};
        knowledge_base_[p] = drives;
        QN_LOG("%s resolves to %v (built in)", p, drives);
        return drives;
    }
    auto providers = provides_.find(p);
    if (providers == provides_.end()) return fail(format("parameter %s not provided", p));
    if (auto it = knowledge_base_.find(p); it != knowledge_base_.end()) return it->second;
    // A failure is remembered like a success: later patterns that need the parameter get the same
    // error at once, and its providers are not collected again.
    if (auto it = resolve_errs_.find(p); it != resolve_errs_.end()) return fail(it->second);
    // A provider whose own patterns need the parameter it provides would recurse.
    if (resolving_.contains(p)) return fail(format("parameter %s is needed by its own providers", p));
    resolving_.insert(p);
    struct Done {
        std::set<std::string>& set;
        std::string key;
        // Runs on each way out, the early return on an error included. A name left in the set
        // would make later calls report the parameter as needed by its own providers.
        ~Done() { set.erase(key); }
    } done{resolving_, p};

    std::vector<std::string> values;
    for (const auto& source : providers->second) {
        auto got = valuesOf(p, source);
        if (!got) {
            // The patterns that needed it log only the bare error: say once which
            // parameter it cost and through which provider.
            QN_LOG("%s cannot be resolved: %s (%s): %s", p, source.Parent, source.Type, got.error());
            resolve_errs_.emplace(p, got.error());
            // One failing provider fails the whole parameter: values gathered from earlier
            // providers are dropped, not cached as a partial answer.
            return fail(got.error());
        }
        for (auto& v : *got) {
            // Keeps the first of equal values and the order in which they were found. The
            // comparison is exact, so two spellings that differ only in case both stay.
            if (blank(v) || std::find(values.begin(), values.end(), v) != values.end()) continue;
            values.push_back(std::move(v));
        }
    }
    knowledge_base_[p] = values;
    QN_LOG("%s resolves to %v", p, values);
    return values;
}

// ---- recorders ---------------------------------------------------------------------------

void Collector::GlobTruncated(const std::string& pattern, int kept) {
    int limit = static_cast<int>(doublestar::MaxMatches());
    if (auto s = StoreGlobTruncation(store_, current_, pattern, kept, limit); !s) {
        QN_LOG("could not insert struct: %s", s.error());
    }
    // Only a store that is also a SizeTracker keeps its own tally; with another store the cast
    // gives null and the inserted record is all there is. A failed insert is logged and does not
    // stop the tally.
    if (auto* t = dynamic_cast<run::SizeTracker*>(&store_)) t->RecordTruncation(current_, pattern, kept, limit);
}

void Collector::GlobUnreadable(const std::string& pattern, int count, const std::vector<std::string>& sample) {
    if (auto s = StoreGlobUnreadable(store_, current_, pattern, count, sample); !s) {
        QN_LOG("could not insert struct: %s", s.error());
    }
    if (auto* t = dynamic_cast<run::SizeTracker*>(&store_)) t->RecordUnreadable(current_, pattern, count, sample);
}

std::string Collector::ResolveHostPath(const std::string& view_path) {
    auto* r = dynamic_cast<doublestar::Resolver*>(source_fs_.get());
    if (r == nullptr) return {};
    // Held to the end of the function so that RealPath, the link test and Stat can share what the
    // view remembers about this path. An empty result means that no host path is known.
    const auto scope = copy_.item_scope ? copy_.item_scope() : nullptr;
    auto real = r->RealPath(view_path);
    if (!real) return {};
    // A file that is itself a link is never read through it: it must not stand for the
    // file it points to, or that file would be dropped as its duplicate.
    if (copy_.is_link && copy_.is_link(view_path)) {
        auto info = source_fs_->Stat(view_path);
        // A link to a directory still resolves to its target; a link to a file, or one whose
        // target cannot be examined, gives the empty result.
        if (!info || !info->IsDir()) return {};
    }
    return *real;
}

void Collector::UNCValueNotRead(const std::string& pattern, const std::string& value) {
    // The zero byte keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would
    // give the same key. Each value is reported once per artifact, so the record names only the
    // first pattern that met it.
    std::string key = current_ + '\0' + value;
    if (!unc_not_read_.insert(key).second) return;
    QN_LOG("%s: %s (from %s) is a network path (UNC) or device path: not read (issues #102, #205)", current_, value,
           pattern);
    std::string id = new_record_id("unc-value-not-read");
    json::Object rec;
    // The id is written first and used as the entry name.
    rec.add("id", id);
    rec.add("type", "unc_value_not_read");
    rec.add("artifact", current_);
    rec.add("pattern", pattern);
    rec.add("value", value);
    rec.add("note",
            "a parameter value made this path a network path (UNC, \\\\server\\share\\..., such as a redirected AppData "
            "folder) or a device path other than a drive's: it is not read, as network drives are not (issues #102, "
            "#205); what the definition selected there is missing from the collection, not absent");
    if (auto s = store_.insert_struct(current_, id, json::Value(rec)); !s) {
        QN_LOG("could not insert struct: %s", s.error());
    }
}

}  // namespace qn::collector
