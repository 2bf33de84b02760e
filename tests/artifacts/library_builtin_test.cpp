// The built-in library as compiled into the program: what it must hold and how its
// records came through generation (order, parents, escaping of paths and expressions).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "artifacts/builtin_library.h"

namespace qn::artifacts {
namespace {

// Pins the generated library against known values: its size, its first definition, its Windows
// share and a few records whose backslashes and expressions are easily damaged on the way from
// source text to compiled data. The tests read the one shared object that builtin_library()
// returns, looking records up by exact name or filtering them by system. The system filter treats
// an empty list as every system and ignores case, so "windows" and "Windows" select the same
// definitions. Expected numbers and lists are exact, so an intended change to the library has to
// be made here as well.
bool applies(const std::vector<std::string>& os, const std::string& want) {
    if (os.empty()) return true;
    return std::any_of(os.begin(), os.end(), [&](const std::string& s) {
        // The length test must come first: std::equal reads as many characters from `want` as `s`
        // has. The casts are needed because tolower is undefined for negative char values.
        return s.size() == want.size() &&
               std::equal(s.begin(), s.end(), want.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    });
}

// Linear search with a case-sensitive match. The result points into the library itself, so it
// stays valid between calls, and it is null for an unknown name; callers assert on it before using
// it.
const ArtifactDefinition* find(const std::string& name) {
    for (const auto& d : builtin_library()) {
        if (d.Name == name) return &d;
    }
    return nullptr;
}

TEST(BuiltinLibrary, HoldsEveryDefinitionOnceWithItsParentSet) {
    const auto& lib = builtin_library();
    EXPECT_EQ(lib.size(), 713u);
    std::set<std::string> names;
    for (const auto& d : lib) {
        // insert() reports false in `second` when the name is already in the set, which is how a
        // duplicate shows up. Uniqueness matters because find() returns the first match and would
        // hide a second one.
        EXPECT_TRUE(names.insert(d.Name).second) << "duplicate " << d.Name;
        EXPECT_FALSE(d.Sources.empty()) << d.Name;
        // A source carries the name of the definition that holds it, so a record attached to the
        // wrong parent fails here.
        for (const auto& s : d.Sources) EXPECT_EQ(s.Parent, d.Name);
    }
    // Built once: the same object on every call.
    EXPECT_EQ(&lib, &builtin_library());
}

TEST(BuiltinLibrary, DefaultCollectionComesFirstWithOneGroupPerSystem) {
    const auto& d = builtin_library().front();
    // An ASSERT, since the remaining checks mean nothing if another definition has moved to the
    // front.
    ASSERT_EQ(d.Name, "DefaultCollection1");
    EXPECT_EQ(d.Doc, "Predefined opinionated collections");
    // Must stop the test on failure: the loop below indexes sources 0 to 2 without a further
    // check.
    ASSERT_EQ(d.Sources.size(), 3u);
    // Compared as a vector, so the order counts too: swapping two names fails just as a missing
    // one does.
    const std::vector<std::string> windows = {
        "ProcessMemoryScan", "WindowsNTFSMetadataFiles", "WindowsProgramExecution",
        "WindowsBAMDAMRegistryKeys", "WindowsNetworkConnections", "WindowsProcessInformation",
        "WindowsLiveResponseVolatile", "FOR500", "WindowsNTFSSecurityAndTxfMetadataFiles",
        "WindowsComputerName", "WindowsEventLogs", "WindowsHotfixes",
        "WindowsNetworkInterfaceInformation", "WindowsPersistence", "WindowsRunKeys",
        "WindowsServices", "WindowsUninstallKeys", "WindowsUSBInformation",
        "WindowsSecurityInvestigation", "WindowsLiveResponse", "WindowsInsiderThreatInvestigation",
        "WindowsShadowITInvestigation", "WindowsThirdPartyAppArtifacts", "WindowsEnterpriseApps",
        "WindowsAIToolArtifacts", "WindowsAICodingAgentArtifacts", "WindowsNodePackageArtifacts",
        "WindowsPythonPackageArtifacts", "WindowsGitArtifacts", "WindowsJavaPackageArtifacts",
        "WindowsChocoArtifacts", "WindowsGoPackageArtifacts", "WindowsRustPackageArtifacts",
        "WindowsRubyPackageArtifacts", "WindowsDotnetPackageArtifacts", "WindowsPerlPackages",
        "WindowsPhpPackageArtifacts", "HomeScanProjectFilesAndPackages", "CredentialMetadata",
        "WindowsDFIRArtifacts", "CompromiseTraceArtifacts", "WindowsActiveDirectory",
        "WindowsIISInvestigation", "WindowsIRArtifacts", "WindowsMailClientArtifacts",
        "WindowsOSTriageArtifacts", "WindowsNTFSDataDriveMetadataFiles"};
    // The rows stand in the order of the sources, row i being compared with source i.
    const struct {
        const char* os;
        std::vector<std::string> names;
    } want[] = {{"Windows", windows},
                {"Linux", {"LinuxDefaultCollection"}},
                {"Darwin", {"MacOSDefaultCollection"}}};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& s = d.Sources[i];
        EXPECT_EQ(s.Type, SourceType::ArtifactGroup);
        // Unlike applies(), this comparison is exact: one entry, in this spelling.
        EXPECT_EQ(s.SupportedOs, std::vector<std::string>{want[i].os});
        EXPECT_EQ(s.Attributes.Names, want[i].names) << want[i].os;
        // Each member must resolve to a definition in the library, which catches a group that
        // names something renamed or removed.
        for (const auto& m : s.Attributes.Names) EXPECT_NE(find(m), nullptr) << m;
    }
}

TEST(BuiltinLibrary, WindowsSideHasItsDefinitionsAndGroups) {
    int windows = 0, groups = 0;
    for (const auto& d : builtin_library()) {
        // Definitions without a system list pass this filter, so they are part of the 429.
        if (!applies(d.SupportedOs, "windows")) continue;
        ++windows;
        // Comparing "all are groups" with "at least one is a group" exposes mixtures: one group
        // beside one file gives false and true. A definition with no sources would give true and
        // false and fail as well.
        const bool all_groups = std::all_of(d.Sources.begin(), d.Sources.end(), [](const Source& s) {
            return s.Type == SourceType::ArtifactGroup;
        });
        const bool any_group = std::any_of(d.Sources.begin(), d.Sources.end(), [](const Source& s) {
            return s.Type == SourceType::ArtifactGroup;
        });
        EXPECT_EQ(all_groups, any_group) << d.Name << " mixes groups and other sources";
        groups += all_groups;
    }
    // Groups are included here, which leaves 429 - 47 = 382 definitions that collect something
    // themselves.
    EXPECT_EQ(windows, 429);
    EXPECT_EQ(groups, 47);
}

// Backslashes survive generation: every Windows path source keeps a one-backslash
// separator and its patterns their backslashes.
TEST(BuiltinLibrary, WindowsPathSourcesUseOneBackslash) {
    int checked = 0;
    for (const auto& d : builtin_library()) {
        for (const auto& s : d.Sources) {
            // Both levels must apply to Windows: a definition for several systems can hold sources
            // meant for just one of them.
            if (s.Attributes.Paths.empty() || !applies(d.SupportedOs, "Windows") ||
                !applies(s.SupportedOs, "Windows")) {
                continue;
            }
            ++checked;
            EXPECT_EQ(s.Attributes.Separator, "\\") << d.Name;
        }
    }
    // Keeps the loop from passing with nothing checked, for instance if the filter stopped
    // matching.
    EXPECT_GT(checked, 200);

    const auto* prefetch = find("WindowsPrefetchFiles");
    ASSERT_NE(prefetch, nullptr);
    ASSERT_EQ(prefetch->Sources.size(), 1u);
    EXPECT_EQ(prefetch->Sources[0].Type, SourceType::File);
    // Once the C++ escapes are resolved, the path holds single backslashes:
    // %%environ_systemroot%%\Prefetch\*.pf. A doubled or lost backslash in generation breaks the
    // equality.
    EXPECT_EQ(prefetch->Sources[0].Attributes.Paths,
              std::vector<std::string>{"%%environ_systemroot%%\\Prefetch\\*.pf"});
}

TEST(BuiltinLibrary, ProvidersYieldTheirParameters) {
    struct Want {
        const char* definition;
        // Index into the definition's sources, so reordering them in the library fails this test.
        std::size_t source;
        const char* type;
        std::vector<Provide> provides;
    };
    // The expressions pass through two layers of escaping. Four backslashes in this text are two
    // in the string, which a regular expression reads as one literal backslash:
    // `ProfileList\\(.+)$` captures what follows "ProfileList\". Likewise `^(..)` takes the first
    // two characters, C: from C:\Windows.
    const Want wants[] = {
        {"WindowsEnvironmentVariableSystemRoot", 0, "PATH",
         {{"environ_systemroot", "", ""}, {"environ_systemdrive", "^(..)", ""}}},
        {"WindowsEnvironmentVariableSystemRoot", 1, "REGISTRY_VALUE",
         {{"environ_systemroot", "", ""}, {"environ_systemdrive", "^(..)", ""}}},
        {"WindowsEnvironmentVariableProfilesDirectory", 0, "REGISTRY_VALUE",
         {{"environ_profilesdirectory", "", ""}}},
        {"WindowsRegistryProfileSIDs", 0, "REGISTRY_KEY", {{"users.sid", "ProfileList\\\\(.+)$", ""}}},
        {"WindowsUserSIDDefaultKeys", 0, "REGISTRY_KEY", {{"users.sid", ".*\\\\(.+)", ""}}},
        {"WindowsRegistryProfiles", 0, "REGISTRY_VALUE",
         {{"users.userprofile", "", ""}, {"users.username", ".*\\\\(.+)", ""}}},
        {"WindowsUserShellFoldersOfInterest", 1, "REGISTRY_VALUE", {{"users.localappdata", "", ""}}},
    };
    for (const auto& w : wants) {
        const auto* d = find(w.definition);
        ASSERT_NE(d, nullptr) << w.definition;
        // Guards the index on the next line; a definition with too few sources ends the test
        // instead of reading past the end.
        ASSERT_GT(d->Sources.size(), w.source) << w.definition;
        const auto& s = d->Sources[w.source];
        EXPECT_EQ(s.Type, w.type) << w.definition;
        EXPECT_EQ(s.Provides, w.provides) << w.definition;
    }
    // No null check is needed, because the loop above has already asserted that this name exists.
    const auto* root = find("WindowsEnvironmentVariableSystemRoot");
    // The extra parentheses around the expected list keep the preprocessor from splitting it into
    // several macro arguments at its commas.
    EXPECT_EQ(root->Sources[0].Attributes.Paths,
              (std::vector<std::string>{"\\Windows", "\\WinNT", "\\WINNT35", "\\WTSRV"}));
    EXPECT_EQ(root->Sources[1].Attributes.KeyValuePairs,
              (std::vector<KeyValuePair>{
                  {"HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot"}}));
}

}  // namespace
}  // namespace qn::artifacts
