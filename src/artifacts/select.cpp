/*
 * Narrows definitions to those that apply to the running system and expands configured names
 * through groups. IsOSArtifactDefinition decides for definitions and sources alike, and
 * sources_for_os trims each copy handed back. FilterName fills an index by name and then lets a
 * Walk recurse through it, collecting copies in the order they are finished.
 */
#include "artifacts/select.h"

#include <unordered_map>
#include <unordered_set>

#include "run/log.h"

namespace qn::artifacts {
namespace {

// Only A to Z are folded, by adding 32 (W, 87, becomes w, 119); other bytes must match exactly.
bool equal_fold_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::vector<Source> sources_for_os(const ArtifactDefinition& d) {
    std::vector<Source> out;
    for (const auto& s : d.Sources) {
        if (IsOSArtifactDefinition(kRunningOS, s.SupportedOs)) out.push_back(s);
    }
    return out;
}

// The index points into the caller's definitions, so that vector must stay unchanged while the
// walk runs.
struct Walk {
    std::unordered_map<std::string, const ArtifactDefinition*> index;
    std::unordered_set<std::string> selected;
    std::unordered_set<std::string> walking;  // a group naming itself again is not re-entered
    std::vector<ArtifactDefinition> result;

    void names(const std::vector<std::string>& names) {
        for (const auto& n : names) one(n);
    }

    void one(const std::string& name) {
        auto it = index.find(name);
        if (it == index.end()) {
            QN_LOG("Artifact Definition %s not found", name);
            return;
        }
        const ArtifactDefinition& d = *it->second;
        if (!IsOSArtifactDefinition(kRunningOS, d.SupportedOs)) return;
        // walking holds just the names on the current path. If A names B and B names A, the second
        // visit to A ends here, while a group reached again by a separate branch is walked again
        // and selected stops the duplicates.
        if (!walking.insert(d.Name).second) return;
        bool collects = false;
        for (const auto& s : d.Sources) {
            if (s.Type == SourceType::ArtifactGroup) {
                if (IsOSArtifactDefinition(kRunningOS, s.SupportedOs)) names(s.Attributes.Names);
            } else {
                collects = true;
            }
        }
        walking.erase(d.Name);
        // Tested after the loop, so a definition with both group and other sources comes after
        // those its groups name.
        if (collects && selected.insert(d.Name).second) {
            ArtifactDefinition copy = d;
            copy.Sources = sources_for_os(d);
            result.push_back(std::move(copy));
        }
    }
};

}  // namespace

bool IsOSArtifactDefinition(std::string_view os, const std::vector<std::string>& supported_os) {
    if (supported_os.empty()) return true;
    for (const auto& s : supported_os) {
        if (equal_fold_ascii(s, os)) return true;
    }
    return false;
}

std::vector<ArtifactDefinition> FilterOS(const std::vector<ArtifactDefinition>& definitions) {
    std::vector<ArtifactDefinition> out;
    for (const auto& d : definitions) {
        if (!IsOSArtifactDefinition(kRunningOS, d.SupportedOs)) continue;
        ArtifactDefinition copy = d;
        copy.Sources = sources_for_os(d);
        out.push_back(std::move(copy));
    }
    return out;
}

std::vector<ArtifactDefinition> FilterName(const std::vector<std::string>& names,
                                           const std::vector<ArtifactDefinition>& definitions) {
    Walk w;
    for (const auto& d : definitions) w.index[d.Name] = &d;  // a later one replaces an earlier
    w.names(names);
    // The move is spelled out because a member of a local would otherwise be copied.
    return std::move(w.result);
}

}  // namespace qn::artifacts
