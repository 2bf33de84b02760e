/*
 * Sets up a run. newRun settles the output directory and derives the log and archive paths from
 * one name, unpack writes the embedded files into a new temporary directory, and enforceAdmin and
 * filterArtifacts turn missing rights or an empty selection into errors. Paths are put together by
 * join_path, and the machine is reached through sys::host().
 */
#include "run/run.h"

#include <regex>

#include "artifacts/select.h"
#include "base/timefmt.h"
#include "run/log.h"
#include "sys/host.h"

namespace qn::run {
namespace {

// Windows unpacks a zip the user opened into one of these before running a program
// from it; results would vanish with the folder, so they go to the Desktop instead.
bool started_from_zip(const std::string& wd) {
    static const std::regex windows_zip(R"(C:\\Windows\\system32)", std::regex::icase);
    static const std::regex seven_zip(R"(C:\\Users\\.*\\AppData\\Local\\Temp\\.*)", std::regex::icase);
    // A match anywhere in the path is enough, in any letter case, so subfolders of either place
    // count too.
    return std::regex_search(wd, windows_zip) || std::regex_search(wd, seven_zip);
}

}  // namespace

const Error& ErrNotAdmin() {
    static const Error e = Error::named("administrator / root rights are required");
    return e;
}

const Error& ErrNoSelection() {
    static const Error e = Error::named("No artifacts selected in config");
    return e;
}

artifacts::Configuration builtin_configuration() {
    artifacts::Configuration c;
    c.Artifacts = {"DefaultCollection1"};
    c.User = false;
    c.VSSGenerations = 2;
    return c;
}

std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    std::string d = dir;
    // Slashes are converted first so that the trimming below also removes a trailing "/":
    // "C:/out/" becomes "C:\out".
    for (auto& ch : d) {
        if (ch == '/') ch = '\\';
    }
    // Keep a drive root ("C:\") and a bare drive ("C:") as they are.
    while (d.size() > 1 && d.back() == '\\' && !(d.size() == 3 && d[1] == ':')) d.pop_back();
    // No separator is added here: "C:\" and "a.zip" give "C:\a.zip", while "C:" gives "C:a.zip",
    // which Windows resolves against the current directory of that drive.
    if (d.back() == '\\' || (d.size() == 2 && d[1] == ':')) return d + name;
    return d + "\\" + name;
}

Run newRun(const artifacts::Configuration& config, const std::string& output_flag) {
    sys::Host& host = sys::host();
    std::string wd = host.working_directory().value_or("");

    // The -o value wins over the configured directory, and the Desktop is tried when both are
    // empty. If out is still empty, join_path returns bare file names, which are relative to the
    // working directory.
    std::string out = output_flag;
    if (out.empty()) out = config.OutputDir;
    if (out.empty() && started_from_zip(wd)) {
        // The log does not exist yet: standard output only.
        logging::print("Running from zip, results will be available on Desktop\n");
        out = join_path(host.getenv("USERPROFILE").value_or(""), "Desktop");
    }
    if (!out.empty()) (void)host.make_dirs(out);  // a failure shows when the archive is created

    std::string host_part = host.host_name().value_or("quarrion");
    // value_or covers a failed lookup; this covers a lookup that succeeds with an empty name.
    if (host_part.empty()) host_part = "quarrion";
    // Case "c7" on host "PC1" gives "c7-PC1", so the run is named "c7-PC1_" plus the stamp.
    if (!config.Case.empty()) host_part = config.Case + "-" + host_part;

    Run r;
    r.Name = host_part + "_" + run_stamp(Time::from(host.now()));
    r.LogfilePath = join_path(out, r.Name + ".log");
    r.StorePath = join_path(out, r.Name + ".zip");
    return r;
}

Unpacked unpack(const EmbeddedFiles& files) {
    sys::Host& host = sys::host();
    Unpacked u;
    auto dir = host.make_temp_dir(host.temp_directory(), "kx");
    if (!dir) {
        u.status = fail(dir.error());
        return u;
    }
    u.dir = *dir;
    for (const auto& [rel, content] : files) {
        std::string native = rel;
        for (auto& ch : native) {
            if (ch == '/') ch = '\\';
        }
        std::string target = join_path(u.dir, native);
        auto slash = target.find_last_of('\\');
        // With u.dir "T\kx1", the entry "a/b.txt" needs "T\kx1\a" made first. For a top-level file
        // the last backslash sits exactly at u.dir.size(), so there is nothing to make.
        if (slash != std::string::npos && slash > u.dir.size()) {
            if (auto s = host.make_dirs(target.substr(0, slash)); !s) {
                u.status = s;
                return u;
            }
        }
        if (auto s = host.write_file(target, content); !s) {
            u.status = s;
            return u;
        }
        QN_LOG("Unpacking %s", rel);
    }
    return u;
}

Status enforceAdmin(bool force_admin) {
    if (!force_admin) return ok();
    // Opening the raw disk takes administrator rights, so a successful open stands for having
    // them.
    if (sys::host().probe_raw_device("\\\\.\\PHYSICALDRIVE0")) return ok();
    logging::log_print("Need to be windows admin");
    return fail("permission denied");
}

Result<std::vector<artifacts::ArtifactDefinition>> filterArtifacts(
    const artifacts::Configuration& config, const std::vector<artifacts::ArtifactDefinition>& definitions,
    bool artifacts_configured) {
    // Without a configured list, the names in config are ignored and every definition is selected.
    std::vector<artifacts::ArtifactDefinition> selected =
        artifacts_configured ? artifacts::FilterName(config.Artifacts, definitions) : definitions;
    if (selected.empty()) return fail(ErrNoSelection());
    return selected;
}

}  // namespace qn::run
