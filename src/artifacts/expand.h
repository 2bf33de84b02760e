#pragma once
// Expansion: one source's patterns become concrete view paths (or registry keys) just
// before it is collected. Parameters are substituted, Windows paths anchored on the
// listed drives, network and device paths left out, each pattern matched through the
// view, and duplicates removed, links to the same file included.
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/model.h"
#include "artifacts/quarrion.h"
#include "base/error.h"

namespace qn::artifacts {

// A path left out because another path of the same source reaches the same file.
struct PathAlias {
    std::string Path;  // the path left out
    std::string Of;    // the kept path it duplicates
    std::string Real;  // the shared host path
    bool operator==(const PathAlias&) const = default;
};

struct ExpandedSource {
    Source source;
    std::vector<PathAlias> aliases;
};

ExpandedSource ExpandSourceAliases(const Source& source, Quarrion& collector);
Source ExpandSource(const Source& source, Quarrion& collector);

// ---- the steps, exposed for their tests ------------------------------------------------

// Every combination of the parameters' values, in order; none when a parameter has no
// values; the Resolve error when one fails.
Result<std::vector<std::string>> SubstituteParameters(const std::string& text, Quarrion& collector);

// One candidate anchored on the drives. `prefixes` empty means no anchoring (the registry):
// every drive counts as listed and a path without a drive is kept as it is.
struct Anchored {
    std::vector<std::string> paths;  // none when its drive is not listed
    bool network = false;            // a network or device path: reported, not read
};
Result<Anchored> AnchorCandidate(std::string_view candidate, const std::vector<std::string>& prefixes);

// The leading components free of "*?[]{}" and backslashes, each with the "/" after it.
std::string LiteralPrefix(std::string_view pattern);

// Braces in definitions are literal: each "{" and "}" escaped with a backslash.
std::string EscapeBraces(std::string_view pattern);

// Expands one path (parameters, anchoring, candidate duplicates, globbing) through `view`.
Result<std::vector<std::string>> ExpandPath(const std::string& path, const std::vector<std::string>& prefixes,
                                            doublestar::FS& view, Quarrion& collector);

// Duplicates over a source's results: case-insensitive repeats dropped, paths that reach
// a host path an earlier one reached become aliases.
std::vector<std::string> RemoveDuplicates(std::vector<std::string> paths, Quarrion& collector,
                                          std::vector<PathAlias>& aliases);

}  // namespace qn::artifacts
