#include "run/panics.h"

#include <functional>
#include <mutex>

#include "base/text.h"
#include "run/driver.h"
#include "run/log.h"
#include "run/progress.h"
#include "sys/host.h"
#include "sys/stack.h"

namespace qn::run {
namespace {

std::mutex g_mu;
std::vector<PanicRecord> g_list;
int g_count = 0;
std::optional<PanicRecord> g_stopped;
std::function<std::string()> g_last_line;

}  // namespace

json::Object PanicRecord::to_json() const {
    json::Object o;
    o.add("ended", ended);
    o.add("phase", phase);
    o.add_if("artifact", artifact);
    o.add_if("source", source);
    o.add_if("at", at);
    o.add("value", value);
    o.add("time", rfc3339_utc(time));
    return o;
}

std::string PanicError::message() const {
    std::string where = "phase " + record.phase;
    if (!record.artifact.empty()) where = "artifact " + record.artifact;
    if (!record.source.empty()) where += ", source " + record.source;
    if (!record.at.empty()) where += ", at " + record.at;
    std::string m = format("a critical error (a panic: %s) ended %s early (%s)", record.value, record.ended, where);
    if (count > 1) m += format(", and %d more", count - 1);
    if (record.ended != "the collection") m += "; the collection went on with the rest";
    return m;
}

std::string panicValue(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "(null)";
    } catch (...) {
        return "unknown exception";
    }
}

void setLastLogLineSource(std::function<std::string()> f) {
    std::lock_guard lock(g_mu);
    g_last_line = std::move(f);
}

void resetPanics() {
    std::lock_guard lock(g_mu);
    g_list.clear();
    g_count = 0;
    g_stopped.reset();
    g_last_line = nullptr;
}

PanicRecord notePanic(const std::string& value, const std::string& ended) {
    Progress pr = progressOf();
    PanicRecord r;
    r.ended = ended;
    r.phase = pr.phase;
    r.artifact = pr.artifact;
    r.source = pr.source;
    std::string v = value.size() > 300 ? value.substr(0, 300) + "..." : value;
    r.value = safe_text(v);
    // The throw site is not known once the exception has unwound to its catch; the
    // stack printed with the log line is the catching thread's.
    r.at = "";
    r.time = Time::from(sys::host().now());
    std::function<std::string()> last;
    {
        std::lock_guard lock(g_mu);
        last = g_last_line;
    }
    if (last) r.before = last();
    if (r.phase == "closing") {
        r.artifact.clear();
        r.source.clear();
    }
    std::lock_guard lock(g_mu);
    ++g_count;
    if (static_cast<int>(g_list.size()) < kPanicsListed) g_list.push_back(r);
    if (ended == "the collection" && !g_stopped) g_stopped = r;
    return r;
}

void logPanic(const PanicRecord& r, const std::string& stack) {
    logging::log_print(format("A critical error occurred (a panic, issue #209): %s; it ended %s early (phase %s, "
                              "artifact %q, source %q, at %s); the collection ends with an error",
                              r.value, r.ended, r.phase, r.artifact, r.source, r.at) +
                       " \n" + stack);
}

void sourcePanicked(const std::string& value) { logPanic(notePanic(value, "the source"), sys::stack_trace()); }
void artifactPanicked(const std::string& value) { logPanic(notePanic(value, "the artifact"), sys::stack_trace()); }

Error collectionPanicked(const std::string& value) {
    logPanic(notePanic(value, "the collection"), sys::stack_trace());
    auto p = panicErr();
    return toError(*p);
}

std::optional<PanicError> panicErr() {
    std::lock_guard lock(g_mu);
    if (g_count == 0) return std::nullopt;
    PanicError e;
    e.record = g_stopped ? *g_stopped : g_list.front();
    e.count = g_count;
    return e;
}

std::optional<std::pair<std::vector<PanicRecord>, int>> panicList() {
    std::lock_guard lock(g_mu);
    if (g_count == 0) return std::nullopt;
    return std::make_pair(g_list, g_count - static_cast<int>(g_list.size()));
}

Error toError(const PanicError& p) { return Error(p.message()).with_payload(p); }

Status withPanics(Status err) {
    if (err || err.error().is(errInterrupted())) {
        if (auto p = panicErr()) return fail(toError(*p));
    }
    return err;
}

}  // namespace qn::run
