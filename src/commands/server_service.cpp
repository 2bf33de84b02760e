/*
 * Takes two readings of one Windows service, at the start and at the end of a collection, and
 * turns them into a verdict and a JSON report. A reading asks the service manager first and falls
 * back on the list of named pipes when that gives no usable state. Both readings live in one
 * global report behind a mutex: the start call creates it, the end call completes it once, and the
 * report call renders whatever is there. An end call with no start before it does nothing.
 */
#include "commands/server_service.h"

#include <mutex>

#include "base/text.h"
#include "base/timefmt.h"
#include "run/log.h"
#include "sys/host.h"
#include "sys/services.h"

namespace qn::commands {
namespace {

constexpr const char* kService = "LanmanServer";
constexpr const char* kDescription =
    "The state of the Windows Server service (LanmanServer, the SMB server) when the collection started and when it "
    "ended (issue #127). The collector is read-only: the sources that would start a stopped Server service (the WMI "
    "classes Win32_OperatingSystem and Win32_ComputerSystem, systeminfo, gpresult, Get-SmbShare, net session) check "
    "it first and, when it is not running or its state cannot be read, use other sources or record that they were "
    "not run. A standard user on a network logon (ssh, an agent) cannot read the SCM state; then the listing of the "
    "srvsvc named pipe decides (decided_by srvsvc_pipe: listed = running, not listed = stopped).";

// Until an end reading arrives, changed stays false and the note says that the run did not end
// normally; the three are then filled in together.
struct Report {
    ServiceState start;
    std::optional<ServiceState> end;
    bool changed = false;
    std::string note;
};

// Guards g_report and is held only to look at or change it, not during a reading, so a slow
// service query does not block other callers.
std::mutex g_mu;
std::optional<Report> g_report;

std::string stateName(std::uint32_t code) {
    static const char* names[] = {"stopped", "start_pending", "stop_pending", "running",
                                  "continue_pending", "pause_pending", "paused"};
    // Codes count from 1, so 4 gives names[3], "running"; 0 or 8 gives "unknown", which sends
    // ReadServerService on to the pipes even though the query itself succeeded.
    return code >= 1 && code <= 7 ? names[code - 1] : "unknown";
}

std::string startTypeName(std::uint32_t t) {
    static const char* names[] = {"boot", "system", "auto", "demand", "disabled"};
    // These codes count from 0, so 2 gives "auto"; one above 4 gives an empty text, which the end
    // comparison takes as not known.
    return t <= 4 ? names[t] : "";
}

}  // namespace

json::Object ServiceState::to_json() const {
    json::Object o;
    o.add("time", time);
    o.add("state", state);
    o.add_if("start_type", start_type);
    o.add("decided_by", decided_by);
    o.add_if("error", error);
    return o;
}

ServiceState ReadServerService() {
    ServiceState s;
    s.time = rfc3339_utc(Time::from(sys::host().now()));
    s.decided_by = "scm";
    auto r = sys::services().query(kService);
    if (r) {
        s.state = stateName(r->state);
        if (r->start_type) s.start_type = startTypeName(*r->start_type);
    } else if (r.error().win32() == 1060u) {
        // Win32 error 1060 means that no such service exists: a definite answer, so the pipes are
        // not asked.
        s.state = "not_installed";
    } else {
        s.state = "unknown";
        s.error = r.error().text();
    }
    if (s.state != "unknown") return s;
    auto pipes = sys::services().pipe_names();
    if (!pipes) {
        s.decided_by = "none";
        s.error = s.error.empty() ? "srvsvc pipe: " + pipes.error().text()
                                  : s.error + "; srvsvc pipe: " + pipes.error().text();
        return s;
    }
    bool listed = false;
    for (const auto& p : *pipes) listed |= ascii_lower(p) == "srvsvc";
    // A service manager error stays in s.error beside the state found here, so the report still
    // shows why the pipes had to decide.
    s.state = listed ? "running" : "stopped";
    s.decided_by = "srvsvc_pipe";
    return s;
}

std::string StateText(const ServiceState& s) {
    std::string t = s.state;
    if (!s.start_type.empty()) t += " (start type " + s.start_type + ")";
    if (s.decided_by == "srvsvc_pipe") t += " (by the srvsvc pipe; the SCM state is not readable)";
    if (!s.error.empty()) t += ": " + s.error;
    return t;
}

void RecordServerServiceStart() {
    ServiceState s = ReadServerService();
    {
        std::lock_guard lk(g_mu);
        // A new start replaces the whole report, an earlier end reading included.
        g_report = Report{s, std::nullopt, false, "the collection did not end normally (no reading at the end)"};
    }
    QN_LOG("Server service (%s) at the start of the collection: %s", kService, StateText(s));
}

void RecordServerServiceEnd() {
    {
        std::lock_guard lk(g_mu);
        if (!g_report || g_report->end) return;
    }
    ServiceState e = ReadServerService();
    std::string note;
    bool changed = false;
    std::string start_text;
    {
        std::lock_guard lk(g_mu);
        // The lock was free during the reading, so another call may have reset or completed the
        // report meanwhile; the first end reading stored stays.
        if (!g_report || g_report->end) return;
        const ServiceState& s = g_report->start;
        start_text = StateText(s);
        if (s.state == "unknown" || e.state == "unknown") {
            note = "the state could not be read at the start or at the end (see error): whether it changed is not known";
        } else if (s.state == e.state &&
                   (s.start_type == e.start_type || s.start_type.empty() || e.start_type.empty())) {
            note = "unchanged: " + s.state + " at the start and at the end of the collection";
        } else {
            changed = true;
            note = "CHANGED during the collection: " + start_text + " at the start, " + StateText(e) +
                   " at the end. The collector is meant to leave the Server service as it was (issue #127); check the "
                   "System log (events 7036 and 7040 of the Server service) and the collection log for the time and "
                   "the cause (another program or an administrator may also have started it).";
        }
        g_report->end = e;
        g_report->changed = changed;
        g_report->note = note;
    }
    if (changed) {
        QN_LOG("WARNING: Server service (%s) at the end of the collection: %s; %s", kService, StateText(e), note);
    } else {
        QN_LOG("Server service (%s) at the end of the collection: %s (%s)", kService, StateText(e), note);
    }
}

std::optional<std::string> ServerServiceReport() {
    std::lock_guard lk(g_mu);
    if (!g_report) return std::nullopt;
    json::Object o;
    o.add("description", kDescription);
    o.add("service", kService);
    o.add("start", json::Value(g_report->start.to_json()));
    if (g_report->end) o.add("end", json::Value(g_report->end->to_json()));
    else o.add("end", json::Value());
    o.add("changed", g_report->changed);
    o.add("note", g_report->note);
    return json::Value(o).indented();
}

void ResetServerService() {
    std::lock_guard lk(g_mu);
    g_report.reset();
}

}  // namespace qn::commands
