// ntfsgen: adds to a freshly made NTFS image (mkntfs) the cases a mounted volume cannot
// make, through libntfs-3g, and prints what each made path must read as.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "image.h"
#include "manifest.h"
#include "scenarios.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: ntfsgen [-o MANIFEST] IMAGE [SCENARIO...]\n"
                 "Adds each scenario (all of them when none is named, or for \"all\") to IMAGE, in a\n"
                 "directory named after it, and prints the manifest (or writes it to MANIFEST).\n"
                 "Scenarios:\n");
    for (const auto& s : ntfsgen::scenarios()) std::fprintf(out, "  %-11s %s\n", s.name, s.summary);
}

}  // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "C.UTF-8");
    std::string image, manifestPath;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "-o" && i + 1 < argc) {
            // Reached only when a value follows: a trailing -o falls through to the next branch
            // and is refused with exit status 2.
            manifestPath = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            usage(stderr);
            return 2;
        } else if (image.empty()) {
            image = a;
        } else {
            wanted.push_back(a);
        }
    }
    if (image.empty()) {
        usage(stderr);
        return 2;
    }
    // Walks the table, not the command line, so the table's order holds and a scenario named twice
    // runs once: "stale attrlist" still runs attrlist first. The order matters because stale
    // leaves a free record that another scenario could take.
    std::vector<const ntfsgen::Scenario*> run;
    for (const auto& s : ntfsgen::scenarios()) {
        bool take = wanted.empty();
        for (const auto& w : wanted) take = take || w == "all" || w == s.name;
        if (take) run.push_back(&s);
    }
    // Checked before the image is opened, so a misspelt name ends the run with the image
    // untouched.
    for (const auto& w : wanted) {
        bool known = w == "all";
        for (const auto& s : ntfsgen::scenarios()) known = known || w == s.name;
        if (!known) {
            std::fprintf(stderr, "ntfsgen: no scenario named %s\n", w.c_str());
            return 2;
        }
    }

    ntfs_log_set_handler(ntfs_log_handler_stderr);
    try {
        ntfsgen::Manifest manifest;
        {
            ntfsgen::Volume v(image, true);
            for (const auto* s : run) s->make(v, manifest);
            v.close();
        }
        // Facts come from the volume as written, mounted again read-only; aliases are
        // looked up as Windows would, ignoring case (which libntfs-3g then does in POSIX
        // names, too, so only for them).
        for (const bool aliases : {false, true}) {
            ntfsgen::Volume v(image, false);
            if (aliases) ntfs_set_ignore_case(v.raw());
            // Each entry is described in exactly one of the two passes and in place, so the
            // manifest keeps the order in which the scenarios listed things.
            for (auto& e : manifest)
                if ((e.kind == "alias") == aliases) ntfsgen::describe(v, e);
            v.close();
        }
        // Needs both passes finished, since it compares the record found through an alias with the
        // one found through its target.
        ntfsgen::checkAliases(manifest);
        const std::string text = ntfsgen::format(manifest);
        // Opened only after the checks have passed, so a run that fails in them leaves an earlier
        // manifest file as it was.
        FILE* out = manifestPath.empty() ? stdout : std::fopen(manifestPath.c_str(), "w");
        // Buffered text may reach the file only in fclose, so its result counts as well.
        if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
            (out != stdout && std::fclose(out) != 0)) {
            std::fprintf(stderr, "ntfsgen: cannot write the manifest\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ntfsgen: %s\n", e.what());
        return 1;
    }
    return 0;
}
