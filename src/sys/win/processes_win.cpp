#include <windows.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "sys/processes.h"
#include "sys/unjoined.h"
#include "sys/win/win_error.h"

namespace qn::sys {
namespace {

// Job functions are looked up: a system without them runs commands without a job.
struct JobCalls {
    using Create = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, LPCWSTR);
    using SetInfo = BOOL(WINAPI*)(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD);
    using Assign = BOOL(WINAPI*)(HANDLE, HANDLE);
    using Terminate = BOOL(WINAPI*)(HANDLE, UINT);
    Create create = nullptr;
    SetInfo set_info = nullptr;
    Assign assign = nullptr;
    Terminate terminate = nullptr;
};

const JobCalls& job_calls() {
    static const JobCalls calls = [] {
        JobCalls c;
        HMODULE k = GetModuleHandleW(L"kernel32.dll");
        if (k == nullptr) return c;
        c.create = reinterpret_cast<JobCalls::Create>(reinterpret_cast<void*>(GetProcAddress(k, "CreateJobObjectW")));
        c.set_info = reinterpret_cast<JobCalls::SetInfo>(
            reinterpret_cast<void*>(GetProcAddress(k, "SetInformationJobObject")));
        c.assign = reinterpret_cast<JobCalls::Assign>(
            reinterpret_cast<void*>(GetProcAddress(k, "AssignProcessToJobObject")));
        c.terminate = reinterpret_cast<JobCalls::Terminate>(
            reinterpret_cast<void*>(GetProcAddress(k, "TerminateJobObject")));
        return c;
    }();
    return calls;
}

class WinJob final : public Job {
public:
    explicit WinJob(HANDLE h) : h_(h) {}
    ~WinJob() override { CloseHandle(h_); }  // kill-on-close: the rest of the tree dies here
    Status terminate(std::uint32_t code) override {
        if (!job_calls().terminate(h_, code)) return fail(win::last_error("TerminateJobObject"));
        return ok();
    }
    HANDLE handle() const { return h_; }

private:
    HANDLE h_;
};

// Owns one handle; null and INVALID_HANDLE_VALUE both count as empty. Copying is deleted because
// two owners would close the same handle twice.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE x) : h(x) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = nullptr;
    }
    HANDLE release() {
        HANDLE x = h;
        h = nullptr;
        return x;
    }
};

// Reads one output pipe to its end (every writer gone) into the sink.
void copy_pipe(HANDLE pipe, std::function<void(std::span<const std::uint8_t>)> sink) {
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        DWORD got = 0;
        // When the last writer closes its end ReadFile fails with a broken pipe, so a failure here
        // is the normal end and is not reported.
        if (!ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr) || got == 0) break;
        // Without a sink the data is still read and dropped; otherwise a child with much output
        // would block on a full pipe.
        if (sink) sink(std::span<const std::uint8_t>(buf.data(), got));
    }
    CloseHandle(pipe);
}

class WinChild final : public Child {
public:
    WinChild(PROCESS_INFORMATION pi, HANDLE stdin_write, HANDLE stdin_read, std::thread out, std::thread err)
        : process_(pi.hProcess), pid_(pi.dwProcessId), stdin_write_(stdin_write), stdin_read_(stdin_read),
          out_(std::move(out)), err_(std::move(err)) {
        CloseHandle(pi.hThread);
    }
    ~WinChild() override {
        // Copiers still reading (a holder of the pipes survived) are left to end by themselves.
        keepUnjoined(std::move(out_));
        keepUnjoined(std::move(err_));
        std::lock_guard lk(mu_);
        stdin_write_.reset();
        stdin_read_.reset();
        CloseHandle(process_);
    }
    std::uint32_t pid() const override { return pid_; }
    Status wait() override {
        WaitForSingleObject(process_, INFINITE);
        if (out_.joinable()) out_.join();
        if (err_.joinable()) err_.join();
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) return fail(win::last_error("GetExitCodeProcess"));
        if (code != 0) return fail(Error("exit status " + std::to_string(code)));
        return ok();
    }
    Status terminate() override {
        if (!TerminateProcess(process_, 1)) return fail(win::last_error("TerminateProcess"));
        return ok();
    }
    Result<std::size_t> write_stdin(std::span<const std::uint8_t> data) override {
        HANDLE h;
        {
            std::lock_guard lk(mu_);
            h = stdin_write_.h;
        }
        if (h == nullptr) return fail(Error("the pipe was closed"));
        DWORD wrote = 0;
        if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &wrote, nullptr)) {
            return fail(win::last_error("write |1"));
        }
        return static_cast<std::size_t>(wrote);
    }
    Status close_stdin() override {
        std::lock_guard lk(mu_);
        HANDLE h = stdin_write_.release();
        if (h != nullptr && !CloseHandle(h)) return fail(win::last_error("close |1"));
        return ok();
    }
    void close_stdin_reader() override {
        std::lock_guard lk(mu_);
        stdin_read_.reset();
    }

private:
    HANDLE process_;
    DWORD pid_;
    std::mutex mu_;
    Handle stdin_write_, stdin_read_;
    std::thread out_, err_;
};

// The command line and environment block CreateProcessW wants.
std::vector<wchar_t> env_block(const std::vector<std::string>& env) {
    std::vector<wchar_t> block;
    for (const auto& e : env) {
        auto w = to_wide(e);
        block.insert(block.end(), w.begin(), w.end());
        block.push_back(L'\0');
    }
    // Each entry ends in a null and one more null ends the block: A=1 and B=2 become A=1\0B=2\0\0,
    // and an empty list becomes two nulls. An empty entry would end the block early.
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

class WinProcesses final : public Processes {
public:
    Result<std::unique_ptr<Job>> new_kill_on_close_job() override {
        const JobCalls& c = job_calls();
        if (!c.create || !c.set_info || !c.assign || !c.terminate) return fail(Error("job objects are not available"));
        // Null attributes make the handle non-inheritable. A copy inherited by a child would keep
        // the job open after WinJob closes its own, and the kill on close would not happen.
        HANDLE h = c.create(nullptr, nullptr);
        if (h == nullptr) return fail(win::last_error("CreateJobObject"));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
        info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!c.set_info(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
            Error e = win::last_error("SetInformationJobObject");
            CloseHandle(h);
            return fail(e);
        }
        return std::unique_ptr<Job>(new WinJob(h));
    }

    Status assign(Job& job, Child& child) override {
        // Reopens by pid with just the rights the assignment needs. The pid cannot pass to another
        // process meanwhile, since the WinChild keeps its process handle open.
        HANDLE p = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, child.pid());
        if (p == nullptr) return fail(win::last_error("OpenProcess " + std::to_string(child.pid()) + " for the job"));
        BOOL done = job_calls().assign(static_cast<WinJob&>(job).handle(), p);
        Error e = done ? Error() : win::last_error("AssignProcessToJobObject " + std::to_string(child.pid()));
        CloseHandle(p);
        if (!done) return fail(e);
        return ok();
    }

    Result<std::unique_ptr<Child>> start(const StartSpec& spec) override {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle out_r, out_w, err_r, err_w, in_r, in_w;
        if (!CreatePipe(&out_r.h, &out_w.h, &inherit, 0) || !CreatePipe(&err_r.h, &err_w.h, &inherit, 0)) {
            return fail(win::last_error("CreatePipe"));
        }
        // CreateProcessW below passes on inheritable handles, so the parent's ends are taken out.
        // A child holding the write end of its own stdin would never read end of file.
        SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);
        if (spec.stdin_pipe) {
            if (!CreatePipe(&in_r.h, &in_w.h, &inherit, 0)) {
                Error e = win::last_error("CreatePipe");
                return fail(Error(e.text(), e).with_identity(ErrNoStdinPipe()));
            }
            SetHandleInformation(in_w.h, HANDLE_FLAG_INHERIT, 0);
        } else {
            in_r.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr);
            if (in_r.h == INVALID_HANDLE_VALUE) {
                in_r.h = nullptr;
                return fail(win::last_error("open NUL"));
            }
        }
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = in_r.h;
        si.hStdOutput = out_w.h;
        si.hStdError = err_w.h;
        PROCESS_INFORMATION pi{};
        std::wstring program = to_wide(spec.program);
        std::wstring line = to_wide(spec.command_line);
        // CreateProcessW may write into the command line, so it gets a writable, null-terminated
        // copy.
        std::vector<wchar_t> line_buf(line.begin(), line.end());
        line_buf.push_back(L'\0');
        std::wstring cwd = to_wide(spec.cwd);
        auto env = env_block(spec.env);
        // The new process group keeps a Ctrl+C in the console from reaching the child. An empty
        // cwd leaves the child in the parent's current directory.
        BOOL started = CreateProcessW(program.c_str(), line_buf.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, env.data(),
                                      cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
        if (!started) return fail(win::last_error("exec: \"" + spec.program + "\""));
        // Only the child holds its ends now, so the pipes end when it (and its children) do.
        out_w.reset();
        err_w.reset();
        HANDLE keep_in_r = nullptr;
        if (spec.stdin_pipe) keep_in_r = in_r.release();
        else in_r.reset();
        std::thread out(copy_pipe, out_r.release(), spec.on_stdout);
        std::thread err(copy_pipe, err_r.release(), spec.on_stderr);
        return std::unique_ptr<Child>(
            new WinChild(pi, spec.stdin_pipe ? in_w.release() : nullptr, keep_in_r, std::move(out), std::move(err)));
    }

    std::uint32_t console_output_cp() override {
        UINT cp = GetConsoleOutputCP();
        // GetConsoleOutputCP gives 0 when the process has no console; the OEM code page stands in.
        return cp != 0 ? cp : GetOEMCP();
    }

    Result<CodePageInfo> code_page_info(std::uint32_t cp) override {
        CPINFO info{};
        if (!GetCPInfo(cp, &info)) return fail(win::last_error("GetCPInfo"));
        CodePageInfo out;
        out.max_char_size = info.MaxCharSize;
        // LeadByte holds pairs of first and last lead byte, ended by a pair of zeros. For code
        // page 932 the bytes 81 9F E0 FC 00 00 (hex) give two ranges.
        for (int i = 0; i + 1 < MAX_LEADBYTES && i < 12; i += 2) {
            if (info.LeadByte[i] == 0 && info.LeadByte[i + 1] == 0) break;
            out.lead_bytes.emplace_back(info.LeadByte[i], info.LeadByte[i + 1]);
        }
        return out;
    }

    Result<std::u16string> to_utf16(std::uint32_t cp, std::span<const std::uint8_t> bytes) override {
        // MultiByteToWideChar treats a zero length as an error, so empty input is answered here.
        if (bytes.empty()) return std::u16string();
        auto src = reinterpret_cast<const char*>(bytes.data());
        // The first call only measures. With an explicit length no terminator is added, so n is
        // the size of the text alone in UTF-16 units.
        int n = MultiByteToWideChar(cp, 0, src, static_cast<int>(bytes.size()), nullptr, 0);
        if (n <= 0) return fail(Error("MultiByteToWideChar failed"));
        std::u16string out(static_cast<std::size_t>(n), u'\0');
        int m = MultiByteToWideChar(cp, 0, src, static_cast<int>(bytes.size()), reinterpret_cast<wchar_t*>(out.data()), n);
        if (m <= 0) return fail(Error("MultiByteToWideChar failed"));
        out.resize(static_cast<std::size_t>(m));
        return out;
    }
};

}  // namespace

Processes& real_processes() {
    static WinProcesses p;
    return p;
}

}  // namespace qn::sys
