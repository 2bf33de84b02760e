/*
 * Turns the argument list into options, or into the text to print instead. The parser walks the
 * arguments from left to right, and the first problem ends it through failure(), which puts the
 * message ahead of the usage; ok is set only when the whole list has passed.
 */
#include "run/cli.h"

#include "base/text.h"

namespace qn::run {
namespace {

constexpr const char* kOutputHelp = "Output directory for dossier and log file";

std::string usage(const std::string& program) {
    return "Usage of " + program + ":\n  -o string\n    \t" + kOutputHelp + "\n";
}

ParseResult failure(const std::string& program, const std::string& message) {
    ParseResult r;
    // Help passes an empty message and so gets the bare usage, still with ok false.
    r.output = message.empty() ? usage(program) : message + "\n" + usage(program);
    return r;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
    const std::string program = args.empty() ? "quarrion" : args[0];
    ParseResult r;
    // The program takes no arguments: a stray word (a path meant for -o, say) must not be
    // ignored, or the archive lands in the working directory, perhaps on the evidence drive.
    auto stray = [&](const std::string& a) {
        return failure(program, "unexpected argument " + quote(a) + ": quarrion takes no arguments (the output "
                                                                    "directory is given with -o)");
    };
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The length test also covers "" and a lone "-", and keeps a[1] below in range.
        if (a.size() < 2 || a[0] != '-') return stray(a);
        std::size_t dashes = 1;
        if (a[1] == '-') {
            if (a.size() == 2) {  // "--" ends the options; nothing may follow
                if (i + 1 < args.size()) return stray(args[i + 1]);
                break;
            }
            dashes = 2;
        }
        std::string name = a.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failure(program, "bad flag syntax: " + a);
        }
        std::string value;
        bool has_value = false;
        // Splits at the first '=' only: "-o=a=b" gives "a=b", and "-o=" gives an empty value
        // without taking the next argument.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "h" || name == "help") return failure(program, "");
        if (name != "o") return failure(program, "flag provided but not defined: -" + name);
        if (!has_value) {
            if (i + 1 >= args.size()) return failure(program, "flag needs an argument: -" + name);
            // Taken as it stands, even with a leading dash: "-o -h" sets the directory to "-h".
            value = args[++i];
        }
        // With -o repeated, the last one wins.
        r.options.output_dir = value;
    }
    r.ok = true;
    return r;
}

}  // namespace qn::run
