/*
 * Sends log lines to the current destination, which one State holds together with the open file,
 * the extra sink and the replaceable streams. log_line and log_print format their text first and
 * then take the State's mutex; emit, write_err and write_out expect it to be held already. The
 * setup and reset functions switch the destination, normally from standard error to the file, to
 * file and sink, back to the file and then to nowhere.
 */
#include "run/log.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/timefmt.h"

#ifdef _WIN32
#include "sys/win/log_file_win.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qn::logging {
namespace {

#ifdef _WIN32
using LogFile = sys::win::LogFile;
#else
class LogFile {
public:
    static Result<std::unique_ptr<LogFile>> open(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
        // The constructor is private, so std::make_unique could not call it.
        return std::unique_ptr<LogFile>(new LogFile(fd, path));
    }
    ~LogFile() { ::close(fd_); }
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    Status write(std::string_view text) {
        // One call may take only part of the text: if 60 of 100 bytes are written, the next round
        // sends the other 40. A call broken off by a signal is repeated, and a result of 0 counts
        // as a failure, as retrying it could loop forever.
        while (!text.empty()) {
            const ssize_t got = ::write(fd_, text.data(), text.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return fail("write " + path_ + ": " + std::strerror(errno));
            if (got == 0) return fail("write " + path_ + ": short write");
            text.remove_prefix(static_cast<std::size_t>(got));
        }
        return ok();
    }

private:
    LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};
#endif

enum class Dest { Stderr, File, FileAndWriter, Nowhere };

struct State {
    std::mutex mu;
    Dest dest = Dest::Stderr;
    std::unique_ptr<LogFile> file;
    // Borrowed, not owned: the sink must stay alive until reset_logger or close_logging has
    // removed it.
    Writer* writer = nullptr;
    Streams streams;
};

State& state() {
    // Built on first use, so logging also works from the initialisers of other files' globals.
    static State s;
    return s;
}

// The caller holds s.mu, which is not recursive: a replacement stream that logs from its callback
// would lock it again.
void write_err(State& s, std::string_view text) {
    if (s.streams.err) {
        s.streams.err(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

void write_out(State& s, std::string_view text) {
    if (s.streams.out) {
        s.streams.out(text);
    } else {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
}

// Accepts both separators whatever the platform: "src/run/driver.cpp" and "src\run\driver.cpp"
// both give "driver.cpp", and a name without a separator is kept whole.
std::string base_name(const char* file) {
    std::string_view f(file ? file : "");
    auto slash = f.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

// Writes one whole line under the lock; the file first, so a failing store never
// keeps a line from the file.
void emit(State& s, const std::string& text) {
    switch (s.dest) {
        case Dest::Stderr:
            write_err(s, text);
            break;
        case Dest::File:
            if (s.file) (void)s.file->write(text);
            break;
        case Dest::FileAndWriter:
            if (s.file) (void)s.file->write(text);
            if (s.writer) (void)s.writer->write_log(text);
            break;
        case Dest::Nowhere:
            break;
    }
}

}  // namespace

std::string format_line(const char* file, int line, std::string_view message) {
    std::string out = log_stamp(Time::now());
    out += ' ';
    out += base_name(file);
    out += ':';
    out += std::to_string(line);
    out += ": ";
    out += message;
    // A message that already ends in a newline gets no second one, so "text" and "text\n" give the
    // same line.
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

void set_streams(Streams s) {
    auto& st = state();
    std::lock_guard lock(st.mu);
    st.streams = std::move(s);
}

void setup_logging(const std::string& path) {
    auto& s = state();
    auto f = LogFile::open(path);
    std::lock_guard lock(s.mu);
    if (!f) {
        // Uses emit because log_line would lock the mutex again. The destination stays as it was.
        emit(s, format_line(__FILE__, __LINE__, "Could not open logfile " + f.error().message()));
        return;
    }
    s.file = std::move(*f);
    s.dest = Dest::File;
}

// Without an open file the lines reach the writer alone. A later setup_logging would switch back
// to the file only.
void add_logger(Writer* w) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.writer = w;
    s.dest = Dest::FileAndWriter;
}

void reset_logger() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.writer = nullptr;
    // With no file open the lines are dropped from here on, not sent back to standard error.
    s.dest = s.file ? Dest::File : Dest::Nowhere;
}

void close_logging() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.writer = nullptr;
    s.dest = Dest::Nowhere;
    s.file.reset();
}

void reset_logging() {
    // Takes the mutex itself, so it has to run before the lock below. Streams replaced through
    // set_streams stay replaced.
    close_logging();
    auto& s = state();
    std::lock_guard lock(s.mu);
    s.dest = Dest::Stderr;
}

bool has_logfile() {
    auto& s = state();
    std::lock_guard lock(s.mu);
    return s.file != nullptr;
}

void log_line(const char* file, int line, std::string_view message) {
    auto& s = state();
    std::string text = format_line(file, line, message);
    std::lock_guard lock(s.mu);
    emit(s, text);
}

void log_print(std::string_view message) {
    auto& s = state();
    std::string text = format_line(__FILE__, __LINE__, message);
    std::string plain(message);
    if (plain.empty() || plain.back() != '\n') plain += '\n';
    // One lock covers both outputs, so text from other threads cannot come between them. The
    // position in the logged line is this function's, not the caller's.
    std::lock_guard lock(s.mu);
    emit(s, text);
    write_out(s, plain);
}

void print(std::string_view text) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    write_out(s, text);
}

void print_err(std::string_view text) {
    auto& s = state();
    std::lock_guard lock(s.mu);
    write_err(s, text);
}

// Bypasses the State, so it works whatever the destination is, even after close_logging; guarding
// against concurrent writes is left to w.
Status log_to(Writer& w, const char* file, int line, std::string_view message) {
    return w.write_log(format_line(file, line, message));
}

}  // namespace qn::logging
