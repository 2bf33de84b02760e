/*
 * Produces the reports of hash walk and hash list sources on Windows, where neither kind is run:
 * each report states the source's rules, says it is unsupported and incomplete, and lists no
 * files. hash_walk_report and hash_list_report fill a report struct, whose text() lays out the
 * JSON through ReportText and whose log_line() sums it up. The Collect functions log that line and
 * then write the text to the store, while the ReportJSON functions return the same text without
 * either step. RootsListingProcess does the like for a command that would have listed roots, as a
 * process record handed to its caller.
 */
#include "collector/scan_sources.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "base/uuid.h"
#include "run/log.h"

namespace qn::collector {
namespace {

// Goes into the "os" member of both reports and into the messages that say why nothing was run.
constexpr std::string_view kOS = "windows";
constexpr int kDefaultBudgetSeconds = 600;

// Reasons whose not-taken files make a report incomplete, in the order they are named.
constexpr std::string_view kWalkIncompleteReasons[] = {
    "swapped",    "root_moved", "real_path_unknown",    "permission_denied", "operation_not_permitted",
    "unreadable", "other_root_not_walked",
};
// The walk's seven reasons in the same order, then two that count only against a list.
constexpr std::string_view kListIncompleteReasons[] = {
    "swapped",    "root_moved",            "real_path_unknown", "permission_denied", "operation_not_permitted",
    "unreadable", "other_root_not_walked", "not_below_root",    "would_block",
};

using Counts = std::map<std::string, std::int64_t>;

// A timeout below 1 means the default: 0 gives 600, 30 stays 30. The rules and the list command's
// timeout both come from here, so they agree within a report.
int budget_seconds(const artifacts::Source& source) {
    return source.Attributes.Timeout < 1 ? kDefaultBudgetSeconds : source.Attributes.Timeout;
}

// Joined with single spaces and no quoting, so the arguments cannot be told apart again: "tool"
// with "-l" and "a b" gives "tool -l a b".
std::string command_line(const artifacts::Source& source) {
    std::string line = source.Attributes.Cmd;
    for (const auto& a : source.Attributes.Args) line += " " + a;
    return line;
}

// Appends to what is already in the list, in the order of the reasons rather than of the map. A
// count of 2 for "swapped" adds "2 swapped (see not_taken)"; absent reasons and zero counts add
// nothing.
void add_not_taken_reasons(std::vector<std::string>& incomplete, const Counts& not_taken,
                           std::span<const std::string_view> reasons) {
    for (auto reason : reasons) {
        auto it = not_taken.find(std::string(reason));
        if (it != not_taken.end() && it->second > 0) incomplete.push_back(format("%d %s (see not_taken)", it->second, reason));
    }
}

// " (a; b)" after a log line, or nothing.
std::string reasons_suffix(const std::vector<std::string>& incomplete) {
    if (incomplete.empty()) return "";
    std::string out = " (";
    for (std::size_t i = 0; i < incomplete.size(); ++i) {
        if (i > 0) out += "; ";
        out += incomplete[i];
    }
    return out + ")";
}

// Indented JSON whose top-level members are written one by one, so that one of them (the
// files list) can keep a layout of its own.
class ReportText {
public:
    // Indents the value again with two spaces in front of its inner lines, so that nested members
    // line up below their key.
    void member(std::string_view key, const json::Value& v) { text_member(key, json::indent(v.text(), "  ", "  ")); }
    // The text goes in as it is: it must be valid JSON already and bring its own indentation. Only
    // the key is escaped. Keys are not checked for duplicates.
    void text_member(std::string_view key, std::string_view text) {
        // An empty body means this is the first member; the comma goes before each later one, so
        // none trails at the end.
        if (!body_.empty()) body_ += ",\n";
        body_ += "  ";
        json::append_string(body_, key);
        body_ += ": ";
        body_ += text;
    }
    std::string text() const { return "{\n" + body_ + "\n}"; }

private:
    std::string body_;
};

// The defaults describe a walk that touched nothing. hash_walk_report changes only stopped,
// incomplete, complete and elapsed_seconds; the counts stay zero and full_disk_access stays
// "unknown".
struct WalkSummary {
    bool complete = false;
    std::vector<std::string> incomplete;
    std::string stopped;
    std::string full_disk_access = "unknown";
    std::int64_t files_hashed = 0, changed_while_hashed = 0, change_not_checked = 0;
    Counts not_taken, not_taken_unlisted;
    std::int64_t roots_walked = 0, dirs_read = 0, entries = 0, dirs_at_max_depth = 0, excluded = 0, vanished = 0;
    std::int64_t bytes_hashed = 0;
    double elapsed_seconds = 0;

    // The counters go in unconditionally, so a reader sees explicit zeros rather than having to
    // interpret absent members.
    json::Object to_json() const {
        json::Object o;
        o.add("complete", complete);
        o.add_if("incomplete", incomplete);
        o.add_if("stopped", stopped);
        o.add("full_disk_access", full_disk_access);
        o.add("files_hashed", files_hashed);
        o.add("changed_while_hashed", changed_while_hashed);
        o.add("change_not_checked", change_not_checked);
        o.add("not_taken", not_taken);
        o.add_if("not_taken_unlisted", not_taken_unlisted);
        o.add("roots_walked", roots_walked);
        o.add("dirs_read", dirs_read);
        o.add("entries", entries);
        o.add("dirs_at_max_depth", dirs_at_max_depth);
        o.add("excluded", excluded);
        o.add("vanished", vanished);
        o.add("bytes_hashed", bytes_hashed);
        o.add("elapsed_seconds", elapsed_seconds);
        return o;
    }
};

// The list's counterpart of WalkSummary. It tells apart paths listed, hashed, vanished, not hashed
// and not reached; all of these stay zero here, since the list command is not started.
struct ListSummary {
    bool complete = false;
    std::vector<std::string> incomplete;
    std::string stopped;
    std::int64_t listed = 0, listing_vanished = 0, files_hashed = 0, vanished = 0, not_hashed = 0, not_reached = 0,
                 changed_while_hashed = 0, change_not_checked = 0;
    Counts not_taken, not_taken_unlisted;
    std::int64_t roots_walked = 0, roots_at_max_paths = 0;
    std::int64_t bytes_hashed = 0;
    double elapsed_seconds = 0;

    json::Object to_json() const {
        json::Object o;
        o.add("complete", complete);
        o.add_if("incomplete", incomplete);
        o.add_if("stopped", stopped);
        o.add("listed", listed);
        o.add("listing_vanished", listing_vanished);
        o.add("files_hashed", files_hashed);
        o.add("vanished", vanished);
        o.add("not_hashed", not_hashed);
        o.add("not_reached", not_reached);
        o.add("changed_while_hashed", changed_while_hashed);
        o.add("change_not_checked", change_not_checked);
        o.add("not_taken", not_taken);
        o.add_if("not_taken_unlisted", not_taken_unlisted);
        o.add("roots_walked", roots_walked);
        o.add("roots_at_max_paths", roots_at_max_paths);
        o.add("bytes_hashed", bytes_hashed);
        o.add("elapsed_seconds", elapsed_seconds);
        return o;
    }
};

// The part of the list command's record a run that never started can fill.
struct ListCommand {
    std::string command_line;
    int timeout_seconds = 0;
    std::vector<std::string> errors;
    std::int64_t stdout_bytes = 0, stderr_other_lines = 0;

    // Becomes the "command" member of the list report. Its errors are also what makes
    // hash_list_report name the command as a reason for being incomplete.
    json::Object to_json() const {
        json::Object o;
        o.add("command_line", command_line);
        o.add("timeout_seconds", timeout_seconds);
        o.add_if("errors", errors);
        o.add("stdout_bytes", stdout_bytes);
        o.add("stderr_other_lines", stderr_other_lines);
        return o;
    }
};

// Everything one walk report needs, filled by hash_walk_report. supported keeps its default of
// false, which by itself rules out a complete summary.
struct WalkReport {
    std::string definition;
    Time started;
    json::Object rules;
    std::vector<json::Value> files;
    WalkSummary summary;
    bool supported = false;

    std::string text() const {
        ReportText r;
        r.member("version", 1);
        r.member("definition", definition);
        r.member("type", artifacts::SourceType::HashWalk);
        r.member("os", kOS);
        r.member("supported", supported);
        r.member("started", rfc3339nano_utc(started));
        r.member("rules", rules);
        // Written as an empty array, as is "not_taken" below, so both members are present although
        // nothing was walked.
        r.member("roots", json::Array());
        // Passed as finished text because FilesListJSON keeps each file on one line; member would
        // spread every entry over several.
        r.text_member("files", FilesListJSON(files));
        r.member("not_taken", json::Array());
        r.member("summary", summary);
        return r.text();
    }

    // With no files taken or refused, the counts read "map[]" and the line ends with the reasons
    // in brackets.
    std::string log_line() const {
        return format("HASH_WALK %s: %d file(s) hashed, not taken %v, complete=%v (full disk access %s)%s", definition,
                      summary.files_hashed, CountsText(summary.not_taken), summary.complete,
                      summary.full_disk_access, reasons_suffix(summary.incomplete));
    }
};

// Like WalkReport, with the record of the list command beside the rules.
struct ListReport {
    std::string definition;
    Time started;
    ListCommand command;
    json::Object rules;
    std::vector<json::Value> files;
    ListSummary summary;
    bool supported = false;

    // The same layout as the walk's text, with "command" placed before "rules". Changes to the
    // members the two share have to be made in both.
    std::string text() const {
        ReportText r;
        r.member("version", 1);
        r.member("definition", definition);
        r.member("type", artifacts::SourceType::HashList);
        r.member("os", kOS);
        r.member("supported", supported);
        r.member("started", rfc3339nano_utc(started));
        r.member("command", command);
        r.member("rules", rules);
        r.member("roots", json::Array());
        r.text_member("files", FilesListJSON(files));
        r.member("not_taken", json::Array());
        r.member("summary", summary);
        return r.text();
    }

    std::string log_line() const {
        const auto& s = summary;
        return format(
            "HASH_LIST %s: %d path(s) listed, %d hashed, %d vanished, %d not hashed, %d not reached, not taken %v, "
            "complete=%v%s",
            definition, s.listed, s.files_hashed, s.vanished, s.not_hashed, s.not_reached, CountsText(s.not_taken),
            s.complete, reasons_suffix(s.incomplete));
    }
};

// The rules are the source's own attributes, unexpanded: a walk that is not run resolves
// no parameters.
WalkReport hash_walk_report(const std::string& name, const artifacts::Source& source, Time started,
                            double elapsed_seconds) {
    // Refers into the caller's source, which is only read here; the rules are added to the
    // report's own object.
    const auto& a = source.Attributes;
    WalkReport r;
    r.definition = name;
    r.started = started;
    r.rules.add("roots", json::array_or_null(a.Paths));
    r.rules.add("max_depth", a.MaxDepth);
    r.rules.add_if("prune_paths", a.PrunePaths);
    r.rules.add("file_names", json::array_or_null(a.FileNames));
    r.rules.add_if("include_paths", a.IncludePaths);
    r.rules.add_if("exclude_paths", a.ExcludePaths);
    r.rules.add_if("max_size", a.MaxSize.value);
    // The budget in effect, not the raw attribute, so a source without a timeout shows 600.
    r.rules.add("budget_seconds", static_cast<double>(budget_seconds(source)));

    auto& s = r.summary;
    // Has to be set before the incomplete list is built below, because that list quotes it.
    s.stopped = format("not supported on this OS (%s): HASH_WALK walks on Linux and macOS only (issues #152, #156); "
                       "nothing was walked",
                       kOS);
    s.elapsed_seconds = elapsed_seconds;
    if (!s.stopped.empty()) s.incomplete.push_back("the walk stopped: " + s.stopped);
    // not_taken is empty at this point, so the stop reason remains the only entry.
    add_not_taken_reasons(s.incomplete, s.not_taken, kWalkIncompleteReasons);
    // Must come last, since it depends on the finished list of reasons. Being supported is needed
    // as well, so an empty list alone would not make the report complete.
    s.complete = r.supported && s.incomplete.empty();
    return r;
}

ListReport hash_list_report(const std::string& name, const artifacts::Source& source, Time started,
                            double elapsed_seconds) {
    ListReport r;
    r.definition = name;
    r.started = started;
    r.rules.add_if("max_paths_per_root", source.Attributes.MaxPaths);
    r.rules.add("budget_seconds", static_cast<double>(budget_seconds(source)));

    // Recorded although the command is not started, so the report shows what would have been run.
    r.command.command_line = command_line(source);
    r.command.timeout_seconds = budget_seconds(source);
    // This entry is what the test on command.errors below looks for; without it the summary would
    // not mention the command.
    r.command.errors.push_back(format("not run: HASH_LIST is not supported on this OS (%s)", kOS));

    auto& s = r.summary;
    s.stopped = format(
        "not supported on this OS (%s): HASH_LIST hashes on Linux only (issue #158); the list command was not run", kOS);
    s.elapsed_seconds = elapsed_seconds;
    // The command's reason goes in before the stop reason, so the summary and the log line name
    // them in that order: first the listing that did not run, then the hashing.
    if (!r.command.errors.empty()) s.incomplete.push_back("the list command did not run (see command.errors)");
    if (!s.stopped.empty()) s.incomplete.push_back("the hashing stopped: " + s.stopped);
    add_not_taken_reasons(s.incomplete, s.not_taken, kListIncompleteReasons);
    // The same rule as for a walk: supported, and no reason left in the list.
    s.complete = r.supported && s.incomplete.empty();
    return r;
}

// Uses the steady clock, so a change of the system time during a run cannot make the result jump
// or turn negative.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Status store_report(store::Store& store, const std::string& entry, const std::string& text) {
    // Opens the named entry; if that fails, its error is returned and nothing is written.
    auto stored = store.store_file(entry);
    if (!stored) return fail(stored.error());
    // The entry ends with the store's next operation; the writer is not kept past it.
    auto writer = std::move(stored->writer);
    // The result of the write is the function's result, so a failed write reaches the caller of
    // the Collect functions.
    return writer->write(std::string_view(text));
}

}  // namespace

// One file per line, four spaces in, with the closing bracket two spaces in to match the members
// of ReportText. No files gives "[]" on the key's own line.
std::string FilesListJSON(std::span<const json::Value> files) {
    if (files.empty()) return "[]";
    std::string out = "[";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        out += files[i].text();
    }
    return out + "\n  ]";
}

// Writes "map[a:1 b:2]" for a = 1 and b = 2, and "map[]" for no counts. The std::map keeps the
// keys sorted, so equal counts give equal text.
std::string CountsText(const std::map<std::string, std::int64_t>& counts) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, n] : counts) {
        if (!first) out += " ";
        first = false;
        out += k + ":" + std::to_string(n);
    }
    return out + "]";
}

std::string HashWalkReportJSON(const std::string& name, const artifacts::Source& source, Time started,
                               double elapsed_seconds) {
    // The start time and duration come from the caller and no clock is read, so the same arguments
    // give the same text.
    return hash_walk_report(name, source, started, elapsed_seconds).text();
}

std::string HashListReportJSON(const std::string& name, const artifacts::Source& source, Time started,
                               double elapsed_seconds) {
    // As for the walk, nothing is logged or stored, and the list command is not started.
    return hash_list_report(name, source, started, elapsed_seconds).text();
}

Status CollectHashWalk(store::Store& store, const std::string& name, const artifacts::Source& source) {
    const Time started = Time::now();
    // Two clocks on purpose: the wall clock gives the "started" time, the steady one the duration.
    const auto t0 = std::chrono::steady_clock::now();
    // The duration is taken as an argument, before the report is built, so it covers neither the
    // building nor the writing.
    WalkReport r = hash_walk_report(name, source, started, seconds_since(t0));
    // Logged before storing, so the line appears even when the store then fails.
    QN_LOG("%s", r.log_line());
    return store_report(store, "hashwalk/" + name + ".json", r.text());
}

Status CollectHashList(store::Store& store, const std::string& name, const artifacts::Source& source) {
    const Time started = Time::now();
    const auto t0 = std::chrono::steady_clock::now();
    ListReport r = hash_list_report(name, source, started, seconds_since(t0));
    QN_LOG("%s", r.log_line());
    // Lists go under "hashlist/" and walks under "hashwalk/", so a walk and a list of the same
    // name do not share an entry.
    return store_report(store, "hashlist/" + name + ".json", r.text());
}

// Builds the members of a process record directly and stores nothing. The timeout is written as
// the caller gives it, without the default that budget_seconds would apply.
json::Object RootsListingProcess(const std::string& name, const artifacts::Source& source, int timeout_seconds,
                                 std::string* id) {
    const std::string error = format("not run: roots_from is not supported on this OS (%s, issue #186)", kOS);
    QN_LOG("%s", error);
    std::string made = new_record_id("process");
    // The caller receives the id that is also in the record, so it can refer to it elsewhere; a
    // null pointer means the id is not wanted.
    if (id) *id = made;
    json::Object o;
    o.add("id", made);
    o.add_if("artifact", name);
    o.add("type", "process");
    o.add_if("name", source.Attributes.Cmd);
    o.add_if("command_line", command_line(source));
    // The very text that was logged above, so log and record can be matched.
    o.add_if("errors", std::vector<std::string>{error});
    o.add_if("timeout_seconds", timeout_seconds);
    return o;
}

}  // namespace qn::collector
