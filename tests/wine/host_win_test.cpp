// The real Win32 host and console, under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include "sys/console.h"
#include "sys/host.h"

extern "C" __declspec(dllimport) ULONGLONG WINAPI GetTickCount64(void);

namespace qn::sys {
namespace {

TEST(WinHost, ReadsTheFactsOfTheMachine) {
    Host& h = host();
    auto name = h.host_name();
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_FALSE(name->empty());

    auto exe = h.executable_path();
    ASSERT_TRUE(exe) << exe.error().text();
    EXPECT_NE(exe->find(".exe"), std::string::npos) << *exe;

    auto cwd = h.working_directory();
    ASSERT_TRUE(cwd);
    EXPECT_EQ((*cwd)[1], ':') << *cwd;

    auto root = h.getenv("systemroot");  // names compare ignoring case
    ASSERT_TRUE(root.has_value());
    bool found = false;
    for (const auto& kv : h.environment()) {
        EXPECT_NE(kv.front(), '=') << "per-drive directory entries are not environment: " << kv;
        if (kv.rfind("SystemRoot=", 0) == 0 || kv.rfind("SYSTEMROOT=", 0) == 0) found = true;
    }
    EXPECT_TRUE(found);

    std::string tmp = h.temp_directory();
    EXPECT_FALSE(tmp.empty());
    EXPECT_NE(tmp.back(), '\\');
    DWORD attrs = GetFileAttributesA(tmp.c_str());
    EXPECT_NE(attrs, INVALID_FILE_ATTRIBUTES);
}

TEST(WinHost, RawDeviceProbeReportsTheWin32Code) {
    auto r = host().probe_raw_device("\\\\.\\PHYSICALDRIVE97");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().win32().has_value()) << r.error().text();
    EXPECT_EQ(r.error().text().rfind("open \\\\.\\PHYSICALDRIVE97: ", 0), 0u) << "[" << r.error().text() << "]";
}

TEST(WinConsole, ModeCallsFailCleanlyWithoutAConsole) {
    // Under the test runner standard input is a pipe or a file, not a console.
    Console& c = console();
    auto h = c.stdin_handle();
    if (h) {
        auto m = c.get_mode(*h);
        if (!m) {
            EXPECT_TRUE(m.error().win32().has_value());
        }
    }
}

TEST(XpImports, TickCount64ShimCountsLikeTheSystem) {
    // The import of GetTickCount64 is served by our shim (absent on XP).
    ULONGLONG a = GetTickCount64();
    DWORD t = GetTickCount();
    ULONGLONG b = GetTickCount64();
    EXPECT_LE(a, b);
    EXPECT_LE(static_cast<DWORD>(a) - 1000, t);  // same clock, low 32 bits
    EXPECT_GT(b, 0u);
}

}  // namespace
}  // namespace qn::sys
