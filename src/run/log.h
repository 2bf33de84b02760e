#pragma once
// The run's log: one line per message ("2024/03/05 14:07:09 driver.cpp:42: text"),
// written whole under one lock to wherever the log currently goes: standard error
// before the log file exists, then the file, then the file and the archive's log sink,
// then the file again, finally nowhere.
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace qn::logging {

// Where log lines go besides the file (the zip store's log sink).
class Writer {
public:
    virtual ~Writer() = default;
    virtual Status write_log(std::string_view line) = 0;
};

// Opens the log file (append, created 0600, not inherited). On failure prints
// "Could not open logfile open <path>: <system's reason>" where the log still goes
// and carries on.
void setup_logging(const std::string& path);
void add_logger(Writer* w);
void reset_logger();
void close_logging();
bool has_logfile();
// Back to the state at process start: no file, lines to standard error.
void reset_logging();

// One log line; `file` is the writing source file (its base name is printed).
void log_line(const char* file, int line, std::string_view message);
// One log line plus the message alone on standard output.
void log_print(std::string_view message);
// Text on standard output only (not a log line).
void print(std::string_view text);
// Text on standard error only.
void print_err(std::string_view text);
// One line in the log format to `w` only.
Status log_to(Writer& w, const char* file, int line, std::string_view message);

// The line as it would be written (exposed for tests).
std::string format_line(const char* file, int line, std::string_view message);

// Replaceable for tests: where standard output / standard error text goes.
struct Streams {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;
};
void set_streams(Streams s);  // empty functions restore the real streams

}  // namespace qn::logging

#define QN_LOG(...) ::qn::logging::log_line(__FILE__, __LINE__, ::qn::format(__VA_ARGS__))
#define QN_LOGPRINT(...) ::qn::logging::log_print(::qn::format(__VA_ARGS__))
