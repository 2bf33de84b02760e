/*
 * Exercises FilterName, FilterOS and IsOSArtifactDefinition on a small hand-made library, with
 * expectations written for Windows as the running system. The builder functions assemble
 * definitions from group and file sources, and library() combines them into the shape that most of
 * the tests share. Results are compared mainly by definition name and order, and CapturedLog
 * collects log text where a test expects a complaint about an unknown name.
 */
#include <gtest/gtest.h>

#include "artifacts/select.h"
#include "run/log.h"

namespace qn::artifacts {
namespace {

// An empty os list puts no limit on the source, here as in file() and def().
Source group(std::vector<std::string> names, std::vector<std::string> os = {}) {
    Source s;
    s.Type = std::string(SourceType::ArtifactGroup);
    s.Attributes.Names = std::move(names);
    s.SupportedOs = std::move(os);
    return s;
}

Source file(std::string path, std::vector<std::string> os = {}) {
    Source s;
    s.Type = std::string(SourceType::File);
    s.Attributes.Paths = {std::move(path)};
    s.SupportedOs = std::move(os);
    return s;
}

ArtifactDefinition def(std::string name, std::vector<Source> sources, std::vector<std::string> os = {}) {
    ArtifactDefinition d;
    d.Name = std::move(name);
    d.Sources = std::move(sources);
    d.SupportedOs = std::move(os);
    // Reads d.Name and not name, which has been moved from by now.
    for (auto& s : d.Sources) s.Parent = d.Name;
    return d;
}

std::vector<std::string> names_of(const std::vector<ArtifactDefinition>& ds) {
    std::vector<std::string> out;
    for (const auto& d : ds) out.push_back(d.Name);
    return out;
}

// Collects what the log writes to its second stream and discards the first. The callback holds
// this object's address, so the object must stay where it was built, and the destructor replaces
// the callbacks before err goes away.
struct CapturedLog {
    std::string err;
    CapturedLog() {
        logging::set_streams({[](std::string_view) {}, [this](std::string_view s) { err += s; }});
    }
    ~CapturedLog() { logging::set_streams({}); }
};

// A small library in the shape of the real one: nested groups, a definition named by
// two groups, per-OS group sources, a mixed-OS definition.
std::vector<ArtifactDefinition> library() {
    // "Missing" is named by Top but defined nowhere, and Services writes its system in lower case,
    // so the walk meets both an unknown name and a different spelling.
    return {
        def("Top", {group({"Persistence", "RunKeys", "Missing", "Browser"}, {"Windows"}),
                    group({"LinuxOnly"}, {"Linux"})}),
        def("Persistence", {group({"RunKeys", "Services"})}),
        def("RunKeys", {file("\\run")}, {"Windows"}),
        def("Services", {file("\\svc")}, {"windows"}),
        def("Browser", {file("\\chrome", {"Windows"}), file("/chrome", {"Linux"}), group({"Cache"})},
            {"Windows", "Linux", "Darwin"}),
        def("Cache", {file("\\cache")}),
        def("LinuxOnly", {file("/etc/passwd")}, {"Linux"}),
        def("MacOnlyGroup", {group({"RunKeys"})}, {"Darwin"}),
    };
}

TEST(Selection, ExpandsGroupsDepthFirstEachDefinitionOnceAtItsFirstPlace) {
    CapturedLog log;
    // Top leads to Persistence, which yields RunKeys and Services; the second RunKeys adds
    // nothing, Missing is only logged, and Browser yields Cache and then itself. LinuxOnly is
    // never reached, because the group source naming it is for Linux.
    auto got = FilterName({"Top"}, library());
    // Members come before the definition's own sources (Cache before Browser); RunKeys,
    // named again after Persistence, stays at its first place; groups are not selected.
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"RunKeys", "Services", "Cache", "Browser"}));
    // Only the sources for this system are kept (the Linux file goes, the group stays).
    ASSERT_EQ(got[3].Sources.size(), 2u);
    EXPECT_EQ(got[3].Sources[0].Attributes.Paths[0], "\\chrome");
    EXPECT_EQ(got[3].Sources[1].Type, SourceType::ArtifactGroup);
    // The missing member is logged once and does not stop the walk.
    EXPECT_NE(log.err.find(": Artifact Definition Missing not found\n"), std::string::npos) << log.err;
}

TEST(Selection, SkipsOtherSystemsAndUnknownNames) {
    CapturedLog log;
    // Only Services survives, and once although it is asked for twice. RunKeys is absent too,
    // which shows that a group meant for another system is not expanded.
    auto got = FilterName({"LinuxOnly", "Nope", "MacOnlyGroup", "Services", "Services"}, library());
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"Services"}));
    EXPECT_NE(log.err.find("Artifact Definition Nope not found"), std::string::npos);
    EXPECT_TRUE(FilterName({"Nope"}, library()).empty());
}

TEST(Selection, LaterDefinitionOfTheSameNameReplacesTheEarlier) {
    auto lib = library();
    // Appended last and without an OS list, so the path found below tells which of the two
    // definitions was used.
    lib.push_back(def("RunKeys", {file("\\run2")}));
    auto got = FilterName({"RunKeys"}, lib);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Sources[0].Attributes.Paths[0], "\\run2");
}

TEST(Selection, CyclicGroupsEndInsteadOfRecursingForever) {
    std::vector<ArtifactDefinition> lib = {
        def("A", {group({"B"})}),
        def("B", {group({"A", "Leaf"})}),
        def("Leaf", {file("\\x")}),
    };
    // A leads to B, B names A again, and that second visit adds nothing; the walk goes on to Leaf,
    // the only definition here that is not a group.
    EXPECT_EQ(names_of(FilterName({"A"}, lib)), (std::vector<std::string>{"Leaf"}));
}

TEST(Selection, OperatingSystemMatchIgnoresCase) {
    struct Case {
        std::vector<std::string> os;
        bool want;
    } cases[] = {
        {{}, true}, {{"Windows"}, true}, {{"WINDOWS"}, true}, {{"windows"}, true},
        {{"Linux", "Darwin"}, false}, {{"Darwin", "wInDoWs"}, true}, {{"Windows "}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsOSArtifactDefinition(kRunningOS, c.os), c.want);
}

TEST(Selection, FilterOSKeepsGroupsAndTheSourcesThatApply) {
    auto got = FilterOS(library());
    // Unlike FilterName, this expands nothing: groups stay in the result and library order is
    // kept. LinuxOnly and MacOnlyGroup go because of their own OS lists.
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"Top", "Persistence", "RunKeys", "Services",
                                                       "Browser", "Cache"}));
    EXPECT_EQ(got[0].Sources.size(), 1u);  // the Linux group source is dropped
    // Browser starts with three sources and loses "/chrome"; the Windows file and the group
    // without an OS list remain.
    EXPECT_EQ(got[4].Sources.size(), 2u);
}

}  // namespace
}  // namespace qn::artifacts
