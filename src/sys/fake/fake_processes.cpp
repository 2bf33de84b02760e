/*
 * Plays child processes with threads. start asks the script what a child should do and launches a
 * runner that emits the output, drains stdin and sets the exit code, while the caller waits,
 * writes or kills through a proxy. Both sides meet in one State, guarded by its mutex, and every
 * change to it is announced on its condition variable. Proxies own the children and jobs refer to
 * them weakly, so dropping a proxy ends its child even if a job still lists it.
 */
#include "sys/fake/fake_processes.h"

#include <thread>

namespace qn::sys::fake {

class FakeChild final {
public:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool exited = false, killed = false, stdin_closed = false, reader_closed = false;
        int code = 0;
        std::string pipe;  // stdin bytes not yet read
        std::string read;
    };
    std::shared_ptr<State> st = std::make_shared<State>();
    std::uint32_t id;
    std::size_t capacity;
    std::thread runner;
    FakeProcesses* owner;
    std::size_t index;

    FakeChild(std::uint32_t pid, std::size_t cap, FakeProcesses* o, std::size_t i)
        : id(pid), capacity(cap), owner(o), index(i) {}
    // The hard kill must come before the join: a hanging script, or one still reading stdin, would
    // otherwise never let its thread finish.
    ~FakeChild() {
        kill_hard();
        if (runner.joinable()) runner.join();
    }
    std::uint32_t pid() const { return id; }
    // A non-zero exit code is returned as an error. It does not join the runner, which stores
    // stdin_read after setting exited; only destroying the child is sure to wait for that.
    Status wait() {
        std::unique_lock lk(st->mu);
        st->cv.wait(lk, [&] { return st->exited; });
        if (st->code != 0) return fail(Error("exit status " + std::to_string(st->code)));
        return ok();
    }
    Status terminate() {
        std::lock_guard lk(st->mu);
        // A child that ignores the request still reports success, so callers learn the outcome
        // only from wait or by closing the job.
        if (!ignore_kill) st->killed = true;
        st->cv.notify_all();
        return ok();
    }
    void kill_hard() {
        std::lock_guard lk(st->mu);
        st->killed = true;
        st->cv.notify_all();
    }
    // Blocks while the pipe is full and may take only part of the data: with capacity 8, 6 bytes
    // pending and 5 offered, it stores 2 and returns 2, leaving the rest to the caller.
    Result<std::size_t> write_stdin(std::span<const std::uint8_t> data) {
        std::unique_lock lk(st->mu);
        st->cv.wait(lk, [&] { return st->pipe.size() < capacity || st->reader_closed || st->stdin_closed; });
        if (st->reader_closed && (st->exited || st->killed)) return fail(Error("write |1: The pipe is being closed."));
        if (st->stdin_closed) return fail(Error("the pipe was closed"));
        std::size_t n = std::min(data.size(), capacity - st->pipe.size());
        st->pipe.append(reinterpret_cast<const char*>(data.data()), n);
        st->cv.notify_all();
        return n;
    }
    Status close_stdin() {
        std::lock_guard lk(st->mu);
        st->stdin_closed = true;
        st->cv.notify_all();
        return ok();
    }
    void close_stdin_reader() {
        std::lock_guard lk(st->mu);
        st->reader_closed = true;
        st->cv.notify_all();
    }
    bool ignore_kill = false;
};

namespace {

class ChildProxy final : public Child {
public:
    explicit ChildProxy(std::shared_ptr<FakeChild> c) : c_(std::move(c)) {}
    std::uint32_t pid() const override { return c_->pid(); }
    Status wait() override { return c_->wait(); }
    Status terminate() override { return c_->terminate(); }
    Result<std::size_t> write_stdin(std::span<const std::uint8_t> d) override { return c_->write_stdin(d); }
    Status close_stdin() override { return c_->close_stdin(); }
    void close_stdin_reader() override { c_->close_stdin_reader(); }
    std::shared_ptr<FakeChild> c_;
};

// Ends its members with kill_hard, so ignore_kill does not protect them. Destroying the job has
// the same effect as terminating it.
class FakeJob final : public Job {
public:
    std::vector<std::weak_ptr<FakeChild>> members;
    bool closed = false;
    ~FakeJob() override { kill_all(); }
    Status terminate(std::uint32_t) override {
        kill_all();
        return ok();
    }
    void kill_all() {
        for (auto& w : members) {
            // Children already destroyed fail to lock and are skipped.
            if (auto c = w.lock()) c->kill_hard();
        }
    }
};

}  // namespace

Result<std::unique_ptr<Job>> FakeProcesses::new_kill_on_close_job() {
    if (!jobs) return fail(Error("job objects are not available"));
    return std::unique_ptr<Job>(new FakeJob());
}

Status FakeProcesses::assign(Job& job, Child& child) {
    // The casts are unchecked: both objects must come from this class's own factory methods.
    static_cast<FakeJob&>(job).members.push_back(static_cast<ChildProxy&>(child).c_);
    return ok();
}

Result<std::unique_ptr<Child>> FakeProcesses::start(const StartSpec& spec) {
    // Returns before the script runs and before anything is recorded, so a failed start leaves no
    // entry in started.
    if (start_error) return fail(*start_error);
    FakeScript s = script ? script(spec) : FakeScript{};
    std::size_t index;
    {
        std::lock_guard lk(mu);
        started.push_back(spec);
        stdin_read.emplace_back();
        // The index links the child to its stdin_read slot and gives its pid: the child with index
        // 2 gets 1002.
        index = stdin_read.size() - 1;
    }
    // Shared so that a job can reach it through a weak pointer.
    auto child = std::shared_ptr<FakeChild>(new FakeChild(static_cast<std::uint32_t>(1000 + index), pipe_capacity, this, index));
    child->ignore_kill = s.ignore_kill;
    auto st = child->st;
    bool pipe = spec.stdin_pipe;
    // The script and spec are captured by copy because the thread can outlive this call. It also
    // uses this object at its end, so the object must outlive its children.
    child->runner = std::thread([this, s, spec, st, pipe, index] {
        if (!s.out.empty() && spec.on_stdout) {
            spec.on_stdout(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.out.data()), s.out.size()));
        }
        if (!s.err.empty() && spec.on_stderr) {
            spec.on_stderr(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.err.data()), s.err.size()));
        }
        // Locked only after the output callbacks, so a callback may itself write to the child or
        // terminate it without deadlock.
        std::unique_lock lk(st->mu);
        if (pipe && s.read_stdin) {
            // Read until the writer closes, or a kill.
            for (;;) {
                st->cv.wait(lk, [&] { return !st->pipe.empty() || st->stdin_closed || st->killed; });
                // Drains before testing for the end, so bytes written just before the close are
                // kept. The notify wakes a writer waiting for room.
                st->read += st->pipe;
                st->pipe.clear();
                st->cv.notify_all();
                if (st->stdin_closed || st->killed) break;
            }
        }
        if (s.hang) st->cv.wait(lk, [&] { return st->killed; });
        // A kill seen before this point gives code 1, whatever exit code the script chose.
        st->code = st->killed ? 1 : s.exit_code;
        st->exited = true;
        st->cv.notify_all();
        std::string read = st->read;
        // Released before taking the outer mutex, so the runner never holds both and no lock order
        // arises.
        lk.unlock();
        std::lock_guard olk(mu);
        stdin_read[index] = read;
        if (st->killed) ++killed;
    });
    return std::unique_ptr<Child>(new ChildProxy(child));
}

Result<CodePageInfo> FakeProcesses::code_page_info(std::uint32_t c) {
    auto it = cp_infos.find(c);
    if (it == cp_infos.end()) return fail(Error("GetCPInfo: The parameter is incorrect."));
    return it->second;
}

Result<std::u16string> FakeProcesses::to_utf16(std::uint32_t c, std::span<const std::uint8_t> bytes) {
    if (convert) return convert(c, bytes);
    std::u16string out;
    // Without a converter each byte becomes the code unit of the same value, so 0xE9 gives U+00E9
    // whatever the code page.
    for (auto b : bytes) out.push_back(static_cast<char16_t>(b));
    return out;
}

}  // namespace qn::sys::fake
