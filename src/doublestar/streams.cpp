/*
 * Expands patterns that may name a stream after their last component and decides what becomes of
 * the outcome. ParseStreamPattern splits the pattern, GlobStreams globs the file part and stats
 * each match with the stream appended, and JudgeGlob logs the result, tells the recorders and
 * marks the matches usable or not. GlobUsable chains these steps; its collector form first builds
 * the recorders from the interfaces the collector implements. A pattern without a stream part goes
 * to GlobReport unchanged.
 */
#include "doublestar/streams.h"

#include <cctype>

#include "base/text.h"

namespace qn::doublestar {
namespace {

bool contains_not_found(std::string_view text) {
    // Must stay lower case, because only the searched text is lowered.
    static constexpr std::string_view needle = "not found";
    if (text.size() < needle.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() &&
               std::tolower(static_cast<unsigned char>(text[i + k])) == needle[k]) {
            ++k;
        }
        if (k == needle.size()) return true;
    }
    return false;
}

// An error may carry absence only in its wording, so the text is searched when the flag is not
// set.
bool is_absent(const Error& err) { return err.is_not_exist() || contains_not_found(err.text()); }

// Start of the last component: just past the last "/" that no backslash escapes.
std::size_t last_component_start(std::string_view p) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (p[i] == '\\') {
            ++i;
            continue;
        }
        if (p[i] == '/') start = i + 1;
    }
    return start;
}

}  // namespace

std::optional<StreamPattern> ParseStreamPattern(std::string_view pattern) {
    const std::size_t start = last_component_start(pattern);
    std::string_view last = pattern.substr(start);
    // The last colon decides: "*.txt:x:y" means stream "y" of files matching "*.txt:x". After a
    // trailing slash the last component is empty and there is no colon to find.
    const std::size_t colon = last.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= last.size()) return std::nullopt;
    std::string_view stream = last.substr(colon + 1);
    if (stream.find_first_of("*?[]{}\\/") != std::string_view::npos) return std::nullopt;
    std::string_view file = pattern.substr(0, start + colon);
    // The wildcard may stand in any component, not only the last. Braces alone do not count.
    if (file.find_first_of("*?[") == std::string_view::npos) return std::nullopt;
    return StreamPattern{std::string(file), std::string(stream)};
}

GlobResult GlobStreams(FS& view, std::string_view pattern) {
    std::optional<StreamPattern> sp = ParseStreamPattern(pattern);
    if (!sp) return GlobReport(view, pattern);

    // The error and report of this walk are returned as they are; only its matches are replaced
    // below.
    GlobResult result = GlobReport(view, sp->file);
    std::vector<std::string> kept;
    int failed = 0;
    std::vector<std::string> samples;
    for (const std::string& file : result.matches) {
        std::string path = file + ":" + sp->stream;
        Result<FileInfo> st = view.Stat(path);
        if (st) {
            if (!st->IsDir()) kept.push_back(std::move(path));
            continue;
        }
        // Absence is an ordinary answer for a file without the stream, so it is neither kept nor
        // counted as a failure.
        if (is_absent(st.error())) continue;
        // Not known to be missing: keep it so the copy records what went wrong, but only
        // for a few, since a whole tree failing alike would say the same thing each time.
        ++failed;
        // Failures 1 to 20 are kept as matches, 21 to 23 leave their text as samples, and later
        // ones only raise the count.
        if (failed <= kStreamFailuresKept) {
            kept.push_back(std::move(path));
        } else if (samples.size() < kStreamFailureSamples) {
            samples.push_back(st.error().text());
        }
    }
    if (failed > kStreamFailuresKept) {
        LogLine(__FILE__, __LINE__,
                format("%s:%s: the stream of %d file(s) could not be checked; %d of them are "
                       "recorded, the rest only counted here (e.g. %v)",
                       sp->file, sp->stream, failed, kStreamFailuresKept, samples));
    }
    result.matches = std::move(kept);
    return result;
}

UsableMatches JudgeGlob(std::string_view pattern, GlobResult result, const GlobRecorders& recorders) {
    const std::string pat(pattern);
    const Report& report = result.report;
    // Reported whatever the walk's error is, so the gaps are recorded even when the matches are
    // dropped below.
    if (report.UnreadableDirs != 0) {
        LogLine(__FILE__, __LINE__,
                format("%s: %d director(ies) could not be read, their contents are missing (e.g. %v)",
                       pat, report.UnreadableDirs, report.UnreadableSample));
        if (recorders.unreadable) recorders.unreadable(pat, report.UnreadableDirs, report.UnreadableSample);
    }
    UsableMatches out;
    if (!result.error) {
        out.matches = std::move(result.matches);
        out.usable = true;
    } else if (result.error->is(ErrStopped)) {
        LogLine(__FILE__, __LINE__, format("%s: %v (%d matches so far)", pat, *result.error,
                                           result.matches.size()));
        out.matches = std::move(result.matches);
        out.usable = true;
    } else if (result.error->is(ErrTooManyMatches)) {
        // Counted before the matches are moved out.
        const int kept = static_cast<int>(result.matches.size());
        LogLine(__FILE__, __LINE__,
                format("%s: %v (kept the %d shallowest)", pat, *result.error, kept));
        if (recorders.truncated) recorders.truncated(pat, kept);
        out.matches = std::move(result.matches);
        out.usable = true;
    } else {
        // The matches stay empty and usable stays false, which tells this case from a pattern that
        // simply matched nothing.
        LogLine(__FILE__, __LINE__, result.error->text());
    }
    return out;
}

UsableMatches GlobUsable(FS& view, std::string_view pattern, const GlobRecorders& recorders) {
    return JudgeGlob(pattern, GlobStreams(view, pattern), recorders);
}

UsableMatches GlobUsable(FS& view, std::string_view pattern, artifacts::Quarrion& collector) {
    GlobRecorders rec;
    // A collector without this interface leaves the function empty, which JudgeGlob checks before
    // calling. The captured pointer is used only during this call.
    if (auto* t = dynamic_cast<artifacts::GlobTruncationRecorder*>(&collector)) {
        rec.truncated = [t](const std::string& p, int kept) { t->GlobTruncated(p, kept); };
    }
    if (auto* u = dynamic_cast<artifacts::GlobUnreadableRecorder*>(&collector)) {
        rec.unreadable = [u](const std::string& p, int count, const std::vector<std::string>& sample) {
            u->GlobUnreadable(p, count, sample);
        };
    }
    return GlobUsable(view, pattern, rec);
}

}  // namespace qn::doublestar
