#pragma once
// The analyst's check of an archive: every entry authenticated and its CRC-32 checked,
// every file record's digests compared with the entry it names, the incomplete record
// read. Problems are findings, never crashes: the archive is untrusted input.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/zip/aes.h"

namespace qn::verify {

struct Problem {
    std::string entry;  // the entry or record it concerns; the archive's path for the whole
    std::string text;
};

struct Report {
    int entries = 0;  // in the directory
    int records = 0;  // file records checked against their entries
    std::vector<Problem> problems;
    std::optional<std::string> incomplete;  // the reason summary/incomplete.json gives
    // No incomplete record, and no summary/sizes.json either, which every run that reaches
    // its end writes: the run stopped before it could say why (incomplete then says so).
    bool unended = false;
};

Report VerifyArchive(const std::string& path, const zip::PasswordSource& password);

// "N entries, N records checked, N problems; incomplete: <reason>" (or "; complete").
std::string SummaryLine(const Report& r);
// The problems one per line, then the summary line.
std::string ReportText(const Report& r);
// The same as one JSON object.
std::string ReportJson(const Report& r);

// A password read from a file: its bytes, without a final line break.
Result<zip::PasswordSource> PasswordFromFile(const std::string& path);

}  // namespace qn::verify
