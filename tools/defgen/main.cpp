// defgen: checks the artifact definition files and compiles them into C++ data.
//
//   defgen [--out FILE] [--stats] [--root NAME] [--windows-names] [--selection] PATH...
//
// PATH is a definition file or a directory whose *.yaml files are read; all files are read
// in file-name order. Every problem is reported as "file:line: Definition: message"; any
// problem makes the exit status 1 and no output file is written (--stats still prints).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "emit.h"
#include "library.h"
#include "stats.h"

namespace {

int usage() {
    std::cerr << "usage: defgen [--out FILE] [--stats] [--root NAME] [--windows-names] "
                 "[--selection] PATH...\n";
    return 2;
}

bool write_file(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << content;
        if (!f.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, root = "DefaultCollection1";
    bool stats = false, windows_names = false, selection = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--stats") {
            stats = true;
        } else if (a == "--windows-names") {
            windows_names = true;
        } else if (a == "--selection") {
            selection = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            paths.push_back(a);
        }
    }
    if (paths.empty()) return usage();

    defgen::Diagnostics diag;
    const auto files = defgen::library_files(paths, diag);
    const auto defs = defgen::load_files(files, diag);
    defgen::check_library(defs, diag);
    for (const auto& e : diag.errors()) std::cerr << e << "\n";
    // Counts are printed even over a library with errors: they help while it is written.
    if (stats) defgen::print_stats(defs, root, std::cout);
    if (!diag.ok()) {
        std::cerr << "defgen: " << diag.errors().size() << " error(s) in " << files.size()
                  << " file(s)\n";
        if (!out.empty()) std::remove(out.c_str());
        return 1;
    }

    if (windows_names) {
        for (const auto& ld : defs) {
            if (defgen::applies_to(ld.def.SupportedOs, "Windows")) std::cout << ld.def.Name << "\n";
        }
    }
    if (selection) {
        for (const auto* d : defgen::select(defs, {root}, "Windows")) std::cout << d->Name << "\n";
    }
    if (!out.empty() && !write_file(out, defgen::emit_cpp(defs))) {
        std::cerr << "defgen: cannot write " << out << "\n";
        return 1;
    }
    return 0;
}
