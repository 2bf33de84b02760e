// The knowledge base: providers by parameter, caching of values and failures, lines.
#include "fixture.h"

namespace qn::testing {
namespace {

// Resolves parameters through a collector built from small definitions, each holding one source
// that provides one key. A test installs its handlers and files, calls make() with the
// definitions, then calls Resolve, which finds the provider, runs it or reads its file, and turns
// the output into values. For command providers the text passes through the store: the handler
// writes an entry and the process record carries only its name. The run counter and the captured
// log show what the returned values can't, such as whether a second lookup ran the provider again.
// The last test feeds the line splitter directly to pin its length limit.
artifacts::ArtifactDefinition provider(const std::string& name, const std::string& type, const std::string& key,
                                       const std::string& regex = "") {
    artifacts::ArtifactDefinition d;
    d.Name = name;
    d.SupportedOs = {"Windows"};
    artifacts::Source s;
    s.Parent = name;
    s.Type = type;
    s.Provides = {artifacts::Provide{key, regex, ""}};
    d.Sources.push_back(s);
    return d;
}

class ResolveTest : public CollectorFixture {
protected:
    // A command provider whose stdout is `output`; counts its runs.
    void command_output(std::string output) {
        // The text is captured by value because the handler runs after command_output has
        // returned. `this` is captured for the counter.
        setup.handlers.command = [this, output](collector::Collector& c, const std::string& name,
                                                const artifacts::Source&) -> Result<collector::Process> {
            ++runs;
            auto p = collector::NewProcess();
            p.Artifact = name;
            p.Command = "cmd.exe /c echo";
            auto sf = c.Store().store_file("process/" + name + "/stdout");
            if (!sf) return fail(sf.error());
            (void)sf->writer->write(output);
            // The record takes the name the store returned, not the one requested, since that is
            // the name the output is kept under.
            p.StdoutPath = sf->name;
            return p;
        };
    }
    // GoogleTest builds a new fixture object for each test, so the count starts at zero every
    // time.
    int runs = 0;
};

TEST_F(ResolveTest, EnvironPrefixAndCaseShareOneCacheEntry) {
    command_output("C:\\Windows\r\n");
    // The key is declared with the environ_ prefix, and the three lookups vary prefix and case.
    // All must reduce to systemroot, so one run serves them all.
    auto& c = make({provider("SysRoot", "COMMAND", "environ_systemroot")});
    auto a = c.Resolve("ENVIRON_SystemRoot");
    auto b = c.Resolve("systemroot");
    auto d = c.Resolve("environ_systemroot");
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*a, std::vector<std::string>{"C:\\Windows"});
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(*d, *a);
    EXPECT_EQ(runs, 1);
    // The log names the parameter in its reduced form, without prefix and in lower case.
    EXPECT_TRUE(logged("systemroot resolves to [C:\\Windows]")) << log;
}

TEST_F(ResolveTest, FailedProviderIsNotRunAgain) {
    setup.handlers.command = [this](collector::Collector&, const std::string&,
                                    const artifacts::Source&) -> Result<collector::Process> {
        ++runs;
        return fail("exec: \"reg.exe\": file does not exist");
    };
    auto& c = make({provider("Sid", "COMMAND", "users.sid")});
    auto a = c.Resolve("users.sid");
    auto b = c.Resolve("USERS.SID");
    ASSERT_FALSE(a.has_value());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(a.error().text(), "exec: \"reg.exe\": file does not exist");
    // The second lookup gets the remembered error word for word. A retry would show up as a second
    // run in the counter below.
    EXPECT_EQ(b.error().text(), a.error().text());
    EXPECT_EQ(runs, 1);
    // The log line adds the providing definition and its type, which the returned error leaves
    // out.
    EXPECT_TRUE(logged("users.sid cannot be resolved: Sid (COMMAND): exec: \"reg.exe\": file does not exist")) << log;
}

TEST_F(ResolveTest, RepeatedAndBlankLinesGiveOneValue) {
    // Four lines: the path, an empty one, the path again, and three spaces. Blank ones are dropped
    // and the repeat is merged, leaving one value.
    command_output("C:\\Users\\alice\n\nC:\\Users\\alice\n   \n");
    auto& c = make({provider("Profiles", "COMMAND", "users.userprofile")});
    auto v = c.Resolve("users.userprofile");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::vector<std::string>{"C:\\Users\\alice"});
}

TEST_F(ResolveTest, RegexGroupsAndMissingParameters) {
    command_output("ProfileImagePath REG_EXPAND_SZ C:\\Users\\bob\nno match here\nProfileImagePath REG_SZ D:\\u\\carol");
    // The capture group becomes the value, not the whole line. The pattern may match inside a
    // line: `REG_\w+ ` takes "REG_EXPAND_SZ " and the group takes C:\Users\bob. The middle line
    // doesn't match and gives nothing.
    auto& c = make({provider("Profiles", "COMMAND", "users.userprofile", "REG_\\w+ (.+)$")});
    auto v = c.Resolve("users.userprofile");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, (std::vector<std::string>{"C:\\Users\\bob", "D:\\u\\carol"}));

    auto w = c.Resolve("%windir%");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(c.Resolve("windir").error().text(), "parameter windir not provided");
}

TEST_F(ResolveTest, FileAndPathProvidersAndBuiltInDrives) {
    // The middle line has 70000 bytes, over the 65536 limit. It is skipped and logged, while the
    // lines on either side still become values.
    files.add_file("C:\\cfg\\roots.txt", "D:\\web\r\n" + std::string(70000, 'x') + "\nE:\\web\n");
    files.add_dir("C:\\inetpub");
    // No definition provides ntfs_data_drives, so its values can come only from this hook.
    setup.ntfs_data_drives = [] { return std::vector<std::string>{"C", "E"}; };
    auto defs = std::vector<artifacts::ArtifactDefinition>{provider("Roots", "FILE", "web_roots"),
                                                           provider("Pub", "PATH", "environ_pubroot")};
    defs[0].Sources[0].Attributes.Paths = {"C:\\cfg\\roots.txt"};
    defs[0].Sources[0].Attributes.Separator = "\\";
    defs[1].Sources[0].Attributes.Paths = {"C:\\inetpub"};
    defs[1].Sources[0].Attributes.Separator = "\\";
    auto& c = make(defs);

    auto roots = c.Resolve("web_roots");
    ASSERT_TRUE(roots.has_value()) << roots.error().text();
    EXPECT_EQ(*roots, (std::vector<std::string>{"D:\\web", "E:\\web"}));
    EXPECT_TRUE(logged("Roots: 1 line(s) of files/testhost/C/cfg/roots.txt longer than 65536 bytes skipped")) << log;
    // The provider's file is collected like any other, under its own definition.
    EXPECT_EQ(store.records_of("Roots").size(), 1u);

    auto pub = c.Resolve("ENVIRON_PUBROOT");
    ASSERT_TRUE(pub.has_value());
    // A PATH provider gives the path itself, not its content, and in stored form: C:\inetpub
    // becomes C/inetpub.
    EXPECT_EQ(*pub, std::vector<std::string>{"C/inetpub"});

    auto drives = c.Resolve("ntfs_data_drives");
    ASSERT_TRUE(drives.has_value());
    EXPECT_EQ(*drives, (std::vector<std::string>{"C", "E"}));
    EXPECT_TRUE(logged("ntfs_data_drives resolves to [C E] (built in)")) << log;
}

TEST_F(ResolveTest, ProvidersComeOnlyFromWindowsSources) {
    auto linux_def = provider("LinuxHomes", "PATH", "users.homedir");
    linux_def.SupportedOs = {"Linux"};
    auto win = provider("WinHomes", "PATH", "environ_allusersprofile");
    auto m = collector::BuildProvidesMap({linux_def, win});
    EXPECT_FALSE(m.contains("users.homedir"));
    // The map is keyed by the reduced name, so the environ_ prefix of the declaration is gone.
    ASSERT_TRUE(m.contains("allusersprofile"));
    EXPECT_EQ(m["allusersprofile"].front().Parent, "WinHomes");
}

TEST_F(ResolveTest, AProviderNeedingItsOwnParameterFails) {
    auto d = provider("Loop", "PATH", "loop");
    // Expanding this path asks for loop while loop is still being resolved. Without a check for
    // that, the recursion would not end.
    d.Sources[0].Attributes.Paths = {"%%loop%%\\x"};
    auto& c = make({d});
    auto v = c.Resolve("loop");
    // The inner reference fails and is logged; the outer resolution finds no path.
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->empty());
    EXPECT_TRUE(logged("parameter loop is needed by its own providers")) << log;
}

TEST(SplitOutputLines, LineLimits) {
    // Exactly at the limit, so the line is kept. The next one is a byte longer and is skipped.
    std::string exact(65536, 'a');
    std::string over(65537, 'b');
    // 65535 letters and a carriage return make 65536 bytes, which still fits. The line then comes
    // out with 65535.
    std::string exact_cr = std::string(65535, 'c') + "\r";
    auto s = collector::SplitOutputLines(exact + "\n" + over + "\n" + exact_cr + "\nlast");
    ASSERT_EQ(s.lines.size(), 3u);
    EXPECT_EQ(s.lines[0].size(), 65536u);
    EXPECT_EQ(s.lines[1], std::string(65535, 'c'));
    EXPECT_EQ(s.lines[2], "last");
    EXPECT_EQ(s.skipped, 1);
    // Counted before the carriage return is removed.
    auto t = collector::SplitOutputLines(std::string(65536, 'd') + "\r\n");
    EXPECT_EQ(t.skipped, 1);
}

}  // namespace
}  // namespace qn::testing
