#pragma once
// Starting command children: pipes, a kill-on-close job per command, waiting, killing,
// and the console code page facts the output's UTF-8 copies need.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qn::sys {

// A kill-on-close job: every process in it dies when the job is closed (destroyed).
class Job {
public:
    virtual ~Job() = default;
    virtual Status terminate(std::uint32_t exit_code) = 0;
};

class Child {
public:
    virtual ~Child() = default;
    virtual std::uint32_t pid() const = 0;
    // Until the process has exited and every holder of its output pipes closed them; an
    // error "exit status N" for a non-zero exit.
    virtual Status wait() = 0;
    // The process itself.
    virtual Status terminate() = 0;
    // Its standard input, when it was started with a pipe: writes to the write end, closes
    // it, and closes our copy of the read end (which releases a blocked write once the
    // child and its children have gone).
    virtual Result<std::size_t> write_stdin(std::span<const std::uint8_t> data) = 0;
    virtual Status close_stdin() = 0;
    virtual void close_stdin_reader() = 0;
};

struct StartSpec {
    std::string program;       // full path
    std::string command_line;  // the whole line, program first
    std::string cwd;
    std::vector<std::string> env;  // "NAME=value"
    bool stdin_pipe = false;       // else the null device
    // Called from the copier threads with each piece of output.
    std::function<void(std::span<const std::uint8_t>)> on_stdout, on_stderr;
};

struct CodePageInfo {
    std::uint32_t max_char_size = 1;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> lead_bytes;  // ranges, inclusive
};

class Processes {
public:
    virtual ~Processes() = default;
    // An error when the job functions are missing or a call fails (with its text).
    virtual Result<std::unique_ptr<Job>> new_kill_on_close_job() = 0;
    virtual Status assign(Job& job, Child& child) = 0;
    // With a pipe for stdin, the pipe is made here: its failure carries `no_stdin_pipe`.
    virtual Result<std::unique_ptr<Child>> start(const StartSpec& spec) = 0;
    // GetConsoleOutputCP, else GetOEMCP.
    virtual std::uint32_t console_output_cp() = 0;
    virtual Result<CodePageInfo> code_page_info(std::uint32_t cp) = 0;
    virtual Result<std::u16string> to_utf16(std::uint32_t cp, std::span<const std::uint8_t> bytes) = 0;
};

// "no pipe for its standard input": the start failed making the stdin pipe.
const Error& ErrNoStdinPipe();

Processes& processes();
void set_processes(Processes* p);  // nullptr restores the real one

}  // namespace qn::sys
