// The child environment: dropped families, our own variables never inherited, HOME and
// PWD, PATH entries on drives the collection does not read, and the merge of extras.
#include <gtest/gtest.h>

#include <algorithm>

#include "commands/environment.h"

namespace qn::testing {
namespace {

using commands::EnvFacts;

// The tests here check how the environment of a child process is built from the inherited one.
// This helper supplies the facts for CommandEnv: C is the one drive whose contents are read, and
// the QN_ entries arrive ready-made. The other tests call the parts directly: the verdict on a
// single PATH item, the splitting and filtering of a PATH, and the merge of extra variables.
EnvFacts facts(std::vector<std::string> inherited) {
    EnvFacts f;
    f.inherited = std::move(inherited);
    f.home = "C:\\Temp\\qn1\\cmd3";
    f.windows_root = "C:\\Windows\\";
    f.read_drives = std::vector<std::string>{"C"};
    f.list_only_drives_env = "QN_LIST_ONLY_DRIVES=E:";
    f.list_only_volumes_env = "QN_LIST_ONLY_VOLUMES=";
    f.read_drives_env = "QN_READ_DRIVES=C:";
    return f;
}

// Names are matched without regard to case, so node_options and qn_Read_Drives go too.
// GIT_CONFIGURATION falls to a prefix match, while GIT_SSHX stays.
TEST(ChildEnvironment, DropsHooksAndOwnVariablesAndSaysWhatItLeftOut) {
    auto env = commands::CommandEnv(facts({
        "=C:=C:\\cases", "SystemRoot=C:\\Windows", "node_options=--require evil.js", "NPM_CONFIG_PREFIX=x",
        "PythonPath=C:\\p", "LD_PRELOAD=x.so", "DYLD_INSERT_LIBRARIES=x", "BASH_ENV=x", "PSModulePath=\\\\srv\\mods",
        "GIT_CONFIG_GLOBAL=x", "GIT_CONFIGURATION=y", "HOME=C:\\Users\\x", "Pwd=C:\\", "COR_PROFILER={x}",
        "qn_Read_Drives=Z:", "QN_CIM=ok", "GIT_SSHX=kept", "Path=C:\\Windows\\system32;\\\\srv\\share\\bin;"
        "\"D:\\Program Files\\x\";E:\\tools", "USERNAME=alice",
    }));
    // Compares the order as well: kept variables in their inherited order, then the ones set for
    // the child. PATH keeps only the item on C:, and QN_PATH_NOT_READ lists the three dropped
    // items as written, quotes included. The network PSModulePath is replaced by the one under the
    // Windows directory.
    EXPECT_EQ(env.entries,
              (std::vector<std::string>{"=C:=C:\\cases", "SystemRoot=C:\\Windows", "GIT_SSHX=kept", "USERNAME=alice",
                                        "HOME=C:\\Temp\\qn1\\cmd3", "PWD=C:\\Temp\\qn1\\cmd3", "GOTOOLCHAIN=local",
                                        "PATH=C:\\Windows\\system32", "QN_LIST_ONLY_DRIVES=E:", "QN_LIST_ONLY_VOLUMES=",
                                        "QN_READ_DRIVES=C:",
                                        "QN_PATH_NOT_READ=\\\\srv\\share\\bin;\"D:\\Program Files\\x\";E:\\tools",
                                        "PSModulePath=C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\Modules"}));
    // An ASSERT, because the next checks index into the list.
    ASSERT_EQ(env.path_left_out.size(), 3u);
    EXPECT_EQ(env.path_left_out[0].second, "a network path");
    EXPECT_EQ(env.path_left_out[1].second,
              "on D:, a drive whose contents the collection does not read (a network drive, a drive left out or a "
              "list-only drive, summary/drives.json)");
}

TEST(ChildEnvironment, PathItemsByKind) {
    const std::optional<std::vector<std::string>> read = std::vector<std::string>{"C", "D"};
    struct Row {
        std::string item;
        std::string why;  // empty: kept
    } rows[] = {
        {"C:\\Windows", ""},
        {"d:", ""},
        {"\"  D:\\quoted dir  \"", ""},
        {"F:\\x", "on F:, a drive whose contents the collection does not read (a network drive, a drive left out or "
                  "a list-only drive, summary/drives.json)"},
        {"\\\\?\\C:\\x", ""},
        {"\\\\?\\F:", "on F:, a drive whose contents the collection does not read (a network drive, a drive left out "
                      "or a list-only drive, summary/drives.json)"},
        {"//./unc/srv/share", "a network path"},
        {"\\\\?\\UNC\\srv\\s", "a network path"},
        {"\\??\\Volume{1234}\\x", "a device or volume path"},
        {"\\\\.\\PhysicalDrive0", "a device or volume path"},
        {"//srv/share", "a network path"},
        {"relative\\bin", ""},
        {"", ""},
    };
    for (const auto& row : rows) {
        auto why = commands::PathEntryNotRead(row.item, read);
        // No value means the item is kept, which value_or turns into the empty string used in the
        // rows.
        EXPECT_EQ(why.value_or(""), row.why) << row.item;
    }
    // Before any inventory, drive letters keep their items; shares never do.
    EXPECT_FALSE(commands::PathEntryNotRead("F:\\x", std::nullopt));
    EXPECT_TRUE(commands::PathEntryNotRead("\\\\srv\\s", std::nullopt));
    // Nothing left out: the inherited value unchanged, empty items and all.
    EXPECT_EQ(commands::FilterCommandPath("C:\\a;;D:\\b;", read).value, "C:\\a;;D:\\b;");
    // A semicolon inside quotes does not split, and the quotes stay in the item.
    EXPECT_EQ(commands::SplitPathList("a;\"b;c\";d"), (std::vector<std::string>{"a", "\"b;c\"", "d"}));
}

TEST(ChildEnvironment, ExtrasReplaceOnlyExactNames) {
    // Only the exact spelling QN_CIM is removed, and the new entry goes to the end; qn_cim=y stays
    // in its place.
    EXPECT_EQ(commands::WithEnv({"A=1", "QN_CIM=x", "qn_cim=y", "B=2"}, {"QN_CIM=denied"}),
              (std::vector<std::string>{"A=1", "qn_cim=y", "B=2", "QN_CIM=denied"}));
    // A leading = belongs to the name, so the separator is the next one. An entry with no = is all
    // name.
    EXPECT_EQ(commands::EnvName("=C:=C:\\x"), "=C:");
    EXPECT_EQ(commands::EnvName("NOVALUE"), "NOVALUE");
}

}  // namespace
}  // namespace qn::testing
