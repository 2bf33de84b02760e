// The command runner on the real process calls under Wine: pipes, exit codes, stdin, and a
// time-out that kills the command's whole tree through its job.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>

#include "../collector/mem_store.h"
#include "base/utf.h"
#include "collector/interrupt.h"
#include "commands/runner.h"
#include "run/log.h"
#include "sys/host.h"

namespace qn::testing {
namespace {

std::string exeDir() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::string p = from_wide(std::wstring_view(buf, n));
    return p.substr(0, p.find_last_of('\\'));
}

class RunnerWin : public ::testing::Test {
protected:
    void SetUp() override {
        collector::ResetInterruptForTests();
        logging::reset_logging();
        logging::set_streams({[](std::string_view) {}, [](std::string_view) {}});
        auto dir = sys::host().make_temp_dir(sys::host().temp_directory(), "qnrun");
        ASSERT_TRUE(dir);
        temp = *dir;
        ctx.store = &store;
        ctx.temp_dir = temp;
        ctx.windows_root = "C:\\windows";
        ctx.resolve = [](const std::string& name) -> Result<std::string> {
            if (name.find('\\') != std::string::npos) return name;
            return "C:\\windows\\system32\\" + name;
        };
        ctx.env = [](const std::string& home) {
            return std::vector<std::string>{"HOME=" + home, "SystemRoot=C:\\windows", "PATH=C:\\windows\\system32"};
        };
    }
    void TearDown() override {
        (void)sys::host().remove_all(temp);
        logging::reset_logging();
        logging::set_streams({});
    }
    collector::Process run(const std::string& cmd, std::vector<std::string> args,
                           std::optional<std::string> in = std::nullopt, int timeout = 60) {
        return commands::RunCommand(ctx, "T", cmd, {}, args, in, std::chrono::seconds(timeout), {"QN_X=1"});
    }
    std::string temp;
    MemStore store;
    commands::RunnerContext ctx;
};

TEST_F(RunnerWin, OutputExitStatusAndStdin) {
    auto p = run("cmd.exe", {"/c", "echo hello %QN_X% from %CD%"});
    EXPECT_TRUE(p.Errors.empty()) << p.Errors.front();
    const std::string out = store.entries[p.StdoutPath];
    EXPECT_EQ(out.rfind("hello 1 from " + temp + "\\cmd", 0), 0u) << out;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(to_wide(out.substr(13, out.find('\r') - 13)))))
        << "the working folder is removed";
    EXPECT_NE(p.CodePage, 0u);

    auto q = run("cmd.exe", {"/c", "exit 3"});
    EXPECT_EQ(q.Errors, (std::vector<std::string>{"exit status 3"}));

    // The command reads its first line of input and says what it got, and how much was fed.
    auto r = run("cmd.exe", {"/v:on", "/c", "echo bytes %QN_STDIN_BYTES% & set /p X= & echo got !X!"},
                 std::string("fed line\r\nnot this\r\n"));
    EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
    EXPECT_NE(store.entries[r.StdoutPath].find("bytes 20"), std::string::npos);
    EXPECT_NE(store.entries[r.StdoutPath].find("got fed line"), std::string::npos)
        << "[" << store.entries[r.StdoutPath] << "] [" << store.entries[r.StderrPath] << "]";
    EXPECT_EQ(store.entries[r.StdinPath], "fed line\r\nnot this\r\n");
}

TEST_F(RunnerWin, ATimeOutKillsTheCommandAndItsChildren) {
    std::string held = temp + "\\held.txt", ready = temp + "\\ready", stop = temp + "\\stop";
    ASSERT_TRUE(sys::host().write_file(held, "x"));
    const std::string hold = exeDir() + "\\qn_hold.exe";
    // cmd.exe starts the holder as its child and waits for it.
    auto start = std::chrono::steady_clock::now();
    auto p = run("cmd.exe", {"/c", hold, held, ready, stop}, std::nullopt, 3);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(p.TimedOut);
    EXPECT_EQ(p.Errors.back(), "command timed out after 3s: process tree killed, stdout/stderr are partial");
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(to_wide(ready)))) << "the holder never ran";
    // The grandchild died with the job: nobody holds the file any more.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 50 && h == INVALID_HANDLE_VALUE; ++i) {
        h = CreateFileW(to_wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) Sleep(100);
    }
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the holder outlived its command";
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

}  // namespace
}  // namespace qn::testing
