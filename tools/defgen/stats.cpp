/*
 * Reports what a loaded definition library contains, which attributes and parameters its Windows
 * sources use, and what a root configuration selects. print_stats makes one pass over the
 * definitions, then flattens them into pairs of definition and source that the counting helpers
 * turn into text. select resolves configured names into definitions; print_stats also calls it
 * with growing lists of names to measure what each one adds. The pairs and results are pointers
 * into the caller's vector, which must stay alive and unchanged while they are used.
 */
#include "stats.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace defgen {

using qn::artifacts::ArtifactDefinition;
using qn::artifacts::Source;
namespace SourceType = qn::artifacts::SourceType;

namespace {

const char* kWindows = "Windows";

// Joins the names in a fixed order, so one set of systems gives one label however SupportedOs
// lists them. Linux with Windows gives "Linux and Windows"; Darwin alone contains no " and " and
// becomes "Darwin only".
std::string os_key(const ArtifactDefinition& d) {
    const bool w = applies_to(d.SupportedOs, "Windows");
    const bool l = applies_to(d.SupportedOs, "Linux");
    const bool m = applies_to(d.SupportedOs, "Darwin");
    if (w && l && m) return "all three";
    std::string k;
    if (m) k += "Darwin";
    if (l) k += std::string(k.empty() ? "" : " and ") + "Linux";
    if (w) k += std::string(k.empty() ? "" : " and ") + "Windows";
    return k + (k.find(" and ") == std::string::npos ? " only" : "");
}

bool is_group(const ArtifactDefinition& d) {
    for (const auto& s : d.Sources) {
        if (s.Type != SourceType::ArtifactGroup) return false;
    }
    // A definition without sources passes the loop untouched; this test keeps it from counting as
    // a group.
    return !d.Sources.empty();
}

// Counts printed largest first, then by name.
void print_counts(std::ostream& out, const std::string& title,
                  const std::map<std::string, int>& counts, const std::string& indent = "  ") {
    std::vector<std::pair<std::string, int>> v(counts.begin(), counts.end());
    // The map hands over its entries in name order and a stable sort keeps that order among equal
    // counts: a 1, b 3, c 1 comes out as b, a, c.
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.second > b.second;
    });
    out << title << ":";
    int total = 0;
    for (const auto& [k, n] : v) total += n;
    out << " (total " << total << ")\n";
    for (const auto& [k, n] : v) out << indent << k << " " << n << "\n";
}

// Tests only the SupportedOs of each source, so the caller has to pass definitions that already
// apply to Windows.
std::vector<std::pair<const ArtifactDefinition*, const Source*>> windows_sources(
    const std::vector<const ArtifactDefinition*>& defs) {
    std::vector<std::pair<const ArtifactDefinition*, const Source*>> v;
    for (const auto* d : defs) {
        for (const auto& s : d->Sources) {
            if (applies_to(s.SupportedOs, kWindows)) v.emplace_back(d, &s);
        }
    }
    return v;
}

// An attribute counts as set when it is non-empty, non-zero or true, so one written out with its
// zero value looks the same as one left out.
void print_attribute_use(std::ostream& out,
                         const std::vector<std::pair<const ArtifactDefinition*, const Source*>>& v) {
    std::map<std::string, int> use, cmds, cim;
    std::map<std::int64_t, int> max_size, max_total, timeout;
    int backslash = 0;
    for (const auto& [d, s] : v) {
        const auto& a = s->Attributes;
        // Creates a key only when the attribute is present, so attributes no source uses are
        // missing from the report instead of showing 0. The printed total is a sum of uses: a
        // source with paths and a separator adds 2.
        auto count = [&](const char* key, bool present) {
            if (present) ++use[key];
        };
        count("names", !a.Names.empty());
        count("paths", !a.Paths.empty());
        count("separator", !a.Separator.empty());
        count("cmd", !a.Cmd.empty());
        count("args", !a.Args.empty());
        count("keys", !a.Keys.empty());
        count("query", !a.Query.empty());
        count("base_object", !a.BaseObject.empty());
        count("key_value_pairs", !a.KeyValuePairs.empty());
        count("timeout", a.Timeout != 0);
        count("cim", !a.CIM.empty());
        count("max_size", a.MaxSize != 0);
        count("max_total", a.MaxTotal != 0);
        count("max_total_fill", a.MaxTotalFill);
        count("keep_free", a.KeepFree != 0);
        count("skip_copied", a.SkipCopied);
        count("hash_withheld", a.HashWithheld);
        count("secret", !a.Secret.empty());
        count("stdin", !a.Stdin.empty());
        count("cmd_alternatives", !a.CmdAlternatives.empty());
        count("max_depth", a.MaxDepth != 0);
        count("prune_paths", !a.PrunePaths.empty());
        count("file_names", !a.FileNames.empty());
        count("include_paths", !a.IncludePaths.empty());
        count("exclude_paths", !a.ExcludePaths.empty());
        count("max_paths", a.MaxPaths != 0);
        count("roots_from", !a.RootsFrom.empty());
        count("provides", !s->Provides.empty());
        count("conditions", !s->Conditions.empty());
        // The literal is one backslash character. A separator on a source without paths is left
        // out here, though it is counted under "separator" above.
        if (!a.Paths.empty() && a.Separator == "\\") ++backslash;
        if (!a.Cmd.empty()) ++cmds[a.Cmd];
        if (!a.CIM.empty()) ++cim[a.CIM];
        if (a.MaxSize) ++max_size[a.MaxSize];
        if (a.MaxTotal) ++max_total[a.MaxTotal];
        if (a.Timeout) ++timeout[a.Timeout];
    }
    print_counts(out, "attribute use among Windows sources (sources that set it)", use);
    out << "  paths with a single-backslash separator: " << backslash << "\n";
    print_counts(out, "cmd values", cmds, "    ");
    print_counts(out, "cim values", cim, "    ");
    // These maps are keyed by number, so the sizes come out ascending, not by frequency as in
    // print_counts.
    auto sizes = [&](const char* title, const std::map<std::int64_t, int>& m) {
        out << title << ":";
        for (const auto& [k, n] : m) out << " " << qn::ByteSize(k).String() << " x" << n << ";";
        out << "\n";
    };
    sizes("max_size values", max_size);
    sizes("max_total values", max_total);
    out << "timeout values:";
    for (const auto& [k, n] : timeout) out << " " << k << "s x" << n << ";";
    out << "\n";
}

std::map<std::string, int> by_type(
    const std::vector<std::pair<const ArtifactDefinition*, const Source*>>& v) {
    std::map<std::string, int> m;
    for (const auto& [d, s] : v) ++m[s->Type];
    return m;
}

}  // namespace

std::vector<const ArtifactDefinition*> select(const std::vector<LoadedDefinition>& defs,
                                              const std::vector<std::string>& names,
                                              const std::string& os) {
    std::map<std::string, const ArtifactDefinition*> index;
    // If two definitions share a name, the later one replaces the earlier in the index.
    for (const auto& ld : defs) index[ld.def.Name] = &ld.def;
    std::vector<const ArtifactDefinition*> result;
    std::set<std::string> selected;
    std::function<void(const std::vector<std::string>&)> walk =
        [&](const std::vector<std::string>& list) {
            for (const auto& name : list) {
                const auto it = index.find(name);
                if (it == index.end()) continue;
                const ArtifactDefinition& d = *it->second;
                // A definition for another system is dropped together with the groups below it.
                if (!applies_to(d.SupportedOs, os)) continue;
                bool collects = false;
                for (const auto& s : d.Sources) {
                    if (s.Type == SourceType::ArtifactGroup) {
                        if (applies_to(s.SupportedOs, os)) walk(s.Attributes.Names);
                    } else {
                        collects = true;
                    }
                }
                // Runs after the sources are walked, so a definition that mixes a group holding A
                // with a source of its own comes after A. The set lists a definition reached
                // through several groups once, although the groups themselves are walked again.
                if (collects && selected.insert(d.Name).second) result.push_back(&d);
            }
        };
    walk(names);
    return result;
}

void print_stats(const std::vector<LoadedDefinition>& defs, const std::string& root,
                 std::ostream& out) {
    std::vector<const ArtifactDefinition*> all, windows;
    std::map<std::string, int> os_split;
    int groups = 0, mixed = 0, with_conditions = 0, with_labels = 0, with_provides = 0;
    for (const auto& ld : defs) {
        all.push_back(&ld.def);
        ++os_split[os_key(ld.def)];
        if (applies_to(ld.def.SupportedOs, kWindows)) {
            windows.push_back(&ld.def);
            // Both flags set means a mixed definition, group alone a pure group. A definition
            // without sources sets neither and enters neither count.
            bool group = false, other = false;
            for (const auto& s : ld.def.Sources) {
                (s.Type == SourceType::ArtifactGroup ? group : other) = true;
            }
            if (group && !other) ++groups;
            if (group && other) ++mixed;
        }
        bool cond = !ld.def.Conditions.empty();
        // A definition counts once, whether the condition is on itself or on several of its
        // sources. This count and the next two cover the whole library, not only Windows.
        for (const auto& s : ld.def.Sources) cond = cond || !s.Conditions.empty();
        with_conditions += cond;
        with_labels += !ld.def.Labels.empty();
        with_provides += !ld.def.Provides.empty();
    }
    out << "definitions: " << defs.size() << "\n";
    print_counts(out, "definitions by operating systems", os_split);
    out << "definitions that apply to Windows: " << windows.size() << " (pure groups " << groups
        << ", mixing groups and other sources " << mixed << ")\n";
    out << "definitions with conditions " << with_conditions << ", labels " << with_labels
        << ", definition-level provides " << with_provides << "\n";

    std::vector<std::pair<const ArtifactDefinition*, const Source*>> every;
    for (const auto* d : all) {
        for (const auto& s : d->Sources) every.emplace_back(d, &s);
    }
    print_counts(out, "sources by type (whole library)", by_type(every));
    const auto wsrc = windows_sources(windows);
    print_counts(out, "Windows sources of Windows definitions by type", by_type(wsrc));
    print_attribute_use(out, wsrc);

    // Parameters the Windows sources use, and which Windows sources provide them.
    std::map<std::string, int> used;
    std::map<std::string, std::set<std::string>> providers;
    for (const auto& [d, s] : wsrc) {
        std::vector<std::string> texts = s->Attributes.Paths;
        texts.insert(texts.end(), s->Attributes.Keys.begin(), s->Attributes.Keys.end());
        for (const auto& p : s->Attributes.KeyValuePairs) texts.push_back(p.Key);
        for (const auto& t : texts) {
            std::size_t pos = 0;
            // Takes the names between pairs of %% marks. In %%a%%\%%b%% the first name starts at 2
            // and ends at 3, and the search resumes at 5, behind the closing mark, which would
            // otherwise be taken for an opening one. A mark without a partner ends the search of
            // that text.
            while ((pos = t.find("%%", pos)) != std::string::npos) {
                const auto end = t.find("%%", pos + 2);
                if (end == std::string::npos) break;
                ++used[t.substr(pos + 2, end - pos - 2)];
                pos = end + 2;
            }
        }
        // The set names a definition once, even if several of its sources provide the parameter.
        for (const auto& p : s->Provides) providers[p.Key].insert(d->Name);
    }
    out << "parameters used by Windows sources (uses; providers):\n";
    for (const auto& [name, n] : used) {
        out << "  " << name << " " << n << ";";
        const auto it = providers.find(name);
        if (it == providers.end()) {
            out << " (no provider in the library)";
        } else {
            for (const auto& p : it->second) out << " " << p;
        }
        out << "\n";
    }

    // The selection of the root configuration on Windows.
    const auto rit = std::find_if(defs.begin(), defs.end(),
                                  [&](const LoadedDefinition& ld) { return ld.def.Name == root; });
    // The parts above do not depend on the root, so they are printed even when it is missing.
    if (rit == defs.end()) {
        out << "selection: " << root << " is not defined\n";
        return;
    }
    const auto sel = select(defs, {root}, kWindows);
    std::vector<std::pair<const ArtifactDefinition*, const Source*>> ssrc;
    for (const auto* d : sel) {
        for (const auto& s : d->Sources) {
            if (applies_to(s.SupportedOs, kWindows)) ssrc.emplace_back(d, &s);
        }
    }
    out << "selection of " << root << " on Windows: " << sel.size() << " definitions\n";
    print_counts(out, "Windows sources of the selection by type", by_type(ssrc));
    for (const auto& s : rit->def.Sources) {
        if (s.Type != SourceType::ArtifactGroup || !applies_to(s.SupportedOs, kWindows)) continue;
        out << "contribution of each member of " << root << " (new definitions):\n";
        // Selects for the first member, then the first two and so on, and prints the growth, so a
        // definition shared by two members is credited to the earlier one. Selections of 4, 4 and
        // 9 definitions print as 4, 0 and 5. A longer list cannot select fewer, so the unsigned
        // subtraction does not wrap.
        std::vector<std::string> prefix;
        std::size_t before = 0;
        int i = 0;
        for (const auto& m : s.Attributes.Names) {
            prefix.push_back(m);
            const std::size_t now = select(defs, prefix, kWindows).size();
            out << "  " << ++i << ". " << m << " " << now - before << "\n";
            before = now;
        }
    }
    // Compares addresses, which works because select and the windows list both point into defs.
    std::set<const ArtifactDefinition*> in_sel(sel.begin(), sel.end());
    out << "Windows definitions that collect but are never selected:";
    int unreached = 0;
    for (const auto* d : windows) {
        if (!is_group(*d) && !in_sel.count(d)) {
            out << " " << d->Name;
            ++unreached;
        }
    }
    out << " (" << unreached << ")\n";
}

}  // namespace defgen
