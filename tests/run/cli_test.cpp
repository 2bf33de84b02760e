/*
 * Table-driven checks of parse_command_line, which takes the whole argument list, program name
 * first, and returns a result with ok, output and options. One table holds accepted command lines
 * and compares options.output_dir, the other holds rejected ones and compares the full output
 * text. Nothing is printed or exited here, so a case is just its arguments and the expected
 * string.
 */
#include <gtest/gtest.h>

#include "run/cli.h"

namespace qn::run {
namespace {

// Compared character for character, so the tab and the final newline count as well.
const std::string kUsage =
    "Usage of q.exe:\n  -o string\n    \tOutput directory for dossier and log file\n";

TEST(CommandLine, AcceptsTheOutputOptionInEveryForm) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"q.exe"}, ""},
        {{"q.exe", "-o", "D:\\out"}, "D:\\out"},
        {{"q.exe", "-o=D:\\out"}, "D:\\out"},
        {{"q.exe", "--o", "E:\\x y"}, "E:\\x y"},
        {{"q.exe", "--o=E:\\x"}, "E:\\x"},
        {{"q.exe", "-o", "a", "-o", "b"}, "b"},          // the last one counts
        {{"q.exe", "-o", "-weird"}, "-weird"},           // a value may start with a dash
        {{"q.exe", "-o="}, ""},                          // explicitly empty
        {{"q.exe", "--"}, ""},                           // ends the options; nothing follows
    };
    for (const auto& c : cases) {
        auto r = parse_command_line(c.args);
        // Prints the argument count, since the first case has no args[1] to show.
        ASSERT_TRUE(r.ok) << c.args.size() << " " << r.output;
        EXPECT_EQ(r.options.output_dir, c.want);
    }
}

TEST(CommandLine, BadCommandLinesPrintTheReasonThenTheUsage) {
    // Asking for help counts as not ok too, but has no reason line to print before the usage.
    struct Case {
        std::vector<std::string> args;
        std::string first_line;  // empty: the usage alone
    } cases[] = {
        {{"q.exe", "-h"}, ""},
        {{"q.exe", "-help"}, ""},
        {{"q.exe", "--help"}, ""},
        {{"q.exe", "-x"}, "flag provided but not defined: -x"},
        {{"q.exe", "-output", "d"}, "flag provided but not defined: -output"},
        {{"q.exe", "-o"}, "flag needs an argument: -o"},
        {{"q.exe", "---o", "d"}, "bad flag syntax: ---o"},
        {{"q.exe", "-=d"}, "bad flag syntax: -=d"},
        // A stray word is an error, not the end of the options: "D:\out -o X" must not
        // quietly write into the working directory.
        {{"q.exe", "D:\\out", "-o", "X"},
         "unexpected argument \"D:\\\\out\": quarrion takes no arguments (the output directory is given with -o)"},
        {{"q.exe", "-o", "X", "extra"},
         "unexpected argument \"extra\": quarrion takes no arguments (the output directory is given with -o)"},
        {{"q.exe", "--", "-x"},
         "unexpected argument \"-x\": quarrion takes no arguments (the output directory is given with -o)"},
        {{"q.exe", "-"}, "unexpected argument \"-\": quarrion takes no arguments (the output directory is given with -o)"},
    };
    for (const auto& c : cases) {
        auto r = parse_command_line(c.args);
        // Indexing args[1] is fine in this table: each case has at least one argument after the
        // program name.
        ASSERT_FALSE(r.ok) << c.args[1];
        // For "-x" this gives "flag provided but not defined: -x", a newline, then the usage; for
        // "-h" just the usage.
        std::string want = c.first_line.empty() ? kUsage : c.first_line + "\n" + kUsage;
        EXPECT_EQ(r.output, want);
    }
}

}  // namespace
}  // namespace qn::run
