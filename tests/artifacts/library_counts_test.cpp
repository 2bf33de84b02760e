// The shape of the compiled library: how many definitions per system, sources per type,
// attribute use among the Windows sources, and what DefaultCollection1 selects on Windows.
// A definition edited in library/*.yaml that drifts from these numbers fails here.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "artifacts/builtin_library.h"
#include "artifacts/select.h"

namespace qn::artifacts {
namespace {

// Counts what the compiled library holds and compares the totals with fixed numbers, first for
// everything, then for Windows, then for what DefaultCollection1 selects. The helpers form a
// chain: definitions are filtered to the sources that apply to Windows, those are tallied by type,
// and the tally is compared in both directions so that missing and surplus types both fail. The
// selection is computed once and shared by the tests that need it. Several totals are tied to one
// another, so one edited definition can fail more than one test.
bool on_windows(const std::vector<std::string>& os) { return IsOSArtifactDefinition("windows", os); }

// Every source of a Windows definition that applies to Windows.
std::vector<const Source*> windows_sources(const std::vector<ArtifactDefinition>& defs) {
    // The pointers refer into `defs`, so the caller's vector must outlive the result. The library
    // and the cached selection both do; a temporary vector would leave them dangling.
    std::vector<const Source*> out;
    for (const auto& d : defs) {
        if (!on_windows(d.SupportedOs)) continue;
        for (const auto& s : d.Sources) {
            if (on_windows(s.SupportedOs)) out.push_back(&s);
        }
    }
    return out;
}

// A type without sources gets no key at all, which is why expect_types() has to treat a missing
// key as zero.
std::map<std::string, int> by_type(const std::vector<const Source*>& sources) {
    std::map<std::string, int> n;
    for (const auto* s : sources) ++n[s->Type];
    return n;
}

// The function-local static runs the filter on the first call only. It also keeps the selected
// definitions alive for the pointers that windows_sources() takes into them.
const std::vector<ArtifactDefinition>& selection() {
    static const auto sel = FilterName({"DefaultCollection1"}, builtin_library());
    return sel;
}

// Counts per type, with every type not named expected to be absent.
void expect_types(const std::map<std::string, int>& got, const std::map<std::string, int>& want,
                  const char* what) {
    // First direction: each expected type must have its exact count, with an absent one read as 0.
    for (const auto& [type, n] : want) {
        auto it = got.find(type);
        EXPECT_EQ(it == got.end() ? 0 : it->second, n) << what << ": " << type;
    }
    // Second direction: a type that turns up without being expected fails. COMMAND is exempt, so
    // callers can leave it out of their lists.
    for (const auto& [type, n] : got) {
        if (type != std::string(SourceType::Command)) {
            EXPECT_TRUE(want.count(type)) << what << ": unexpected " << type << " x" << n;
        }
    }
}

// An empty list means every system.
std::string os_key(const std::vector<std::string>& os) {
    // The set sorts the names and drops repeats, so the key does not depend on the order in a
    // definition: {"Windows", "Darwin"} becomes "Darwin+Windows+".
    std::set<std::string> s(os.begin(), os.end());
    // Writing the names out gives an empty list the same key as a list naming all three systems.
    if (s.empty()) s = {"Darwin", "Linux", "Windows"};
    std::string k;
    for (const auto& x : s) k += x + "+";
    return k;
}

TEST(LibraryCounts, DefinitionsPerOperatingSystem) {
    const auto& lib = builtin_library();
    EXPECT_EQ(lib.size(), 713u);
    std::map<std::string, int> split;
    int windows = 0;
    for (const auto& d : lib) {
        ++split[os_key(d.SupportedOs)];
        // The bool adds 0 or 1, as do the other tallies in this file that sum a condition.
        windows += on_windows(d.SupportedOs);
        // These three stay empty on the definition itself; parameters are provided by individual
        // sources instead.
        EXPECT_TRUE(d.Conditions.empty()) << d.Name;
        EXPECT_TRUE(d.Labels.empty()) << d.Name;
        EXPECT_TRUE(d.Provides.empty()) << d.Name;
    }
    // The groups add up to the whole: 390 + 163 + 116 + 37 + 5 + 2 = 713. Those with Windows in
    // the key give 390 + 37 + 2 = 429, the number checked separately below.
    const std::map<std::string, int> want = {
        {"Windows+", 390}, {"Darwin+", 163}, {"Linux+", 116},
        {"Darwin+Linux+Windows+", 37}, {"Darwin+Linux+", 5}, {"Darwin+Windows+", 2}};
    // Map equality also rejects a combination of systems that is not listed.
    EXPECT_EQ(split, want);
    EXPECT_EQ(windows, 429);
}

// COMMAND counts are checked on their own below (WindowsCommandsAndCim).
TEST(LibraryCounts, SourcesPerTypeInTheWholeLibrary) {
    std::vector<const Source*> all;
    for (const auto& d : builtin_library()) {
        // Taking addresses is fine here because the library is one lasting object, not a copy made
        // for the loop.
        for (const auto& s : d.Sources) all.push_back(&s);
    }
    expect_types(by_type(all),
                 {{"FILE", 704}, {"ARTIFACT_GROUP", 80}, {"REGISTRY_VALUE", 78},
                  {"REGISTRY_KEY", 67}, {"DIRECTORY", 60}, {"PATH", 12}, {"HASH_WALK", 5},
                  {"HOME_SCAN", 2}, {"HASH_LIST", 2}, {"VSS_FILE", 1}, {"PROCESS_MEMSCAN", 1}},
                 "whole library");
}

TEST(LibraryCounts, WindowsSourcesPerTypeAndAttributeUse) {
    const auto ws = windows_sources(builtin_library());
    expect_types(by_type(ws),
                 {{"FILE", 420}, {"REGISTRY_VALUE", 78}, {"REGISTRY_KEY", 67},
                  {"ARTIFACT_GROUP", 47}, {"DIRECTORY", 21}, {"PATH", 9}, {"HOME_SCAN", 1},
                  {"PROCESS_MEMSCAN", 1}, {"VSS_FILE", 1}},
                 "Windows sources");

    std::map<std::string, int> use;
    int backslash = 0;
    for (const auto* s : ws) {
        const auto& a = s->Attributes;
        // Indexing creates the key even when nothing is added, so an attribute that is never used
        // still appears with 0. That is why the expected map has to list "conditions" with 0.
        use["paths"] += !a.Paths.empty();
        // Counted only where paths exist, so this can never exceed the "paths" tally; equality at
        // the end then means that each Windows source with paths uses the backslash.
        backslash += !a.Paths.empty() && a.Separator == "\\";
        use["max_total"] += a.MaxTotal.value != 0;
        use["max_size"] += a.MaxSize.value != 0;
        use["max_total_fill"] += a.MaxTotalFill;
        use["key_value_pairs"] += !a.KeyValuePairs.empty();
        use["keys"] += !a.Keys.empty();
        use["names"] += !a.Names.empty();
        use["timeout"] += a.Timeout != 0;
        use["stdin"] += !a.Stdin.empty();
        use["hash_withheld"] += a.HashWithheld;
        use["skip_copied"] += a.SkipCopied;
        use["secret"] += !a.Secret.empty();
        use["conditions"] += !s->Conditions.empty();
    }
    // Some numbers mirror the type counts above: 78 key_value_pairs for 78 REGISTRY_VALUE sources,
    // 67 keys for 67 REGISTRY_KEY and 47 names for 47 ARTIFACT_GROUP. A new source of such a type
    // normally changes both places.
    const std::map<std::string, int> want = {
        {"paths", 452},         {"max_total", 197}, {"max_size", 92}, {"max_total_fill", 63},
        {"key_value_pairs", 78}, {"keys", 67},      {"names", 47},    {"timeout", 13},
        {"stdin", 5},           {"hash_withheld", 4}, {"skip_copied", 4}, {"secret", 1},
        {"conditions", 0}};
    EXPECT_EQ(use, want);
    EXPECT_EQ(backslash, use["paths"]) << "a Windows path source without the backslash separator";
}

TEST(LibraryCounts, WindowsCommandsAndCim) {
    int whole = 0;
    for (const auto& d : builtin_library()) {
        for (const auto& s : d.Sources) whole += s.Type == SourceType::Command;
    }
    EXPECT_EQ(whole, 307);

    std::map<std::string, int> cmd, cim;
    int commands = 0;
    for (const auto* s : windows_sources(builtin_library())) {
        // Programs are tallied by the attribute, not by the source type, so the sums below also
        // cross-check the type: 169 + 15 = 184, the number of COMMAND sources.
        if (!s->Attributes.Cmd.empty()) ++cmd[s->Attributes.Cmd];
        if (!s->Attributes.CIM.empty()) ++cim[s->Attributes.CIM];
        commands += s->Type == SourceType::Command;
    }
    EXPECT_EQ(commands, 184);
    EXPECT_EQ(cmd["powershell.exe"], 169);
    int others = 0;
    const std::set<std::string> programs = {"netsh.exe", "nbtstat.exe", "fltmc.exe",
                                            "dsregcmd.exe", "qwinsta.exe", "quser.exe",
                                            "route.exe", "net.exe", "auditpol.exe"};
    // Anything besides PowerShell must be on the short list, so a new program cannot enter the
    // Windows collection without an edit here.
    for (const auto& [program, n] : cmd) {
        if (program == "powershell.exe") continue;
        EXPECT_TRUE(programs.count(program)) << "unexpected program " << program;
        others += n;
    }
    EXPECT_EQ(others, 15);
    // The reverse check: a listed program that no source uses any longer fails too. Indexing may
    // insert a zero entry, which is harmless because the loop over `cmd` is finished.
    for (const auto& p : programs) EXPECT_GT(cmd[p], 0) << p;
    EXPECT_EQ(cim, (std::map<std::string, int>{{"optional", 14}, {"required", 38}}));

    int selected = 0;
    // Same filter, applied to the selected definitions: 180 of the 184 Windows commands remain.
    for (const auto* s : windows_sources(selection())) selected += s->Type == SourceType::Command;
    EXPECT_EQ(selected, 180);
}

TEST(LibraryCounts, DefaultCollectionOnWindows) {
    const auto& sel = selection();
    EXPECT_EQ(sel.size(), 366u);
    // ARTIFACT_GROUP is missing on purpose: the selection must hold the members of the groups, not
    // the groups, and a leftover one fails as unexpected. The registry and PATH counts are lower
    // than for the whole library, while FILE and DIRECTORY keep their full 420 and 21.
    expect_types(by_type(windows_sources(sel)),
                 {{"FILE", 420}, {"REGISTRY_KEY", 65}, {"REGISTRY_VALUE", 65}, {"DIRECTORY", 21},
                  {"PATH", 1}, {"HOME_SCAN", 1}, {"PROCESS_MEMSCAN", 1}, {"VSS_FILE", 1}},
                 "selection");

    // Tallies names to show that nothing is selected twice, even if more than one group leads to
    // it.
    std::map<std::string, int> seen;
    for (const auto& d : sel) ++seen[d.Name];
    // These two are checked by name because the loop below sees only names already in the map and
    // would not notice that one is absent.
    EXPECT_EQ(seen["WindowsRunKeys"], 1);
    EXPECT_EQ(seen["WindowsServices"], 1);
    for (const auto& [name, n] : seen) EXPECT_EQ(n, 1) << name;

    // The parameter providers run only when a parameter is needed, never as selected.
    const char* providers[] = {
        "WindowsEnvironmentVariableAllUsersProfile", "WindowsRegistryProfileSIDs",
        "WindowsRegistryProfiles", "WindowsUserShellFoldersOfInterest", "WindowsDefaultPaths",
        "WindowsUserSIDDefaultKeys", "WindowsIISConfiguredPathCommands", "WindowsIIS6MetabasePaths",
        "WindowsHttpSysErrorLoggingDirRegistryValue", "WindowsEventLogPath",
        "WindowsFirewallLogPathRegistryValues", "WindowsPowerShellTranscriptPathRegistryValues",
        "WindowsDNSServerLogPathRegistryValue", "WindowsDHCPServerLogPathRegistryValue",
        "MSSQLErrorLogPathRegistryValues", "WindowsSCCMClientLogPathRegistryValue"};
    // Uses count() and not indexing, which would insert the name it is looking for.
    for (const char* p : providers) EXPECT_EQ(seen.count(p), 0u) << p;

    // Everything else that collects on Windows is selected.
    int collecting = 0;
    for (const auto& d : builtin_library()) {
        if (!on_windows(d.SupportedOs)) continue;
        // Counts a definition as a group when all its sources are groups, the same rule that
        // yields 47 in the built-in library test.
        const bool group = std::all_of(d.Sources.begin(), d.Sources.end(), [](const Source& s) {
            return s.Type == SourceType::ArtifactGroup;
        });
        collecting += !group;
    }
    EXPECT_EQ(collecting, 429 - 47);
    // Closes the account: 366 selected plus 16 providers make 382, which is 429 - 47. A new
    // Windows definition that no group reaches raises only the right side and fails here, until it
    // is added to a group or to the providers.
    EXPECT_EQ(sel.size() + std::size(providers), static_cast<std::size_t>(collecting));
}

}  // namespace
}  // namespace qn::artifacts
