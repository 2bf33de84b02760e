#include "commands/cim.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "artifacts/expand.h"
#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "collector/collector.h"
#include "run/log.h"
#include "sys/host.h"
#include "sys/unjoined.h"

namespace qn::commands {
namespace {

constexpr const char* kProbeQuery = "SELECT Manufacturer FROM Win32_BIOS";
constexpr const char* kDescription =
    "CIM / WMI access of the COMMAND sources with the cim attribute (issue #77), tested once with one query under "
    "the collector's account. When it is denied to a collector that is not elevated, cim: required commands are not "
    "run and cim: optional commands run without their CIM queries, instead of waiting about 5-11 s per denied "
    "query. An elevated collector always runs every command.";

struct CimCommand {
    std::string artifact, command_line;
};

struct CimState {
    std::string status, reason;
    std::string error, hresult, elevated;
    double seconds = 0;
    std::vector<CimCommand> not_run, without_cim;
};

std::mutex g_mu;
std::optional<CimState> g_state;

std::string reasonOf(const std::string& status) {
    if (status == "available") return "CIM / WMI is readable: every COMMAND source ran as usual";
    if (status == "denied") {
        return "CIM / WMI access is denied to this collector's account, which is not elevated (typically a standard "
               "user on a network logon): COMMAND sources with cim: required were not run (not_run), the ones with "
               "cim: optional ran with QN_CIM=denied and left their CIM queries out (without_cim). Run the collector "
               "as an administrator or in an interactive logon to get their output.";
    }
    if (status == "denied_elevated") {
        return "NOTABLE: CIM / WMI (root\\cimv2) access is denied although the collector runs elevated (or its "
               "elevation could not be read): every COMMAND source ran as usual. An administrator is not denied "
               "root\\cimv2 by default; check whether the WMI namespace security of this host was changed (WMI "
               "persistence and scheduled tasks may be hidden).";
    }
    return "the probe failed without an access denied (see probe.error): every COMMAND source ran as usual";
}

// Under g_mu.
void probeLocked() {
    auto start = std::chrono::steady_clock::now();
    auto r = WMIQuery(kProbeQuery);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    CimState s;
    s.seconds = static_cast<double>(ms) / 1000.0;
    std::optional<std::uint32_t> code;
    if (!r) {
        s.error = r.error().text();
        if (auto* c = r.error().find<sys::ComError>()) {
            code = c->hresult;
            s.hresult = format("0x%08X", static_cast<unsigned>(c->hresult));
        }
    }
    auto elevated = sys::wmi().token_elevated();
    s.elevated = elevated ? (*elevated ? "yes" : "no") : "unknown";
    if (r) s.status = "available";
    else if (code && (*code == 0x80041003u || *code == 0x80070005u)) s.status = s.elevated == "no" ? "denied" : "denied_elevated";
    else s.status = "unavailable";
    s.reason = reasonOf(s.status);
    std::string err;
    if (!s.error.empty()) err = ", " + (s.hresult.empty() ? "" : s.hresult + " ") + s.error;
    QN_LOG("CIM probe: %s in %s s (%s%s, token elevated: %s): %s", s.status, fixed1(s.seconds), kProbeQuery, err,
           s.elevated, s.reason);
    g_state = std::move(s);
}

std::string commandLine(const artifacts::Source& s) {
    std::string line = s.Attributes.Cmd;
    for (const auto& a : s.Attributes.Args) line += " " + a;
    return line;
}

}  // namespace

std::chrono::milliseconds& wmiTimeout() {
    static std::chrono::milliseconds t{10000};
    return t;
}

Result<std::vector<sys::WmiRow>> WMIQuery(const std::string& wql) {
    struct Slot {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Result<std::vector<sys::WmiRow>>> answer;
    };
    auto slot = std::make_shared<Slot>();
    sys::runUnjoined([slot, wql] {
        auto r = sys::wmi().query(wql);
        std::lock_guard lk(slot->mu);
        slot->answer = std::move(r);
        slot->cv.notify_all();
    });
    std::unique_lock lk(slot->mu);
    if (!slot->cv.wait_for(lk, wmiTimeout(), [&] { return slot->answer.has_value(); })) return fail(Error("timeout"));
    return std::move(*slot->answer);
}

Result<collector::Process> CollectWMI(collector::Collector& c, const std::string& name,
                                      const artifacts::Source& source) {
    artifacts::Source s = artifacts::ExpandSource(source, c);
    const std::string& q = s.Attributes.Query;
    if (q.empty()) {
        QN_LOG("No collection for %s", name);
        return collector::Process{};
    }
    QN_LOG("Collect WMI %s", q);
    collector::Process p = collector::NewProcess();
    p.Artifact = name;
    p.CommandLine = q;
    p.Command = q;
    p.Name = "WMI";
    p.CreatedTime = Time::from(sys::host().now()).unix_nanos();
    auto rows = WMIQuery(q);
    if (!rows) {
        p.AddError(rows.error().text());
    } else {
        for (const auto& row : *rows) {
            json::Map m;
            for (const auto& [k, v] : row) m.set(k, v);
            p.WMI.push_back(json::Value(m));
            p.WMIRows.push_back(row);
        }
    }
    if (auto st = c.Store().insert_struct(p.Artifact, p.ID, json::Value(p)); !st) {
        return fail(format("could not insert struct: %v", st.error()));
    }
    return p;
}

CimPlan CimPlanFor(const artifacts::Source& source) {
    const std::string& cim = source.Attributes.CIM;
    if (cim != "required" && cim != "optional") return {};
    std::lock_guard lk(g_mu);
    if (!g_state) probeLocked();
    if (g_state->status != "denied") return {};
    CimCommand cc{source.Parent, commandLine(source)};
    if (cim == "required") {
        g_state->not_run.push_back(cc);
        return CimPlan{true, "not_run", {}};
    }
    g_state->without_cim.push_back(cc);
    return CimPlan{false, "without_cim", {"QN_CIM=denied"}};
}

std::optional<std::string> CIMReport() {
    std::lock_guard lk(g_mu);
    if (!g_state) return std::nullopt;
    const CimState& s = *g_state;
    json::Object probe;
    probe.add("namespace", "root\\cimv2");
    probe.add("query", kProbeQuery);
    probe.add_if("error", s.error);
    probe.add_if("hresult", s.hresult);
    probe.add("seconds", s.seconds);
    probe.add_if("token_elevated", s.elevated);
    auto list = [](const std::vector<CimCommand>& v) {
        json::Array a;
        for (const auto& c : v) {
            json::Object o;
            o.add("artifact", c.artifact);
            o.add("command_line", c.command_line);
            a.push(json::Value(o));
        }
        return a;
    };
    json::Object o;
    o.add("description", kDescription);
    o.add("status", s.status);
    o.add("reason", s.reason);
    o.add("probe", json::Value(probe));
    o.add("not_run", json::Value(list(s.not_run)));
    o.add("without_cim", json::Value(list(s.without_cim)));
    return json::Value(o).indented();
}

void ResetCIM() {
    std::lock_guard lk(g_mu);
    g_state.reset();
}

}  // namespace qn::commands
