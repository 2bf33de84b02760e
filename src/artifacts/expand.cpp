/*
 * Turns the path and key patterns of a source into the concrete names its collector will read.
 * ExpandSourceAliases picks the branch by source type; file and registry patterns both pass
 * through ExpandPath, which substitutes parameters, anchors the results on drives and only then
 * globs, since a parameter's value may itself carry a drive or a wildcard. Duplicates are removed
 * at three levels: candidate patterns before globbing, matches within one pattern, and, for file
 * sources, paths across the whole source. A pattern that fails is logged and skipped there, while
 * its neighbours still yield results.
 */
#include "artifacts/expand.h"
#include "base/digest_table.h"
#include "base/text.h"

#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>

#include "run/log.h"
#include "doublestar/listing_cache.h"
#include "doublestar/streams.h"

namespace qn::artifacts {
namespace {

// Values that name parameters again are substituted again; a value naming itself
// would recurse without end.
constexpr int kMaxSubstitutionDepth = 16;

const std::regex& parameter_pattern() {
    // Accepts one or two percent signs on either side: "%%a%%" and "%a%" both give the name "a".
    // The lazy group stops at the nearest closing sign, so "%a%/%b%" yields "a" first.
    static const std::regex re("%?%(.*?)%?%");
    return re;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_sep(char c) { return c == '/' || c == '\\'; }

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // An empty search string is found at every position, so the loop would not end.
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Steps past the inserted text, so a value that contains the searched string is not
        // replaced again here; substitute picks it up one level deeper.
        pos += to.size();
    }
}

// Replaces the first parameter found, at all its occurrences, with each value in turn, and
// recurses on each result. With a = {1, 2} and b = {x, y}, "%a%/%b%" gives 1/x, 1/y, 2/x, 2/y.
// Depth grows by one per name replaced; text with no name left is accepted at any depth.
Status substitute(const std::string& text, Quarrion& collector, int depth, std::vector<std::string>& out) {
    std::smatch m;
    if (!std::regex_search(text, m, parameter_pattern())) {
        out.push_back(text);
        return ok();
    }
    std::string whole = m[0].str();
    std::string name = m[1].str();
    if (depth >= kMaxSubstitutionDepth) {
        return fail(format("parameter %s: its values name parameters %d levels deep", name, depth));
    }
    QN_TRY(auto values, collector.Resolve(name));
    for (const auto& v : values) {
        std::string next = text;
        replace_all(next, whole, v);
        QN_TRY_STATUS(substitute(next, collector, depth + 1, out));
    }
    return ok();
}

bool drive_listed(char letter, const std::vector<std::string>& prefixes) {
    if (prefixes.empty()) return true;
    for (const auto& p : prefixes) {
        // Only one-letter prefixes can stand for a drive; longer ones count solely for paths
        // without a drive in AnchorCandidate.
        if (p.size() == 1 && ascii_lower(p) == ascii_lower(std::string(1, letter))) return true;
    }
    return false;
}

// "C/Windows/a/b" and "c/windows/A/b" are one pattern when the literal part differs
// only in letter case.
std::string candidate_key(const std::string& c) {
    std::string prefix = LiteralPrefix(c);
    // The rest keeps its case, so "C/Temp/a*" and "C/Temp/A*" stay two patterns. The NUL marks
    // where the folded part ends.
    return ascii_lower(prefix) + '\0' + c.substr(prefix.size());
}

std::vector<std::string> expand_paths(const Source& source, Quarrion& collector, bool cached,
                                      std::vector<PathAlias>& aliases) {
    std::vector<std::string> results;
    doublestar::FS* fs = collector.FS();
    if (fs == nullptr) return results;
    std::unique_ptr<doublestar::ListingCache> cache;
    doublestar::FS* view = fs;
    // One cache serves all patterns of the source, and view points into it, so it has to outlive
    // the loop below.
    if (cached) {
        cache = doublestar::NewListingCache(*fs);
        view = cache.get();
    }
    std::vector<std::string> prefixes = collector.Prefixes();
    for (std::string path : source.Attributes.Paths) {
        if (source.Attributes.Separator == "\\") {
            for (char& c : path) {
                if (c == '\\') c = '/';
            }
        }
        auto r = ExpandPath(path, prefixes, *view, collector);
        if (!r) {
            QN_LOG("%s", r.error());
            continue;
        }
        // Moved, not copied: a pattern's matches can be 100,000 paths, and two copies of them
        // would be the collection's peak.
        if (results.empty()) results = std::move(*r);
        else results.insert(results.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    }
    // What the patterns listed is not needed by the filters below.
    cache.reset();
    return RemoveDuplicates(std::move(results), collector, aliases);
}

// "HKEY_LOCAL_MACHINE\SOFTWARE\a/b" -> "/HKEY_LOCAL_MACHINE/SOFTWARE/a\b"
std::string registry_view_path(const std::string& key) {
    std::string out = "/";
    for (char c : key) {
        if (c == '\\') out.push_back('/');
        else if (c == '/') out.push_back('\\');
        else out.push_back(c);
    }
    return out;
}

Result<std::vector<std::string>> expand_key(const std::string& key, Quarrion& collector) {
    doublestar::FS* reg = collector.Registry();
    // An error here, whereas expand_paths returns an empty list when its file system is null.
    if (reg == nullptr) return fail(format("%s: no registry view in this build", key));
    return ExpandPath(registry_view_path(key), {}, *reg, collector);
}

}  // namespace

Result<std::vector<std::string>> SubstituteParameters(const std::string& text, Quarrion& collector) {
    std::vector<std::string> out;
    QN_TRY_STATUS(substitute(text, collector, 0, out));
    return out;
}

Result<Anchored> AnchorCandidate(std::string_view candidate, const std::vector<std::string>& prefixes) {
    Anchored a;
    std::string_view c = candidate;
    // Two leading separators mean a network or device path, except for the local forms "\\?\C:"
    // and "\\.\C:", which must end there or go on with a separator. "\\?\C:\Windows" loses four
    // characters and continues as "C:\Windows".
    if (c.size() >= 2 && is_sep(c[0]) && is_sep(c[1])) {
        bool local = c.size() >= 6 && (c[2] == '?' || c[2] == '.') && is_sep(c[3]) && is_letter(c[4]) &&
                     c[5] == ':' && (c.size() == 6 || is_sep(c[6]));
        if (!local) {
            a.network = true;
            return a;
        }
        c.remove_prefix(4);
    }
    std::string p;
    for (char ch : c) {
        if (ch == '\\') ch = '/';
        // Runs of separators collapse to one, so at most one leading slash is left to erase
        // afterwards.
        if (ch == '/' && !p.empty() && p.back() == '/') continue;
        p.push_back(ch);
    }
    if (!p.empty() && p[0] == '/') p.erase(0, 1);

    if (p.empty()) {
        a.paths.push_back(".");
    } else if (p.size() == 1) {
        // A lone character has to be a drive letter; "*" or "1" is an error, which makes
        // ExpandPath fail for the whole pattern. A drive that is merely not listed gives no path
        // and no error.
        if (!is_letter(p[0])) return fail(format("invalid path: %s", std::string(candidate)));
        if (drive_listed(p[0], prefixes)) a.paths.push_back(p);
    } else if (is_letter(p[0]) && p[1] == ':') {
        // Drops the colon to get the view's form: "C:/Windows" becomes "C/Windows".
        if (drive_listed(p[0], prefixes)) a.paths.push_back(p.substr(0, 1) + p.substr(2));
    } else if (is_letter(p[0]) && p[1] == '/') {
        // A one-letter first component is taken as a drive, so "a/b" is kept only if drive A is
        // listed.
        if (drive_listed(p[0], prefixes)) a.paths.push_back(p);
    } else if (!prefixes.empty()) {
        // Without a drive the path is tried under each prefix: "Windows/x" with C and D gives
        // "C/Windows/x" and "D/Windows/x".
        for (const auto& prefix : prefixes) a.paths.push_back(format("%s/%s", prefix, p));
    } else {
        a.paths.push_back(p);
    }
    return a;
}

std::string LiteralPrefix(std::string_view pattern) {
    std::size_t end = 0;
    std::size_t start = 0;
    while (start < pattern.size()) {
        std::size_t slash = pattern.find('/', start);
        if (slash == std::string_view::npos) break;  // the last component is no prefix
        std::string_view comp = pattern.substr(start, slash - start);
        if (comp.find_first_of("*?[]{}\\") != std::string_view::npos) break;
        end = slash + 1;
        start = slash + 1;
    }
    return std::string(pattern.substr(0, end));
}

std::string EscapeBraces(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    for (char c : pattern) {
        if (c == '{' || c == '}') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

Result<std::vector<std::string>> ExpandPath(const std::string& path, const std::vector<std::string>& prefixes,
                                            doublestar::FS& view, Quarrion& collector) {
    QN_TRY(auto substituted, SubstituteParameters(path, collector));

    std::vector<std::string> candidates;
    std::set<std::string> keys;
    for (const auto& s : substituted) {
        QN_TRY(auto anchored, AnchorCandidate(s, prefixes));
        if (anchored.network) {
            // A collector that also implements UNCValueRecorder is told the pattern and the
            // substituted value; for others the log line is the only trace.
            if (auto* r = dynamic_cast<UNCValueRecorder*>(&collector)) {
                r->UNCValueNotRead(path, s);
            } else {
                QN_LOG("%s (from %s) is a network path (UNC) or device path: not read (issues #102, #205)", s, path);
            }
            continue;
        }
        for (auto& c : anchored.paths) {
            if (keys.insert(candidate_key(c)).second) candidates.push_back(std::move(c));
        }
    }

    std::vector<std::string> out;
    DigestTable earlier;  // lower case, from earlier candidates
    for (std::size_t ci = 0; ci < candidates.size(); ++ci) {
        // Braces are escaped only at this point, because AnchorCandidate would turn an earlier
        // backslash into a slash.
        auto usable = doublestar::GlobUsable(view, EscapeBraces(candidates[ci]), collector);
        if (!usable.usable) continue;
        const std::size_t first = out.size();
        DigestTable mine;
        // Kept matches are compacted in place: a pattern's 100,000 matches are held once.
        auto& matches = usable.matches;
        std::size_t k = 0;
        for (std::size_t i = 0; i < matches.size(); ++i) {
            auto& m = matches[i];
            // Against earlier candidates letter case is ignored, but within one candidate only
            // exact repeats go. "C/Temp/x" and "C/Temp/X" from the same glob both stay, yet either
            // is dropped if an earlier candidate matched "c/temp/x".
            if ((earlier.size() > 0 && earlier.find(lower_text_digest(m))) || !mine.insert(text_digest(m))) continue;
            // The test avoids moving a string onto itself, which could lose its content.
            if (k != i) matches[k] = std::move(m);
            ++k;
        }
        matches.resize(k);
        if (out.empty()) {
            out = std::move(matches);
        } else {
            out.insert(out.end(), std::make_move_iterator(matches.begin()), std::make_move_iterator(matches.end()));
        }
        // Recorded only after the candidate is finished, so its own matches are not compared
        // without case; the last candidate has no successor to record for.
        if (ci + 1 < candidates.size()) {
            for (std::size_t i = first; i < out.size(); ++i) earlier.insert(lower_text_digest(out[i]));
        }
    }
    return out;
}

std::vector<std::string> RemoveDuplicates(std::vector<std::string> paths, Quarrion& collector,
                                          std::vector<PathAlias>& aliases) {
    if (paths.size() < 2) return paths;
    auto* resolver = dynamic_cast<HostPathResolver*>(&collector);
    // Kept paths are compacted in place, so the list is never held twice.
    std::size_t kept = 0;
    DigestTable seen;     // lower case
    DigestTable by_host;  // host path -> its kept result
    // With a, A, link, b, where link reaches a's host file: a takes slot 0, A is dropped without
    // an alias, link becomes an alias of slot 0, b moves to slot 1, and the list is cut to two.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string& p = paths[i];
        if (!seen.insert(lower_text_digest(p))) continue;
        // An empty host path means there is nothing to compare, so the path is kept.
        std::string host = resolver ? resolver->ResolveHostPath(p) : std::string();
        if (!host.empty()) {
            const TextDigest h = text_digest(host);
            if (auto at = by_host.find(h)) {
                // The stored index is below kept, so it names a slot that is already final and
                // differs from the one being moved out.
                aliases.push_back(PathAlias{std::move(p), paths[*at], std::move(host)});
                continue;
            }
            // Stores the slot this path is about to take, so it has to run before kept is
            // incremented.
            by_host.set(h, static_cast<std::uint32_t>(kept));
        }
        if (kept != i) paths[kept] = std::move(p);
        ++kept;
    }
    paths.resize(kept);
    return paths;
}

ExpandedSource ExpandSourceAliases(const Source& source, Quarrion& collector) {
    // Starts as a full copy, so source types without a branch below come back unchanged.
    ExpandedSource out{source, {}};
    const std::string& t = source.Type;
    if (t == SourceType::File || t == SourceType::Directory || t == SourceType::Path) {
        // PATH sources are matched without the listing cache.
        out.source.Attributes.Paths = expand_paths(source, collector, t != SourceType::Path, out.aliases);
    } else if (t == SourceType::RegistryKey) {
        std::vector<std::string> keys;
        for (const auto& k : source.Attributes.Keys) {
            auto r = expand_key(k, collector);
            if (!r) {
                QN_LOG("%s", r.error());
                continue;
            }
            // Results of different keys are appended as they are; RemoveDuplicates is not run for
            // registry sources, so overlapping patterns can repeat a key.
            keys.insert(keys.end(), r->begin(), r->end());
        }
        out.source.Attributes.Keys = std::move(keys);
    } else if (t == SourceType::RegistryValue) {
        std::vector<KeyValuePair> pairs;
        for (const auto& kv : source.Attributes.KeyValuePairs) {
            auto r = expand_key(kv.Key, collector);
            if (!r) {
                QN_LOG("%s", r.error());
                continue;
            }
            // Each matched key is paired with the same value name: a pattern matching three keys
            // gives three pairs.
            for (const auto& k : *r) pairs.push_back(KeyValuePair{k, kv.Value});
        }
        out.source.Attributes.KeyValuePairs = std::move(pairs);
    }
    return out;
}

Source ExpandSource(const Source& source, Quarrion& collector) {
    return ExpandSourceAliases(source, collector).source;
}

}  // namespace qn::artifacts
