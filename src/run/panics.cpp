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

// The throw's stack of the critical error whose value was last taken on this thread. The
// collector reports a source's critical error after its handler has ended, when the
// exception itself is gone; the value, taken inside the handler, ties the two together.
struct Taken {
    std::string value;
    sys::Frames frames;
};
thread_local Taken t_taken;

// Where the critical error being recorded was thrown: the exception this thread is
// handling, or the one whose value was taken last; empty when its throw was not recorded.
sys::Frames raisedFrames(const std::string& value) {
    sys::Frames frames = sys::thrown_frames(std::current_exception());
    if (frames.empty() && t_taken.value == value) frames = std::move(t_taken.frames);
    t_taken = Taken{};
    return frames;
}

PanicRecord record(const std::string& value, const std::string& ended, std::string at);

// Records one critical error and logs it with the stack of its throw (or, when that was
// not recorded, the stack here).
PanicRecord recordAndLog(const std::string& value, const std::string& ended) {
    sys::Frames frames = raisedFrames(value);
    PanicRecord r = record(value, ended, sys::own_site(frames));
    logPanic(r, frames.empty() ? sys::stack_trace() : sys::format_stack(frames));
    return r;
}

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
    std::string value;
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        value = e.what();
    } catch (const std::string& s) {
        value = s;
    } catch (const char* s) {
        value = s ? s : "(null)";
    } catch (...) {
        value = "unknown exception";
    }
    try {
        t_taken = Taken{value, sys::thrown_frames(p)};
    } catch (...) {  // out of memory: the record goes without its site
        t_taken = Taken{};
    }
    return value;
}

void setLastLogLineSource(std::function<std::string()> f) {
    std::lock_guard lock(g_mu);
    g_last_line = std::move(f);
}

void resetPanics() {
    t_taken = Taken{};
    std::lock_guard lock(g_mu);
    g_list.clear();
    g_count = 0;
    g_stopped.reset();
    g_last_line = nullptr;
}

PanicRecord notePanic(const std::string& value, const std::string& ended) {
    return record(value, ended, sys::own_site(raisedFrames(value)));
}

PanicRecord notePanicAt(const std::string& value, const std::string& ended, const std::vector<void*>& frames) {
    return record(value, ended, sys::own_site(frames));
}

namespace {

PanicRecord record(const std::string& value, const std::string& ended, std::string at) {
    Progress pr = progressOf();
    PanicRecord r;
    r.ended = ended;
    r.phase = pr.phase;
    r.artifact = pr.artifact;
    r.source = pr.source;
    std::string v = value.size() > 300 ? value.substr(0, 300) + "..." : value;
    r.value = safe_text(v);
    r.at = std::move(at);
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

}  // namespace

void logPanic(const PanicRecord& r, const std::string& stack) {
    logging::log_print(format("A critical error occurred (a panic, issue #209): %s; it ended %s early (phase %s, "
                              "artifact %q, source %q, at %s); the collection ends with an error",
                              r.value, r.ended, r.phase, r.artifact, r.source, r.at) +
                       " \n" + stack);
}

void sourcePanicked(const std::string& value) { recordAndLog(value, "the source"); }
void artifactPanicked(const std::string& value) { recordAndLog(value, "the artifact"); }

Error collectionPanicked(const std::string& value) {
    recordAndLog(value, "the collection");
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
