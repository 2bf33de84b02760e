/*
 * Turns a hardware fault in the process into a recorded critical error, a cut archive and an exit
 * with a fixed status. watchFaults registers collectionFaulted, which notes the fault as a panic,
 * logs its stack and then claims the right to end the process. If it gets the claim it cuts the
 * archive, cleans up, says the last line and exits. If another holder has it, it reports the fault
 * and either exits at once or gives the running cut time to finish. The text functions build the
 * wording that the log, the panic and the cut share.
 */
#include "run/fault.h"

#include <climits>
#include <thread>

#include "base/text.h"
#include "base/timefmt.h"
#include "run/archive.h"
#include "run/cut.h"
#include "run/interrupts.h"
#include "run/log.h"
#include "run/panics.h"

namespace qn::run {
namespace {

// Who ends the process, in the archive record's exit claim.
constexpr const char* kFaultHandler = "the fault handler";
// The cut's cut_after: why a cut and not the collection's own close.
constexpr const char* kFaultWhy = "the thread that faulted cannot go on, so the collection cannot close the archive";

struct Named {
    std::uint32_t code;
    const char* name;
};
// Looked up by exact code from the top; a code that is not listed is still reported with its
// number, under a general name.
constexpr Named kNames[] = {
    {0xC0000005, "access violation"},
    {0xC00000FD, "stack overflow"},
    {0xC0000006, "in-page error"},
    {0xC000001D, "illegal instruction"},
    {0xC0000096, "privileged instruction"},
    {0xC0000094, "integer divide by zero"},
    {0xC0000095, "integer overflow"},
    {0x80000002, "datatype misalignment"},
    {0xC000008C, "array bounds exceeded"},
    {0xC000008D, "floating-point denormal operand"},
    {0xC000008E, "floating-point divide by zero"},
    {0xC000008F, "floating-point inexact result"},
    {0xC0000090, "floating-point invalid operation"},
    {0xC0000091, "floating-point overflow"},
    {0xC0000092, "floating-point stack check"},
    {0xC0000093, "floating-point underflow"},
    {0x80000003, "breakpoint"},
    {0x80000004, "single step"},
    {0xC0000008, "invalid handle"},
    {0xC0000025, "noncontinuable exception"},
    {0xC0000026, "invalid disposition"},
    {0xC0000374, "heap corruption"},
    {0xC0000409, "stack buffer overrun"},
};

// Module and offset stay comparable between runs even though modules load at different addresses.
// Without a module only the raw address is left, such as 0x7ff01234.
std::string where(const sys::CodeAddress& a) {
    if (a.module.empty()) return format("0x%x", a.address);
    return format("%s+0x%x", a.module, a.offset);
}

std::string access_verb(int access) {
    switch (access) {
        case 0: return "reading";
        case 1: return "writing";
        case 8: return "executing";
        default: return "accessing";
    }
}

}  // namespace

std::string faultName(std::uint32_t code) {
    for (const auto& n : kNames) {
        if (n.code == code) return n.name;
    }
    return "exception";
}

std::string faultText(const sys::Fault& f) {
    return format("%s (0x%08X) at %s", faultName(f.code), f.code, where(f.at));
}

// has_access decides whether the access is added, not the code. With access 1 and target 0x10 the
// value ends in (writing address 0x10).
std::string faultValue(const sys::Fault& f) {
    std::string v = faultText(f);
    if (f.has_access) v += format(" (%s address 0x%x)", access_verb(f.access), f.target);
    return v;
}

std::string faultStack(const sys::Fault& f) {
    std::string out;
    for (const auto& frame : f.stack) out += "  " + where(frame) + "\n";
    return out;
}

void watchFaults() {
    sys::FaultWatch w;
    w.on_fault = collectionFaulted;
    // Beyond every bounded step of collectionFaulted: only a handler stuck on a lock the
    // faulting thread holds (the heap's, the log's) lets the faulting thread end the run.
    w.give_up = 2 * limits().cutOffWait + limits().closeGrace;
    // The same status collectionFaulted exits with, so a caller sees no difference between the two
    // ways out.
    w.status = kFaultExitStatus;
    w.last_words =
        "quarrion: a hardware fault ended the process before the archive could be closed: it is incomplete\n";
    (void)sys::watch_faults(std::move(w));
}

void collectionFaulted(const sys::Fault& f) {
    std::string text = faultText(f);
    // This runs on the handler's thread, whose own stack says nothing about the fault, so the
    // faulting thread's frames are passed on.
    std::vector<void*> frames;
    for (const auto& frame : f.stack) frames.push_back(reinterpret_cast<void*>(frame.address));
    PanicRecord p = notePanicAt(faultValue(f), "the collection", frames);
    logPanic(p, faultStack(f));

    auto rec = currentArchive();
    // Claimed only after the fault has been noted and logged, so it is on record whoever ends the
    // process. Without a current archive there is nothing to claim and the path below is taken.
    if (rec && !rec->claimExit(kFaultHandler)) {
        // The claim is held; asking for it again in another name changes nothing and
        // tells who holds it.
        if (rec->claimExit("the collection")) {
            // The archive is closed and the process ending; the thread that faulted may
            // have been the one to end it.
            std::string line =
                "quarrion: a hardware fault (" + text + ") came after the archive was closed: the run ends with an error";
            logging::log_line(__FILE__, __LINE__, line);
            logging::print_err(line + "\n");
            exitProcess(kFaultExitStatus);
            return;
        }
        // Shorter than the watch's give_up by one cutOffWait: with 10 s and a grace of 5 s this
        // waits 15 s, while the watch gives up after 25 s.
        auto wait = limits().cutOffWait + limits().closeGrace;
        logging::log_print(format("a hardware fault (%s) came while the archive was being cut short: that cut ends "
                                  "the process (at the latest in %s)",
                                  text, duration_text(wait)));
        std::this_thread::sleep_for(wait);
        exitProcess(kFaultExitStatus);
        return;
    }

    logging::log_print("a hardware fault (" + text +
                       ") ended the collection: cutting it short, closing the archive with what was collected and "
                       "exiting");
    CutCause cause;
    cause.stop = "a hardware fault (" + text + ")";
    // Taken from the noted panic, so that the cut and the panic record give the same time.
    cause.stop_time = rfc3339_utc(p.time);
    cause.line = p.before;
    cause.reason = "the collection was cut short: " + cause.stop + " ended it (panics)";
    // The fault noted above is itself one of the panics, hence the 1.
    cause.own_panics = 1;
    CutResult r = cutOffBounded(kFaultWhy, {}, cause);
    r.fault = true;
    // The driver's clean-ups do not run on this exit because no stack is unwound. This hook stands
    // in for them, and it is empty if the fault came before one was set.
    if (auto cleanup = forcedExitCleanup()) cleanup();
    // The status is ok because the cut result, already marked as a fault, carries how the run
    // ended.
    sayLast(r.run ? &*r.run : nullptr, ok(), r, true);
    exitProcess(kFaultExitStatus);
    // Reached only if exitProcess returns; the returns after the earlier exits guard against the
    // same.
    if (rec) rec->markExited();
}

#ifdef QN_TEST_SEAMS
namespace {

// Opaque to the compiler, so the faults below stay faults.
volatile std::uintptr_t g_nowhere = 0;
volatile int g_depth_limit = INT_MAX;

// The addition after the call keeps this from becoming a tail call, and thus a loop that uses no
// stack. At over 512 bytes a frame, INT_MAX levels would need about a terabyte, so the stack ends
// first.
[[gnu::noinline]] int recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth >= g_depth_limit) return frame[0];
    return recurse(depth + 1) + frame[0];
}

}  // namespace

// Any kind other than overflow, access included, goes straight to the write through a null
// address.
void raiseFaultForTest(const std::string& kind) {
    if (kind == "overflow") (void)recurse(0);
    *reinterpret_cast<volatile int*>(g_nowhere) = 1;
}
#endif

}  // namespace qn::run
