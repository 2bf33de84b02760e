// Program lookup: only the Windows directories, PATHEXT in order, the 64-bit tools from a
// 32-bit collector on 64-bit Windows.
#include <gtest/gtest.h>

#include <set>

#include "commands/lookup.h"

namespace qn::testing {
namespace {

using commands::LookupFacts;

struct Disk {
    std::set<std::string> files, dirs;
    std::vector<std::string> asked;
    LookupFacts facts(bool wow64, std::string pathext = "") {
        LookupFacts f;
        f.windows_root = "C:\\Windows";
        f.wow64 = wow64;
        f.pathext = std::move(pathext);
        f.is_dir = [this](const std::string& p) { return dirs.contains(p); };
        f.is_plain_file = [this](const std::string& p) {
            asked.push_back(p);
            return files.contains(p);
        };
        return f;
    }
};

TEST(CommandLookup, CandidatesAndDirectoriesInOrder) {
    Disk d;
    auto r = commands::ResolveCommand("ipconfig", d.facts(false, "  "));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "ipconfig not found in C:\\Windows\\System32;C:\\Windows\\System32\\WindowsPowerShell\\v1.0;"
              "C:\\Windows\\System32\\Wbem;C:\\Windows (the inherited PATH is not searched)");
    ASSERT_EQ(d.asked.size(), 20u);
    EXPECT_EQ(std::vector<std::string>(d.asked.begin(), d.asked.begin() + 6),
              (std::vector<std::string>{"C:\\Windows\\System32\\ipconfig", "C:\\Windows\\System32\\ipconfig.com",
                                        "C:\\Windows\\System32\\ipconfig.exe", "C:\\Windows\\System32\\ipconfig.bat",
                                        "C:\\Windows\\System32\\ipconfig.cmd",
                                        "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\ipconfig"}));

    d.asked.clear();
    d.files = {"C:\\Windows\\System32\\ipconfig.exe", "C:\\Windows\\ipconfig.exe"};
    EXPECT_EQ(*commands::ResolveCommand("ipconfig.exe", d.facts(false)), "C:\\Windows\\System32\\ipconfig.exe");
    EXPECT_EQ(d.asked, (std::vector<std::string>{"C:\\Windows\\System32\\ipconfig.exe"}));

    // An extension from PATHEXT, lower-cased, and items that are no extension dropped.
    d.files = {"C:\\Windows\\System32\\Wbem\\wmic.ps1"};
    EXPECT_EQ(*commands::ResolveCommand("wmic", d.facts(false, ".EXE; .PS1 ;x;.")),
              "C:\\Windows\\System32\\Wbem\\wmic.ps1");

    // Absolute and relative paths are used as written, unchecked; a PATH-only program is not found.
    d.asked.clear();
    EXPECT_EQ(*commands::ResolveCommand("D:\\tools\\x.exe", d.facts(false)), "D:\\tools\\x.exe");
    EXPECT_EQ(*commands::ResolveCommand("bin\\x.exe", d.facts(false)), "bin\\x.exe");
    EXPECT_TRUE(d.asked.empty());
    EXPECT_FALSE(commands::ResolveCommand("python", d.facts(false)));
}

TEST(CommandLookup, Wow64ReachesThe64BitTools) {
    struct Row {
        std::string name;
        bool sysnative;
        std::set<std::string> files;  // as the check sees them (redirection off)
        std::string want;             // empty: not found
    } rows[] = {
        // Sysnative present: the 64-bit copy in System32 is what a start through Sysnative reaches.
        {"powershell.exe", true, {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
         "C:\\Windows\\Sysnative\\WindowsPowerShell\\v1.0\\powershell.exe"},
        // Present in System32 only as the 64-bit file, without Sysnative: a start lands in
        // SysWOW64, where it is missing.
        {"netsh.exe", false, {"C:\\Windows\\System32\\netsh.exe"}, ""},
        {"netsh.exe", false, {"C:\\Windows\\SysWOW64\\netsh.exe"}, "C:\\Windows\\System32\\netsh.exe"},
        // Only in Sysnative's view.
        {"fltmc.exe", true, {"C:\\Windows\\System32\\fltmc.exe"}, "C:\\Windows\\Sysnative\\fltmc.exe"},
    };
    for (const auto& row : rows) {
        Disk d;
        d.files = row.files;
        if (row.sysnative) d.dirs = {"C:\\Windows\\Sysnative"};
        auto r = commands::ResolveCommand(row.name, d.facts(true));
        EXPECT_EQ(r ? *r : std::string(), row.want) << row.name;
    }
    EXPECT_EQ(commands::Wow64Real("C:\\Windows\\System32\\drivers\\etc\\hosts", "C:\\Windows"),
              "C:\\Windows\\System32\\drivers\\etc\\hosts");
    EXPECT_EQ(commands::Wow64Real("c:\\windows\\system32\\drivers\\x.sys", "C:\\Windows"),
              "C:\\Windows\\SysWOW64\\drivers\\x.sys");
    EXPECT_EQ(commands::Wow64Real("C:\\Windows\\System32x\\a", "C:\\Windows"), "C:\\Windows\\System32x\\a");
}

}  // namespace
}  // namespace qn::testing
