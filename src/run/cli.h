#pragma once
// The command line: one option, -o, parsed with the conventions responders know from
// Go-style tools (-o dir, -o=dir, --o dir; -h prints the usage).
#include <string>
#include <vector>

namespace qn::run {

struct CommandLine {
    std::string output_dir;
};

struct CommandLineError {
    std::string message;  // printed to standard error, then the usage; exit status 2
};

// args[0] is the program name as invoked.
// Returns the parsed options, or the text to print before exiting with status 2.
struct ParseResult {
    bool ok = false;
    CommandLine options;
    std::string output;  // text for standard error when !ok
};

ParseResult parse_command_line(const std::vector<std::string>& args);

}  // namespace qn::run
