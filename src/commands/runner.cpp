#include "commands/runner.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>

#include "artifacts/expand.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/utf.h"
#include "collector/collector.h"
#include "collector/interrupt.h"
#include "commands/environment.h"
#include "commands/lookup.h"
#include "run/log.h"
#include "sys/host.h"
#include "sys/nt.h"
#include "sys/unjoined.h"

namespace qn::commands {
namespace {

using collector::Process;

// Guards g_planner. CollectCommand calls the planner with this lock held, so a planner must not
// call SetCimPlanner or CollectCommand itself.
std::mutex g_planner_mu;
CimPlanner g_planner;

enum Outcome { kEnded = 0, kNotStarted = 1, kTimedOut = 2, kInterrupted = 3 };

// A one-slot result other threads fill.
template <class T>
struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    // Notifies after the lock is released, so a woken waiter can take the mutex at once. The value
    // stays in the slot: get() hands out copies and can be called again and again, as the loop in
    // runLimited does.
    void set(T v) {
        {
            std::lock_guard lk(mu);
            value = std::move(v);
        }
        cv.notify_all();
    }
    bool wait_for(std::chrono::milliseconds d) {
        std::unique_lock lk(mu);
        // The predicate lets a value set before the wait count at once and keeps a spurious
        // wake-up from ending it. False means that the time ran out with the slot still empty.
        return cv.wait_for(lk, d, [&] { return value.has_value(); });
    }
    std::optional<T> get() {
        std::lock_guard lk(mu);
        return value;
    }
};

// The argument list as a log line prints it: line breaks inside an argument (a script)
// written as \r and \n, so that the log keeps one line per event.
std::string args_text(const std::vector<std::string>& args) {
    std::vector<std::string> flat;
    for (const auto& a : args) {
        std::string f;
        for (char c : a) {
            if (c == '\r') f += "\\r";
            else if (c == '\n') f += "\\n";
            else f += c;
        }
        flat.push_back(std::move(f));
    }
    return list_text(flat);
}

// The u8string makes the library read the bytes as UTF-8; on Windows a plain std::string would be
// read in the narrow code page.
std::filesystem::path fsPath(const std::string& p) { return std::filesystem::path(std::u8string(p.begin(), p.end())); }

// Any answer but "not there" counts as there.
bool isMissing(const std::string& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone counts as there. A
    // query that fails for another reason, such as denied access, does not give not_found either.
    auto st = std::filesystem::symlink_status(fsPath(p), ec);
    return st.type() == std::filesystem::file_type::not_found;
}

bool isDirectory(const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_directory(fsPath(p), ec);
}

// Starts a program and gives it at most `limit` to end; no output kept.
void runBounded(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                const std::function<void(const Error&)>& on_error) {
    sys::StartSpec spec;
    spec.program = program;
    spec.command_line = CommandLineOf(program, args);
    auto child = sys::processes().start(spec);
    if (!child) {
        on_error(child.error());
        return;
    }
    std::shared_ptr<sys::Child> c(std::move(*child));
    auto done = std::make_shared<Slot<Status>>();
    sys::runUnjoined([c, done] { done->set(c->wait()); });
    if (!done->wait_for(limit)) {
        (void)c->terminate();
        on_error(Error("killed after " + duration_text(limit)));
        return;
    }
    if (auto s = *done->get(); !s) on_error(s.error());
}

// The started command and its job; killed by a time-out or by the run's interrupt.
class Tree final : public collector::ProcessTree {
public:
    Tree(std::shared_ptr<sys::Child> child, std::unique_ptr<sys::Job> job, std::string windows_root)
        : child_(std::move(child)), job_(std::move(job)), root_(std::move(windows_root)) {}
    // Ends the job, or runs taskkill when there is no job or ending it failed, and terminates the
    // command itself last in either case. The mutex is held throughout, so killed() and close() on
    // another thread wait until a running taskkill is done or has used up its time limit.
    void Kill() override {
        std::lock_guard lk(mu_);
        if (!child_) return;
        killed_ = true;
        bool fallback = !job_;
        if (job_) {
            if (auto s = job_->terminate(1); !s) {
                QN_LOG("TerminateJobObject: %v, using taskkill", s.error());
                fallback = true;
            }
        }
        // taskkill /T finds the children from the PID of their parent, so it has to run before the
        // command itself is terminated below.
        if (fallback) {
            std::uint32_t pid = child_->pid();
            std::string taskkill = root_ + "\\System32\\taskkill.exe";
            runBounded(taskkill, {"/T", "/F", "/PID", std::to_string(pid)}, runnerLimits().taskkillTimeout,
                       [&](const Error& e) {
                           // These two beginnings mean that taskkill ran but was cut off or
                           // failed; any other error is taken to mean that it could not be
                           // started. Both cases are only logged, since the command is terminated
                           // next anyway.
                           if (e.text().rfind("killed after", 0) == 0 || e.text().rfind("exit status", 0) == 0) {
                               QN_LOG("taskkill /T for PID %d: %v", pid, e);
                           } else {
                               QN_LOG("taskkill not available (%v), killing only the command", e);
                           }
                       });
        }
        (void)child_->terminate();
    }
    bool killed() {
        std::lock_guard lk(mu_);
        return killed_;
    }
    // Closing the job kills whatever is left in it.
    void close() {
        std::lock_guard lk(mu_);
        job_.reset();
    }

private:
    std::mutex mu_;
    std::shared_ptr<sys::Child> child_;
    std::unique_ptr<sys::Job> job_;
    std::string root_;
    bool killed_ = false;
};

// What runLimited hands back. For kNotStarted the error is the reason; for kEnded it is set only
// when wait() reported one. After a time-out or an interrupt it holds the end status of the killed
// command, if that is an error, or the note that the command did not exit in time.
struct RunResult {
    Outcome outcome = kEnded;
    std::optional<Error> error;
};

// Shared by the thread that writes standard input and RunCommand. `mu` guards `written` and
// `error`, and `done` is set after both have their final values. RunCommand also reads them when
// `done` never came, to report how far the input got.
struct Feeder {
    std::mutex mu;
    std::int64_t written = 0;
    std::optional<Error> error;
    Slot<bool> done;
};

// Start, wait, time-out and kill.
RunResult runLimited(sys::StartSpec spec, std::chrono::seconds timeout, const std::string& windows_root,
                     const std::optional<std::string>& stdin_bytes, std::shared_ptr<Feeder>& feeder,
                     std::shared_ptr<sys::Child>& started) {
    if (collector::Interrupted()) return {kNotStarted, collector::ErrNotRunInterrupted()};
    std::unique_ptr<sys::Job> job;
    if (auto j = sys::processes().new_kill_on_close_job()) job = std::move(*j);
    else if (j.error().text() != "job objects are not available") QN_LOG("%v", j.error());
    auto child = sys::processes().start(spec);
    if (!child) {
        if (child.error().is(sys::ErrNoStdinPipe())) {
            return {kNotStarted, Error("not run: no pipe for its standard input: " + child.error().text())};
        }
        return {kNotStarted, child.error()};
    }
    std::shared_ptr<sys::Child> c(std::move(*child));
    started = c;
    if (job) {
        if (auto s = sys::processes().assign(*job, *c); !s) {
            QN_LOG("%v, using taskkill on timeout", s.error());
            job.reset();
        }
    }
    if (stdin_bytes) {
        feeder = std::make_shared<Feeder>();
        auto bytes = std::make_shared<std::string>(*stdin_bytes);
        sys::runUnjoined([c, bytes, f = feeder] {
            std::optional<Error> err;
            std::size_t at = 0;
            while (at < bytes->size()) {
                std::size_t n = std::min(kStdinPiece, bytes->size() - at);
                auto w = c->write_stdin(std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(bytes->data()) + at, n));
                if (!w) {
                    err = w.error();
                    break;
                }
                at += *w;
                std::lock_guard lk(f->mu);
                f->written += static_cast<std::int64_t>(*w);
            }
            auto closed = c->close_stdin();
            {
                std::lock_guard lk(f->mu);
                if (err) f->error = err;
                else if (!closed) f->error = closed.error();
            }
            f->done.set(true);
        });
    }
    auto tree = std::make_shared<Tree>(c, std::move(job), windows_root);
    auto unregister = collector::RegisterRunning(tree);
    auto waited = std::make_shared<Slot<Status>>();
    sys::runUnjoined([c, waited] { waited->set(c->wait()); });

    RunResult r;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        // A command the interrupt killed was interrupted, even when its end is already in.
        if (collector::Interrupted() && (tree->killed() || !waited->get())) {
            r.outcome = kInterrupted;
            break;
        }
        if (auto s = waited->get()) {
            r.outcome = kEnded;
            if (!*s) r.error = s->error();
            break;
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        if (timeout.count() > 0 && elapsed >= timeout) {
            QN_LOG("command %s timed out after %s, killing its process tree", spec.program,
                   duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
            tree->Kill();
            r.outcome = kTimedOut;
            break;
        }
        waited->wait_for(std::chrono::milliseconds(50));
    }
    if (r.outcome != kEnded) {
        if (waited->wait_for(runnerLimits().killGrace)) {
            if (auto s = *waited->get(); !s) r.error = s.error();
        } else {
            r.error = Error("command did not exit within " +
                            duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(runnerLimits().killGrace)) +
                            "; output may be incomplete");
        }
    }
    unregister();
    tree->close();
    return r;
}

// Stores one stream's UTF-8 copy when the console's code page is not UTF-8.
void storeUTF8Copy(Process& p, store::Store& store, const std::string& entry, const std::string& bytes,
                   std::uint32_t cp, std::string& path_out) {
    // Code page 65001 is UTF-8. Output that is valid UTF-8 as it stands, plain ASCII included,
    // needs no copy either, and path_out is then left as it was.
    if (cp == 0 || cp == 65001 || bytes.empty() || valid_utf8(bytes)) return;
    auto info = sys::processes().code_page_info(cp);
    if (!info) {
        p.AddError(format("conversion of %s from code page %d to UTF-8 failed: %v", entry, cp, info.error()));
        return;
    }
    // With at most two bytes per character the output can be cut between characters by ChunkEnd.
    // Other code pages are converted in one piece, so their size is capped, and larger output has
    // only its raw copy.
    if (info->max_char_size > 2 && bytes.size() > kConvertCeiling) {
        p.AddError(format("conversion of %s from code page %d to UTF-8 failed: %v", entry, cp,
                          Error(format("%d bytes over the %d bytes converted at once", bytes.size(), kConvertCeiling))));
        return;
    }
    auto stored = store.store_file(entry);
    if (!stored) {
        p.AddError(stored.error().text());
        return;
    }
    // Set before the conversion, so the record names the copy even when it ends up partial.
    path_out = stored->name;
    std::span<const std::uint8_t> all(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::size_t at = 0;
    while (at < all.size()) {
        // No piece ends inside a character, since to_utf16 sees each piece on its own. The loop
        // advances only if ChunkEnd returns more than `at`, which needs a kConvertPiece of at
        // least 2.
        std::size_t end = info->max_char_size <= 2 ? ChunkEnd(all, at, kConvertPiece, info->lead_bytes) : all.size();
        auto wide = sys::processes().to_utf16(cp, all.subspan(at, end - at));
        Status written = wide ? Status() : Status(fail(wide.error()));
        if (wide) {
            std::string utf8 = to_utf8(*wide);
            written = stored->writer->write(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size()));
        }
        if (!written) {
            p.AddError(format("conversion of %s from code page %d to UTF-8 failed, the copy is partial: %v", entry, cp,
                              written.error()));
            return;
        }
        at = end;
    }
}

// Writes the raw bytes of both streams before any UTF-8 copy, so a failed conversion costs none of
// the original output. A raw stream that cannot be stored ends the function, and what would follow
// it is left out.
void storeOutput(Process& p, store::Store& store, const std::string& out, const std::string& err) {
    std::uint32_t cp = sys::processes().console_output_cp();
    p.CodePage = cp;
    const std::string base = "process/" + p.Artifact + "/";
    for (auto [suffix, bytes, path] : {std::tuple{"stdout", &out, &p.StdoutPath}, std::tuple{"stderr", &err, &p.StderrPath}}) {
        auto stored = store.store_file(base + suffix);
        if (!stored) {
            p.AddError(stored.error().text());
            return;
        }
        *path = stored->name;
        if (!bytes->empty()) {
            auto w = stored->writer->write(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
            if (!w) {
                p.AddError(w.error().text());
                return;
            }
        }
    }
    storeUTF8Copy(p, store, base + "stdout.utf8.txt", out, cp, p.StdoutUTF8Path);
    storeUTF8Copy(p, store, base + "stderr.utf8.txt", err, cp, p.StderrUTF8Path);
}

// Text for the record only: arguments are joined without quotes, so "a b" and two arguments a and
// b look the same. The process itself is started with CommandLineOf.
std::string commandLineText(const std::string& name, const std::vector<std::string>& args) {
    std::string s = name;
    for (const auto& a : args) s += " " + a;
    return args.empty() ? name : s;
}

}  // namespace

// One object for the whole program, handed out by reference without a lock, so limits have to be
// changed while no command is running.
RunnerLimits& runnerLimits() {
    static RunnerLimits l;
    return l;
}

// Keeps what fits and counts the rest. With a limit of 10 and 8 bytes held, a piece of 5 finds
// room for 2, so 2 are kept and 3 are added to dropped_. A limit of zero or less keeps everything
// until freeze(), after which data is only counted.
void OutputBuffer::write(std::span<const std::uint8_t> data) {
    std::lock_guard lk(mu_);
    auto n = static_cast<std::int64_t>(data.size());
    if (frozen_) {
        dropped_ += n;
        return;
    }
    std::int64_t room = limit_ <= 0 ? n : std::max<std::int64_t>(0, limit_ - static_cast<std::int64_t>(bytes_.size()));
    std::int64_t keep = std::min(room, n);
    bytes_.append(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(keep));
    dropped_ += n - keep;
}

// Takes the bytes out and shuts the buffer. A later write changes neither the bytes nor the count
// returned here.
OutputBuffer::Frozen OutputBuffer::freeze() {
    std::lock_guard lk(mu_);
    frozen_ = true;
    Frozen f{std::move(bytes_), dropped_};
    // A moved-from string has an unspecified value, so it is emptied explicitly.
    bytes_.clear();
    return f;
}

std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes before a quote are doubled to stand for themselves, and one more escapes the
        // quote: a\"b is written as a\\\"b, with three.
        if (c == '"') out.append(slashes * 2 + 1, '\\');
        else out.append(slashes, '\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, '\\');
    out += '"';
    return out;
}

std::string CommandLineOf(const std::string& program, const std::vector<std::string>& args) {
    std::string line = QuoteArgument(program);
    for (const auto& a : args) line += " " + QuoteArgument(a);
    return line;
}

// Ends a piece of at most `limit` bytes between two characters. `start` must itself be the start
// of a character, because a trail byte can look like a lead byte and only reading on from a known
// boundary tells them apart. With lead bytes 0x81 to 0x9F, limit 4 and the bytes 41 81 40 81 40,
// the walk goes to 1 and 3; the next character would end at 5, so the result is 3.
std::size_t ChunkEnd(std::span<const std::uint8_t> data, std::size_t start, std::size_t limit,
                     const std::vector<std::pair<std::uint8_t, std::uint8_t>>& lead_bytes) {
    // Takes the rest as it is, even if it ends in half a character. Past this point more than
    // `limit` bytes remain, so the walk below stops before the end of the data.
    if (data.size() - start <= limit) return data.size();
    auto lead = [&](std::uint8_t b) {
        for (auto [lo, hi] : lead_bytes) {
            if (b >= lo && b <= hi) return true;
        }
        return false;
    };
    std::size_t i = start;
    while (i < data.size()) {
        std::size_t w = lead(data[i]) ? 2 : 1;
        if (i + w - start > limit) break;
        i += w;
    }
    return i;
}

void SetCimPlanner(CimPlanner p) {
    std::lock_guard lk(g_planner_mu);
    g_planner = std::move(p);
}

// Returns a record whether or not the command ran, with each failure added to it as an error.
// ctx.store must be set. The function members of ctx may be empty: without `resolve` no system
// program is found, without `exists` the first name is taken, and without `env` the environment
// holds only what is added here.
Process RunCommand(const RunnerContext& ctx, const std::string& artifact, const std::string& cmd,
                      const std::vector<std::string>& alternatives, const std::vector<std::string>& args,
                      const std::optional<std::string>& stdin_bytes, std::chrono::seconds timeout,
                      const std::vector<std::string>& extra_env) {
    // The command, or the first of its alternatives that is there.
    Result<std::string> choice = cmd;
    if (!alternatives.empty()) {
        // Starts as a failure that the first name found replaces. If none is found, the name stays
        // `cmd` and a shipped program of that name can still run; this text reaches the record
        // only when that is missing too.
        choice = fail(format("%s not found (nor %s)", cmd, [&] {
            std::string s;
            for (std::size_t i = 0; i < alternatives.size(); ++i) s += (i ? ", " : "") + alternatives[i];
            return s;
        }()));
        std::vector<std::string> all{cmd};
        all.insert(all.end(), alternatives.begin(), alternatives.end());
        for (const auto& c : all) {
            if (!ctx.exists || ctx.exists(c)) {
                choice = c;
                break;
            }
        }
        if (choice && *choice != cmd) {
            QN_LOG("Collect Command %s: not there, running %s (cmd_alternatives, issue #134)", cmd, *choice);
        }
    }
    const std::string name = choice ? *choice : cmd;
    Process p = collector::NewProcess();
    p.Artifact = artifact;
    p.CommandLine = commandLineText(name, args);
    p.Command = p.CommandLine;
    p.Name = name;
    p.TimeoutSeconds = timeout.count();
    store::Store& store = *ctx.store;

    const std::int64_t cap = runnerLimits().maxOutput;
    // The cap holds for each stream separately.
    OutputBuffer out(cap), err(cap);
    // A lambda, so that its early returns still lead to the freeze and storeOutput calls below,
    // and a command that never started gets its output entries too.
    auto run = [&]() {
        if (stdin_bytes) {
            p.StdinSHA256 = crypto::sha256_hex(crypto::as_bytes(*stdin_bytes));
            p.StdinBytes = static_cast<std::int64_t>(stdin_bytes->size());
            auto stored = store.store_file("process/" + artifact + "/stdin");
            Status s = stored ? Status() : Status(fail(stored.error()));
            if (stored) {
                p.StdinPath = stored->name;
                s = stored->writer->write(crypto::as_bytes(*stdin_bytes));
            }
            // The input is stored before the start, and the command is not run without it, so the
            // record of a command that ran with input also has that input.
            if (!s) {
                p.AddError("not run: its standard input (the stdin attribute) could not be stored: " + s.error().text());
                return;
            }
        }
        // A program shipped with the collector, else the system's.
        std::string program;
        std::string shipped = ctx.temp_dir.empty() ? "" : ctx.temp_dir + "\\pack\\bin\\" + name;
        // Since isMissing counts doubtful answers as there, a shipped file that cannot be examined
        // is still chosen, and its start error shows up in the record instead of a silent switch
        // to the system's program.
        if (!shipped.empty() && !isMissing(shipped)) program = shipped;
        if (program.empty()) {
            if (!choice) {
                p.AddError(format("%s is not bundled into quarrion: %v", name, choice.error()));
                return;
            }
            auto found = ctx.resolve ? ctx.resolve(name) : Result<std::string>(fail("no program lookup"));
            if (!found) {
                p.AddError(format("%s is not bundled into quarrion: %v", name, found.error()));
                return;
            }
            // Filled in only for a system program; a shipped one leaves the field as NewProcess
            // made it.
            p.Program = *found;
            program = *found;
            QN_LOG("%s is not bundled into quarrion, running %s", name, program);
        }
        // A private working folder, removed afterwards.
        std::string home;
        // Decides later whether `home` becomes the working directory and whether it is removed.
        // When no folder could be made, the command still runs, in the Windows root, and `home`
        // only feeds the environment.
        bool made = false;
        {
            std::string parent = ctx.temp_dir;
            if (parent.empty() || !isDirectory(parent)) parent = sys::host().temp_directory();
            auto dir = sys::host().make_temp_dir(parent, "cmd");
            if (dir) {
                home = *dir;
                made = true;
            } else {
                const std::string nowhere = "/nonexistent/quarrion-no-working-directory";
                p.AddError(format("the working directory could not be made (%v): run in %s with HOME, PWD and TMPDIR %s "
                                  "(issue #215)",
                                  dir.error(), ctx.windows_root, nowhere));
                home = nowhere;
            }
        }
        sys::StartSpec spec;
        spec.program = program;
        spec.command_line = CommandLineOf(program, args);
        spec.cwd = made ? home : ctx.windows_root;
        std::vector<std::string> env = ctx.env ? ctx.env(home) : std::vector<std::string>{};
        env = WithEnv(env, extra_env);
        // Lets the command compare the expected length with what it read, since a pipe that closes
        // early looks like an ordinary end of input.
        if (stdin_bytes) env.push_back("QN_STDIN_BYTES=" + std::to_string(stdin_bytes->size()));
        spec.env = std::move(env);
        spec.stdin_pipe = stdin_bytes.has_value();
        spec.on_stdout = [&out](std::span<const std::uint8_t> d) { out.write(d); };
        spec.on_stderr = [&err](std::span<const std::uint8_t> d) { err.write(d); };
        p.CreatedTime = Time::from(sys::host().now()).unix_nanos();

        std::shared_ptr<Feeder> feeder;
        std::shared_ptr<sys::Child> child;
        RunResult r = runLimited(spec, timeout, ctx.windows_root, stdin_bytes, feeder, child);
        if (feeder && child) {
            child->close_stdin_reader();
            std::string note;
            // The feeder gets stdinGrace to finish once runLimited is back. If it is still blocked
            // then, its figures are read under the lock all the same and the thread is left to
            // itself.
            bool finished = feeder->done.wait_for(runnerLimits().stdinGrace);
            std::int64_t written;
            std::optional<Error> ferr;
            {
                std::lock_guard lk(feeder->mu);
                written = feeder->written;
                ferr = feeder->error;
            }
            if (!finished) {
                note = "still blocked " +
                       duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(runnerLimits().stdinGrace)) +
                       " after the command ended (a child process holds the pipe and does not read it)";
            } else if (written < static_cast<std::int64_t>(stdin_bytes->size())) {
                // The feeder's error is used only when bytes are missing, so an error from closing
                // the pipe after the last byte adds no note.
                note = ferr ? ferr->text() : "the pipe was closed";
            }
            if (!note.empty() && r.outcome != kNotStarted) {
                p.AddError(format("standard input: %d of %d bytes written (%s)", written, stdin_bytes->size(), note));
            }
        }
        if (r.error) p.AddError(r.error->text());
        // An interrupt before the start arrives as kNotStarted, not kInterrupted, so it is told
        // apart by its error.
        if (r.outcome == kNotStarted && r.error && r.error->is(collector::ErrNotRunInterrupted())) p.Interrupted = true;
        if (r.outcome == kTimedOut) {
            p.TimedOut = true;
            p.AddError(format("command timed out after %s: process tree killed, stdout/stderr are partial",
                              duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout))));
        }
        if (r.outcome == kInterrupted) {
            p.Interrupted = true;
            p.AddError("the collection was interrupted: process tree killed, stdout/stderr are partial");
        }
        // The child is let go before its folder is removed. A failed removal is ignored: Windows
        // does not delete a folder that a process still has as its current directory.
        child.reset();
        if (made) (void)sys::host().remove_all(home);
    };
    run();
    // Frozen before anything is stored, so the dropped counts and the stored bytes describe the
    // same moment even if a leftover process is still writing.
    auto o = out.freeze();
    auto e = err.freeze();
    p.StdoutTruncatedBytes = o.dropped;
    p.StderrTruncatedBytes = e.dropped;
    if (o.dropped > 0 || e.dropped > 0) {
        p.AddError(format("command output over %d bytes was discarded (stdout %d, stderr %d bytes)", cap, o.dropped,
                          e.dropped));
    }
    storeOutput(p, store, o.bytes, e.bytes);
    return p;
}

Result<Process> CollectCommand(collector::Collector& c, const std::string& name, const artifacts::Source& source) {
    artifacts::Source s = artifacts::ExpandSource(source, c);
    const auto& a = s.Attributes;
    if (a.Cmd.empty()) {
        QN_LOG("No collection for %s", name);
        // Nothing is inserted for a source without a command; the caller gets an empty Process.
        return Process{};
    }
    // Stays at its defaults when no planner is set. `not_run` skips the command, `env` goes to it
    // as extra variables, and `mark` ends up in the CIM field of the record.
    CimPlan plan;
    {
        std::lock_guard lk(g_planner_mu);
        if (g_planner) plan = g_planner(s);
    }
    Process p;
    if (plan.not_run) {
        QN_LOG("Skip Command %s %s: CIM / WMI access is denied (cim: required, %s)", a.Cmd, args_text(a.Args),
               "summary/cim.json");
        // RunCommand is not called, so the fields that identify the command are filled in here. Of
        // the standard input only the hash and the length are kept; its bytes are not stored.
        p = collector::NewProcess();
        p.Artifact = name;
        p.Name = a.Cmd;
        p.CommandLine = commandLineText(a.Cmd, a.Args);
        p.Command = p.CommandLine;
        p.CreatedTime = Time::from(sys::host().now()).unix_nanos();
        p.CIM = "not_run";
        if (!a.Stdin.empty()) {
            p.StdinSHA256 = crypto::sha256_hex(crypto::as_bytes(a.Stdin));
            p.StdinBytes = static_cast<std::int64_t>(a.Stdin.size());
        }
        p.AddError(
            "not run: CIM / WMI access is denied to the collector and this command (cim: required) only queries CIM / "
            "WMI (summary/cim.json, issue #77)");
    } else {
        // Values below 1 take the default, because runLimited would read zero as no limit.
        std::chrono::seconds timeout(a.Timeout < 1 ? kDefaultCommandTimeout : a.Timeout);
        auto t = duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
        if (plan.mark == "without_cim") {
            std::string extra;
            for (std::size_t i = 0; i < plan.env.size(); ++i) extra += (i ? " " : "") + plan.env[i];
            QN_LOG("Collect Command %s %s (timeout %s, without CIM: %s)", a.Cmd, args_text(a.Args), t, extra);
        } else {
            QN_LOG("Collect Command %s %s (timeout %s)", a.Cmd, args_text(a.Args), t);
        }
        std::optional<std::string> in;
        // An empty attribute stays without a value, so the command gets no pipe. An empty string
        // passed on as a value would open a pipe and close it at once.
        if (!a.Stdin.empty()) in = a.Stdin;
        p = RunCommand(SystemRunnerContext(c), name, a.Cmd, a.CmdAlternatives, a.Args, in, timeout, plan.env);
        p.CIM = plan.mark;
    }
    if (!a.Secret.empty() && p.CIM != "not_run") {
        p.Attributes["secret"] = a.Secret;
        p.Attributes["secret_rule"] = "COMMAND source attribute secret: " + name;
    }
    if (auto st = c.Store().insert_struct(p.Artifact, p.ID, json::Value(p)); !st) {
        return fail(format("could not insert struct: %v", st.error()));
    }
    return p;
}

// The context points into `c`, to its store and its source view, so it must not outlive `c`. The
// Windows root, the WOW64 state and PATHEXT are read once here and copied into the lambdas.
RunnerContext SystemRunnerContext(collector::Collector& c) {
    RunnerContext ctx;
    ctx.store = &c.Store();
    ctx.temp_dir = c.TempDir();
    ctx.windows_root = WindowsRoot();
    collector::View* view = &c.SourceFS();
    // Turns a Windows path into the form the view is asked for: C:\Windows\System32 becomes
    // C/Windows/System32.
    auto view_path = [](const std::string& win) {
        std::string p = win;
        std::replace(p.begin(), p.end(), '\\', '/');
        if (p.size() >= 2 && p[1] == ':') p.erase(1, 1);
        return p;
    };
    LookupFacts facts;
    facts.windows_root = ctx.windows_root;
    facts.wow64 = sys::nt().is_wow64();
    facts.pathext = sys::host().getenv("PATHEXT").value_or("");
    facts.is_dir = [view, view_path](const std::string& p) {
        auto st = view->Stat(view_path(p));
        return st && st->IsDir();
    };
    facts.is_plain_file = [view, view_path](const std::string& p) {
        auto st = view->Stat(view_path(p));
        // A failed Stat counts as no file, and so does any entry with a type bit set, such as a
        // directory or a link.
        return st && (st->mode & doublestar::ModeType) == 0;
    };
    ctx.resolve = [facts](const std::string& name) { return ResolveCommand(name, facts); };
    // A bare name is there when the system directories have it; a path when it exists.
    ctx.exists = [facts](const std::string& name) {
        // A path is tested with isMissing instead, because ResolveCommand returns one unchecked
        // and would report it as found.
        if (name.find_first_of("\\/") == std::string::npos && !(name.size() >= 2 && name[1] == ':')) {
            return ResolveCommand(name, facts).has_value();
        }
        return !isMissing(name);
    };
    ctx.env = [](const std::string& home) { return SystemCommandEnv(home); };
    return ctx;
}

}  // namespace qn::commands
