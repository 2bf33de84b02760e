// quarrion-verify: checks an archive of the collector for the analyst, or salvages the
// complete entries of one whose writer was stopped before it wrote its directory.
#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "store/zip/aes.h"
#include "verify/verify.h"
#include "verify/zip_read.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/utf.h"
#endif

namespace {

// Drives one run from the command line to the exit code: the arguments pick the archive, the
// output form, the password and optional salvaging. Salvaging first walks the damaged archive and
// writes a new one, which then takes the place of the original as the file to verify. Verification
// therefore runs in both modes, and its report decides the final exit code. Errors before that
// point return early, with 2 for bad arguments and 1 for a failed salvage.
constexpr const char* kUsage =
    "usage: quarrion-verify [--password-file F] [--json] ARCHIVE\n"
    "       quarrion-verify --salvage OUT [--password-file F] [--json] ARCHIVE\n"
    "Checks every entry (AES authentication code, CRC-32) and every file record's hashes; exit 0 when\n"
    "everything checks, 1 when anything does not, 2 on a usage error. --salvage writes OUT with every\n"
    "complete entry of an archive that has no central directory, then checks OUT. Without\n"
    "--password-file the archive password of this build is used.\n";

// On Windows argv is ignored in favour of the wide command line, so names outside the current code
// page survive the conversion. If splitting that line fails, argv is the fallback. Both paths
// start at index 1 to drop the program name.
std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> args;
#ifdef _WIN32
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (w != nullptr) {
        for (int i = 1; i < n; ++i) args.push_back(qn::from_wide(w[i]));
        LocalFree(w);
        return args;
    }
#endif
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

int usage(const std::string& why) {
    std::fprintf(stderr, "quarrion-verify: %s\n%s", why.c_str(), kUsage);
    return 2;
}

void print(const std::string& s, std::FILE* to = stdout) { std::fwrite(s.data(), 1, s.size(), to); }

}  // namespace

int main(int argc, char** argv) {
    std::string password_file, salvage_out, archive;
    bool as_json = false;
    auto args = arguments(argc, argv);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--json") {
            as_json = true;
        } else if (a == "--password-file" || a == "--salvage") {
            // The following argument is consumed whatever it looks like, so a value may begin with
            // a dash. When an option is repeated, the last value wins.
            if (i + 1 >= args.size()) return usage(a + " needs a value");
            (a == "--salvage" ? salvage_out : password_file) = args[++i];
        } else if (a == "-h" || a == "--help") {
            print(kUsage);
            return 0;
        } else if (a.starts_with("-") && a != "-") {
            return usage("unknown option " + a);
        } else if (archive.empty()) {
            // A lone "-" also arrives here and counts as an archive name, not as an option.
            archive = a;
        } else {
            return usage("one archive only");
        }
    }
    if (archive.empty()) return usage("no archive given");

    qn::zip::PasswordSource password = qn::zip::archive_password();
    if (!password_file.empty()) {
        // The default password is replaced only after the file was read; a failure ends the run as
        // a usage error, before the archive is opened.
        auto p = qn::verify::PasswordFromFile(password_file);
        if (!p) return usage(p.error().text());
        password = *p;
    }

    std::string target = archive;
    if (!salvage_out.empty()) {
        // The source stays open through both the walk and the write, because the write copies
        // entry bytes out of it. It closes at the end of this block, before the result is
        // verified.
        auto f = qn::verify::ReadFile::open(archive);
        if (!f) {
            print("quarrion-verify: " + f.error().text() + "\n", stderr);
            return 1;
        }
        auto walked = qn::verify::WalkLocalHeaders(**f, password);
        if (!walked) {
            print("quarrion-verify: " + walked.error().text() + "\n", stderr);
            return 1;
        }
        for (const auto& note : walked->notes) print(note + "\n");
        if (auto w = qn::verify::WriteSalvaged(**f, *walked, salvage_out); !w) {
            print("quarrion-verify: " + w.error().text() + "\n", stderr);
            return 1;
        }
        print(qn::format("salvaged %d entries (%d bytes) of %s into %s\n", walked->entries.size(), walked->bytes, archive,
                         salvage_out));
        // From here on the newly written file is checked, so the exit code speaks for the salvaged
        // copy and not for the source.
        target = salvage_out;
    }
    auto report = qn::verify::VerifyArchive(target, password);
    if (!salvage_out.empty() && (!report.incomplete || report.unended)) {
        // A killed writer wrote no incomplete record: whatever it had not finished is missing.
        report.incomplete = "salvaged from an archive without a central directory: what its writer had not finished is missing";
    }
    print(as_json ? qn::verify::ReportJson(report) : qn::verify::ReportText(report));
    // Only problems affect the exit code; the incomplete text set above does not turn a 0 into a
    // 1.
    return report.problems.empty() ? 0 : 1;
}
