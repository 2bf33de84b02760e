#pragma once
// The expansion's side of globbing: patterns that name an alternate data stream after
// their last name ("C/Users/*/Downloads/**8:Zone.Identifier"), and the judgement of a
// walk's result (what is logged and recorded, whether the matches are used).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/quarrion.h"
#include "doublestar/fs.h"
#include "doublestar/glob.h"

namespace qn::doublestar {

// Stream checks that failed for another reason than absence are kept up to this count.
inline constexpr int kStreamFailuresKept = 20;
inline constexpr std::size_t kStreamFailureSamples = 3;

struct StreamPattern {
    std::string file;    // the pattern of the files
    std::string stream;  // the stream's name
};

// The parts of a stream pattern: a ":" inside the last component (neither its first nor
// its last character), a plain stream name after the last ":", and a wildcard ("*", "?"
// or "[") before it. Anything else is no stream pattern and is globbed as it is.
std::optional<StreamPattern> ParseStreamPattern(std::string_view pattern);

// Globs the pattern; for a stream pattern the files are globbed and each one that has
// the stream gives "<file>:<stream>".
GlobResult GlobStreams(FS& view, std::string_view pattern);

// Where a judged walk reports what it met; either may be empty.
struct GlobRecorders {
    std::function<void(const std::string& pattern, int kept)> truncated;
    std::function<void(const std::string& pattern, int count, const std::vector<std::string>& sample)>
        unreadable;
};

struct UsableMatches {
    std::vector<std::string> matches;
    bool usable = false;
};

// Logs and records the result of a walk and says whether its matches are used: with no
// error, ErrStopped and ErrTooManyMatches they are; with any other error the pattern
// yields nothing.
UsableMatches JudgeGlob(std::string_view pattern, GlobResult result, const GlobRecorders& recorders);

// GlobStreams and JudgeGlob together.
UsableMatches GlobUsable(FS& view, std::string_view pattern, const GlobRecorders& recorders);
// The same, recording through the collector's recorders where it offers them.
UsableMatches GlobUsable(FS& view, std::string_view pattern, artifacts::Quarrion& collector);

}  // namespace qn::doublestar
