#include "run/driver.h"

#include "commands/cim.h"
#include "commands/server_service.h"

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "artifacts/model_json.h"
#include "base/bytesize.h"
#include "base/timefmt.h"
#include "run/archive.h"
#include "run/fault.h"
#include "run/incomplete.h"
#include "run/interrupts.h"
#include "run/panics.h"
#include "run/progress.h"
#include "run/sizes.h"
#include "run/zip_run_store.h"
#include "collector/collector.h"
#include "collector/interrupt.h"
#include "collector/own_files.h"
#include "drives/inventory.h"
#include "ntfs/ntfs.h"
#include "run/version.h"
#include "sys/host.h"

namespace qn::run {
namespace {


// Clean-ups run in reverse order of scheduling on every way out. A critical error in one
// is handed to `on_panic` (it ended the collection) and the later ones still run.
class Cleanups {
public:
    // The lambda collectRun passes in refers to its locals, so those must be declared before this
    // object and outlive it.
    explicit Cleanups(std::function<void(const std::string&)> on_panic) : on_panic_(std::move(on_panic)) {}
    void schedule(std::function<void()> f) { steps_.push_back(std::move(f)); }
    void run() {
        while (!steps_.empty()) {
            auto f = std::move(steps_.back());
            // Removed before it is called: a step that throws is already gone and cannot be run
            // twice.
            steps_.pop_back();
            try {
                f();
            } catch (...) {
                std::string value = panicValue(std::current_exception());
                // The handler may throw too. run is called from the destructor, where an escaping
                // exception would terminate the process and skip the remaining steps.
                try {
                    on_panic_(value);
                } catch (...) {
                }
            }
        }
    }
    ~Cleanups() { run(); }

private:
    std::function<void(const std::string&)> on_panic_;
    std::vector<std::function<void()>> steps_;
};

// The absolute directory of the archive (the working directory when the path has none).
std::string outputDirectory(const std::string& store_path) {
    // Both separators count. C:\out\a.zip gives C:\out and \\srv\share\a.zip gives \\srv\share,
    // returned as they are; out\a.zip gives out, which is joined to the working directory.
    auto slash = store_path.find_last_of("\\/");
    std::string dir = slash == std::string::npos ? std::string() : store_path.substr(0, slash);
    const bool absolute = dir.size() >= 2 && (dir[1] == ':' || (dir[0] == '\\' && dir[1] == '\\'));
    if (absolute) return dir;
    std::string wd = sys::host().working_directory().value_or("");
    return dir.empty() ? wd : join_path(wd, dir);
}

// The steady clock keeps the figure right when the system time is changed during a long run.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

#ifdef QN_TEST_SEAMS
// Test builds only: hold the collection inside one definition until an interrupt, block
// it for good, or make it fault, so that interrupts, cuts and faults can be shown on the
// real program.
void testSeamHold(const std::string& name) {
    // The flag is polled every 20 ms, so the hold ends by itself after an interrupt and the walk
    // then stops at its next check.
    if (sys::host().getenv("QN_TEST_HOLD_DEFINITION") == name) {
        while (!interruptRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This loop does not look at the interrupt flag, so only the end of the process gets out of
    // it.
    if (sys::host().getenv("QN_TEST_BLOCK_DEFINITION") == name) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (sys::host().getenv("QN_TEST_FAULT_DEFINITION") == name) {
        raiseFaultForTest(sys::host().getenv("QN_TEST_FAULT_KIND").value_or("access"));
    }
}
#endif

// Collects one definition's sources in their listed order. An exception abandons the rest of this
// definition only: it is recorded and collectArtifacts goes on with the next. index counts from
// zero, so index 0 of 12 is logged as (1/12).
void collectArtifact(RunStore& store, SourceCollector& collector, const artifacts::ArtifactDefinition& d, int index,
                     int count) {
    try {
        auto start = std::chrono::steady_clock::now();
        QN_LOGPRINT("Collecting %s (%d/%d)", d.Name, index + 1, count);
#ifdef QN_TEST_SEAMS
        testSeamHold(d.Name);
#endif
        int m = static_cast<int>(d.Sources.size());
        for (int j = 0; j < m; ++j) {
            // Asked before each source because the archive's file can fail halfway through a
            // definition; collectArtifacts then checks the archive again and returns the error.
            if (store.ArchiveStopped()) break;
            setSource(j + 1, m, d.Sources[j]);
            collector.Collect(d.Name, d.Sources[j]);
        }
        // Also logged after an early break, so this line gives the time spent and does not prove
        // that every source was read.
        QN_LOG("Collected %s in %s seconds", d.Name, fixed1(seconds_since(start)));
    } catch (...) {
        artifactPanicked(panicValue(std::current_exception()));
    }
}

// A store that keeps nothing: the tracker's inner store when the run's store offers none.
class NoStore final : public store::Store {
public:
    // Failing with the entry's name, rather than accepting the data, lets the writer see that
    // nothing was kept.
    Result<store::StoredFile> store_file(std::string_view name) override {
        return fail("store_file " + std::string(name) + ": this store keeps no entries");
    }
    Status insert_struct(std::string_view, std::string_view, const json::Value&) override {
        return fail("insert_struct: this store keeps no records");
    }
    Result<std::string> load_file(std::string_view name) override {
        return fail("load_file " + std::string(name) + ": this store keeps no entries");
    }
};

// Walks the selected definitions in order and returns the first reason to stop: an interrupt or a
// failure of the archive. Exceptions inside a definition do not show in this status, since
// collectArtifact records them itself. The collector is built from all definitions, not just the
// selected ones.
Status collectArtifacts(RunStore& store, const std::shared_ptr<SizeTracker>& tracker, const std::string& temp_dir,
                        const std::vector<artifacts::ArtifactDefinition>& all,
                        const std::vector<artifacts::ArtifactDefinition>& selected,
                        std::chrono::steady_clock::time_point start, const Hooks& hooks,
                        const std::function<void()>& hunt) {
    auto collector = hooks.new_collector(store, tracker, temp_dir, all);
    if (!collector) return fail(Error::wrap("Collector creation failed", collector.error()));
    int n = static_cast<int>(selected.size());
    for (int i = 0; i < n; ++i) {
        if ((*collector)->Interrupted()) return fail(errInterrupted());
        if (auto s = stopOnArchiveFailure(store, i, n); !s) return s;
        const auto& d = selected[i];
        // Set before collecting, so that what the definition writes is counted under its own name.
        tracker->setCurrent(d.Name);
        setArtifact(d.Name, i + 1, n);
        collectArtifact(store, **collector, d, i, n);
        for (const auto& s : d.Sources) {
            // The hunt follows the whole definition, not the single source. The break limits it to
            // one: a definition with three HomeScan sources calls hunt once.
            if (s.Type == artifacts::SourceType::HomeScan) {
                setPhase("hunt");
                hunt();
                setPhase("collecting");
                break;
            }
        }
    }
    // The checks in the loop come before a definition, so an interrupt or archive failure during
    // the last one would pass for success without this second look.
    if ((*collector)->Interrupted()) return fail(errInterrupted());
    if (auto s = stopOnArchiveFailure(store, n, n); !s) return s;
    QN_LOG("Collected artifacts in %s seconds", fixed1(seconds_since(start)));
    return ok();
}

}  // namespace

Result<CreatedStore> createStore(const std::string& path, const artifacts::Configuration& config,
                                 const std::vector<artifacts::ArtifactDefinition>& selected) {
    auto file = zip::create_file(path);
    if (!file) return fail(file.error());
    return createStoreOn(std::shared_ptr<zip::File>(std::move(*file)), config, selected);
}

// On success the caller holds an open archive and owes it a teardown; on failure the teardown has
// already been done here.
Result<CreatedStore> createStoreOn(std::shared_ptr<zip::File> file, const artifacts::Configuration& config,
                                   const std::vector<artifacts::ArtifactDefinition>& selected) {
    store::ZipStore::Options opt;
    opt.log = [](const std::string& line) { logging::log_line(__FILE__, __LINE__, line); };
    opt.print_stderr = [](const std::string& text) { logging::print_err(text); };
    // The store is built over the file while this function still holds it. The next line moves the
    // file away, so the two cannot be swapped.
    auto zs = store::ZipStore::create(*file, std::move(opt));
    auto rs = std::make_shared<ZipRunStore>(std::move(file), std::move(zs));
    // The teardown holds its own reference to the store and stays callable after the caller has
    // dropped c.store.
    CreatedStore c{rs, [rs] { return rs->teardown(); }};
    Status first = rs->InsertStruct("_config", "definitions", artifacts::to_json_value(selected).text());
    // Tried only when the first record went in, so first keeps the earliest error.
    if (first) first = rs->InsertStruct("_config", "artifacts", json::Value(config.Artifacts).text());
    if (!first) {
        // The close comes before the error is chosen because archiveResult needs its outcome. The
        // false passed there says that no incomplete record was written.
        Status closing = c.teardown();
        // A failure of the archive's own file is the run's archive error, which says
        // whether the archive could still be closed.
        if (first.error().find<store::ArchiveError>()) {
            if (Status ar = archiveResult(*rs, closing, false); !ar) return fail(ar.error());
        }
        return fail(first.error());
    }
    return c;
}

// The collector's interrupt service is the one flag of the process.
void requestInterrupt() { collector::Interrupt(); }
bool interruptRequested() { return collector::Interrupted(); }
void resetInterrupt() { collector::ResetInterruptForTests(); }
// Built once and shared: collectArtifacts fails with it, and collectRun asks is(errInterrupted())
// to tell an interrupt from other failures.
const Error& errInterrupted() {
    static const Error e = Error::named(
        "collection interrupted by a signal; the archive was closed with what was collected so far");
    return e;
}

Hooks default_hooks() {
    Hooks h;
    h.output_flag = [] { return std::string(); };
    h.open_log = logging::setup_logging;
    h.unpack = unpack;
    h.enforce_admin = enforceAdmin;
    h.create_store = createStore;
    // The state reports in their order; those whose subsystems are not built yet say nothing.
    auto none = [] { return std::optional<std::string>(); };
    // The reset comes first, so that the start reading belongs to this run and not to an earlier
    // one in the same process.
    h.collection_starts = [] {
        commands::ResetServerService();
        commands::RecordServerServiceStart();
    };
    // The end reading is taken when the report is asked for, which closeCollection does after
    // collecting, so the two readings span the collection.
    auto server_service = [] {
        commands::RecordServerServiceEnd();
        return commands::ServerServiceReport();
    };
    // Only functions are stored here; closeCollection calls them at the end, in this order. One
    // that returns nothing leaves no entry in the archive.
    h.state_reports = {{"summary/server_service.json", server_service}, {"summary/ntfs_volumes.json", none},
                       {"summary/vss.json", none},            {"summary/cim.json", [] { return commands::CIMReport(); }},
                       {"summary/drives.json", [] { return drives::DrivesReport(); }},
                       {"summary/mounts.json", none}};
    // The store argument is not used: the collector writes through the tracker, which wraps the
    // run's store.
    h.new_collector = [](RunStore&, const std::shared_ptr<SizeTracker>& tracker, const std::string& temp_dir,
                         const std::vector<artifacts::ArtifactDefinition>& all)
        -> Result<std::unique_ptr<SourceCollector>> {
        QN_TRY(auto c, collector::NewCollector(*tracker, temp_dir, all));
        // The collector probes CIM anew, on its first command that names a cim need.
        commands::ResetCIM();
        commands::SetCimPlanner(commands::CimPlanFor);
        c->OnSourcePanic = [](const std::string& value) { sourcePanicked(value); };
        return std::unique_ptr<SourceCollector>(std::move(c));
    };
    return h;
}

// The normal end: state reports, the incomplete record, the size summaries, the close.
Status closeCollection(ArchiveRecord& record, RunStore& store, SizeTracker& tracker, const Status& collected,
                       const std::function<Status()>& teardown, const Hooks& hooks) {
    // A source that failed or was interrupted may have left its entry open, and it has to end
    // before the reports start theirs.
    store.EndOpenEntry();
    for (const auto& report : hooks.state_reports) {
        if (auto content = report.content()) {
            // A report that cannot be stored is logged and passed over; the remaining reports and
            // the close still go ahead.
            if (auto s = store.StoreText(report.name, *content); !s) QN_LOGPRINT("%s: %s", report.name, s.error());
        }
        store.EndOpenEntry();
    }
    // A refusal means that a cut has taken the archive: nothing more may be written and the
    // teardown must not be called from here.
    if (!record.finishReports()) return fail(errCutShort());
    bool recorded = writeIncomplete(store, collected);
    writeSizeSummary(store, tracker);
    if (!collected) logging::log_print(collected.error().text());
    // The store is one of the log's outputs. It is detached before the teardown, or a line such as
    // the failed close below would go to an archive that is already closed.
    logging::reset_logger();
    if (Status closing = teardown(); !closing) {
        QN_LOGPRINT("Close Store failed: %s", closing.error());
        return archiveResult(store, closing, recorded);
    }
    // Trouble with the archive's file takes precedence even when the teardown succeeded. Only
    // without it does the collection's own status count, passed through withPanics first and
    // withNoDriveRead second.
    if (Status ar = archiveResult(store, ok(), recorded); !ar) return ar;
    return withNoDriveRead(withPanics(collected));
}

Outcome collectRun(const artifacts::Configuration& config, const std::vector<artifacts::ArtifactDefinition>& all,
                   const EmbeddedFiles& embedded, const Hooks& hooks) {
    Outcome out;
    Status& result = out.status;
    // State the clean-ups read: it outlives the steps' scope, also when a critical error
    // leaves it.
    std::optional<std::string> panic;  // a critical error that ended the collection
    std::shared_ptr<ArchiveRecord> record;
    std::shared_ptr<RunStore> store;
    std::function<Status()> teardown;
    bool store_open = false;
    // C1 and the clean-ups: a critical error ends the collection and becomes the run's error.
    auto collection_panicked = [&](const std::string& value) {
        if (!panic) panic = value;
        result = fail(collectionPanicked(value));
    };
    {
        Cleanups cleanups(collection_panicked);
        // C1: the last-resort catch is the try/catch around the steps below.
        try {
            resetPanics();
            resetStopNote();
            resetArchiveStop();
            setNoDriveReadSource([] { return drives::NoDriveRead(); });
            auto start = std::chrono::steady_clock::now();
            Time started = Time::from(sys::host().now());
            resetProgress();
            setPhase("starting");
            std::vector<std::string> environment = sys::host().environment();

            out.run = newRun(config, hooks.output_flag ? hooks.output_flag() : std::string());
            const Run& run = *out.run;
            record = armRun(run);

            hooks.open_log(run.LogfilePath);
            cleanups.schedule([] { logging::close_logging(); });  // C2
            cleanups.schedule([&] {                                // C3
                sayLast(out.run ? &*out.run : nullptr, result, std::nullopt, false);
            });
            // What the run cost the machine it ran on, for whoever sizes the next one; just
            // before the last line.
            cleanups.schedule([] {
                auto mib = [](std::int64_t b) { return fixed1(static_cast<double>(b) / MB) + " MiB"; };
                if (auto peak = sys::host().memory_peak()) {
                    QN_LOG("Peak memory of this run: working set %s%s", mib(peak->working_set),
                           peak->committed ? ", committed " + mib(*peak->committed) : std::string());
                }
                // Part of the figures above, bounded on its own (64 pages a volume read raw).
                if (auto pages = ntfs::pageCacheUse(); pages.peak > 0) {
                    QN_LOG("Raw NTFS page cache at its largest: %s", mib(static_cast<std::int64_t>(pages.peak)));
                }
            });

            logging::log_print(versionLogLine());
            logging::log_print("Start to collect forensic artifacts. This might take a while.");
            if (!hooks.console_note.empty()) logging::log_print(hooks.console_note);

            Unpacked tmp = hooks.unpack(embedded);
            if (!tmp.status) {
                if (!tmp.dir.empty()) (void)sys::host().remove_all(tmp.dir);
                logging::log_print(tmp.status.error().text());
                result = tmp.status;
                return out;
            }
            std::string temp_dir = tmp.dir;
            cleanups.schedule([temp_dir] { (void)sys::host().remove_all(temp_dir); });  // C4

            auto restore = hooks.console_restore;
            auto stop_watching = watchSignals([temp_dir, restore] {
                (void)sys::host().remove_all(temp_dir);
                if (restore) restore();
            });
            cleanups.schedule(stop_watching);  // C5
            cleanups.schedule([record] { record->finish(); });  // C6

            if (auto s = hooks.enforce_admin(!config.User); !s) {
                logging::log_print(s.error().text());
                result = fail(ErrNotAdmin());
                return out;
            }

            auto selected = filterArtifacts(config, all);
            if (!selected) {
                logging::log_print(selected.error().text());
                result = fail(selected.error());
                return out;
            }

            auto created = hooks.create_store(run.StorePath, config, *selected);
            if (!created) {
                logging::log_print(created.error().text());
                result = fail(created.error());
                return out;
            }
            store = created->store;
            teardown = created->teardown;
            std::shared_ptr<store::Store> inner = store->AsStore();
            auto tracker = std::make_shared<SizeTracker>(inner ? inner : std::make_shared<NoStore>());
            record->armStore(store, teardown, tracker, hooks.state_reports);
            store_open = true;
            cleanups.schedule([&] {  // C7: closeStoreOnExit
                setLastLogLineSource(nullptr);
                setStopLineSource(nullptr);
                if (!store_open) {
                    if (!panic || !record->closeAborted()) return;
                    // The critical error struck inside the normal close.
                    if (!record->finishReports()) {
                        record->endClose();
                        return;
                    }
                } else {
                    store_open = false;
                    if (!record->beginClose()) return;  // a cut holds the archive
                }
                // However the close below ends, a cut waiting on it must not wait for ever.
                struct EndClose {
                    ArchiveRecord& r;
                    ~EndClose() { r.endClose(); }
                } end_close{*record};
                try {
                    if (panic) writePanicked(*store);
                } catch (...) {
                    collection_panicked(panicValue(std::current_exception()));
                }
                logging::reset_logger();
                Status closed = teardown();
                if (!closed) QN_LOGPRINT("Close Store failed: %s", closed.error());
            });

            setLastLogLineSource([s = store] { return s->LastLogLine(); });
            setStopLineSource([s = store] { return s->LastLogLine(); });
            logging::add_logger(store.get());
            (void)logging::log_to(*store, __FILE__, __LINE__, versionLogLine());
            writeEnvironment(*store, environment);
            writeVersion(*store, started);
            if (hooks.collection_starts) hooks.collection_starts();

            std::string reason = buildNoScannerReason();
            logging::log_print("hunt scanning disabled in this build: " + reason);
            logging::log_print("process memory scanning (PROCESS_MEMSCAN) disabled in this build: " + reason);
            auto hunt = [] {};

            drives::SetOwnPaths(outputDirectory(run.StorePath), sys::host().executable_path().value_or(""), temp_dir);
            collector::SetOwnFiles(temp_dir, {{"archive", run.StorePath}, {"log file", run.LogfilePath}});

            setPhase("collecting");
            Status collected = collectArtifacts(*store, tracker, temp_dir, all, *selected, start, hooks, hunt);
            setPhase("hunt");
            hunt();

            if (!collected && !collected.error().is(errInterrupted()) && !store->FirstFailure()) {
                logging::log_print(collected.error().text());
                result = collected;
                return out;
            }

            setPhase("closing");
            if (!record->beginClose()) {
                result = fail(errCutShort());
                return out;
            }
            store_open = false;
            result = closeCollection(*record, *store, *tracker, collected, teardown, hooks);
            record->endClose();
            if (result) {
                QN_LOGPRINT("Collection done. Archive entries: %d (%s)", store->Entries(), store->EntryCounts());
            }
        } catch (...) {
            collection_panicked(panicValue(std::current_exception()));
        }
    }
    // C1 says the last line too: a critical error before the log was opened has no C3.
    if (record) {
        sayLast(out.run ? &*out.run : nullptr, result, std::nullopt, false);
    } else if (std::string line = lastLine(out.run ? &*out.run : nullptr, result, std::nullopt); !line.empty()) {
        logging::print_err(line + "\n");
    }
    return out;
}

}  // namespace qn::run
