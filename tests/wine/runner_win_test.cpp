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
#include "sys/processes.h"

namespace qn::testing {
namespace {

// Runs real commands through commands::RunCommand and checks both the returned record and the
// streams it saved in an in-memory store. The fixture builds the runner's context around a
// temporary folder; each test calls run and then looks up the saved streams by the paths in the
// record. exeDir gives the test program's own folder, where the helper executables are looked for.
// Output limits, the process layer and the log streams are shared by the whole process, so
// whatever changes them puts them back.
std::string exeDir() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    // n is the character count without the NUL, so the view takes just the path.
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
        // A name holding a backslash passes through as a full path; a bare one such as "cmd.exe"
        // becomes "C:\windows\system32\cmd.exe". Whether the file exists is not checked here.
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
    // QN_X=1 goes in as an extra variable on top of what ctx.env builds, so a command that echoes
    // it proves the extras arrive. The time-out is in seconds.
    collector::Process run(const std::string& cmd, std::vector<std::string> args,
                           std::optional<std::string> in = std::nullopt, int timeout = 60) {
        return commands::RunCommand(ctx, "T", cmd, {}, args, in, std::chrono::seconds(timeout), {"QN_X=1"});
    }
    std::string temp;
    // The context points at this member. Each test has its own fixture object, so no streams carry
    // over from another test.
    MemStore store;
    commands::RunnerContext ctx;
};

TEST_F(RunnerWin, OutputExitStatusAndStdin) {
    auto p = run("cmd.exe", {"/c", "echo hello %QN_X% from %CD%"});
    EXPECT_TRUE(p.Errors.empty()) << p.Errors.front();
    const std::string out = store.entries[p.StdoutPath];
    // A prefix check, because the rest of the working folder's name after "\cmd" is not fixed.
    EXPECT_EQ(out.rfind("hello 1 from " + temp + "\\cmd", 0), 0u) << out;
    // "hello 1 from " is 13 characters, so the text from there up to the carriage return is the
    // folder %CD% printed.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(to_wide(out.substr(13, out.find('\r') - 13)))))
        << "the working folder is removed";
    EXPECT_NE(p.CodePage, 0u);

    auto q = run("cmd.exe", {"/c", "exit 3"});
    EXPECT_EQ(q.Errors, (std::vector<std::string>{"exit status 3"}));

    // The command reads its first line of input and says what it got, and how much was fed.
    auto r = run("cmd.exe", {"/v:on", "/c", "echo bytes %QN_STDIN_BYTES% & set /p X= & echo got !X!"},
                 std::string("fed line\r\nnot this\r\n"));
    EXPECT_TRUE(r.Errors.empty()) << r.Errors.front();
    // Both input lines are 8 characters plus CR LF, 10 bytes each, hence 20.
    EXPECT_NE(store.entries[r.StdoutPath].find("bytes 20"), std::string::npos);
    // cmd.exe expands %X% when it parses the whole line, before set /p has run. /v:on enables !X!,
    // which is expanded only when the echo executes.
    EXPECT_NE(store.entries[r.StdoutPath].find("got fed line"), std::string::npos)
        << "[" << store.entries[r.StdoutPath] << "] [" << store.entries[r.StderrPath] << "]";
    // The saved input is everything that was supplied, not just the line the command consumed.
    EXPECT_EQ(store.entries[r.StdinPath], "fed line\r\nnot this\r\n");
}

TEST_F(RunnerWin, ATimeOutKillsTheCommandAndItsChildren) {
    // The stop path is handed to the holder but never created here, so the test does not signal it
    // to end.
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
    // Without this check, a holder that never started would leave the file free and let the check
    // below pass for the wrong reason.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(to_wide(ready)))) << "the holder never ran";
    // The grandchild died with the job: nobody holds the file any more.
    HANDLE h = INVALID_HANDLE_VALUE;
    // Share mode 0 makes the open fail while another handle to the file exists. Handles may close
    // slightly after the kill, so it retries up to 50 times at 100 ms, about 5 seconds.
    for (int i = 0; i < 50 && h == INVALID_HANDLE_VALUE; ++i) {
        h = CreateFileW(to_wide(held).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) Sleep(100);
    }
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the holder outlived its command";
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

// The real calls, with the console code page a Japanese Windows has.
class Cp932 final : public sys::Processes {
public:
    // Not owned: the wrapped layer has to outlive this object.
    sys::Processes& real;
    explicit Cp932(sys::Processes& r) : real(r) {}
    Result<std::unique_ptr<sys::Job>> new_kill_on_close_job() override { return real.new_kill_on_close_job(); }
    Status assign(sys::Job& j, sys::Child& c) override { return real.assign(j, c); }
    Result<std::unique_ptr<sys::Child>> start(const sys::StartSpec& s) override { return real.start(s); }
    std::uint32_t console_output_cp() override { return 932; }
    Result<sys::CodePageInfo> code_page_info(std::uint32_t cp) override { return real.code_page_info(cp); }
    Result<std::u16string> to_utf16(std::uint32_t cp, std::span<const std::uint8_t> b) override {
        return real.to_utf16(cp, b);
    }
};

TEST_F(RunnerWin, CapsStdinThatIsNotReadAndShiftJisOutput) {
    const std::string tool = exeDir() + "\\qn_cmdtool.exe";
    // runnerLimits returns the shared settings by reference; auto takes a copy, which is written
    // back right after the run so later commands get the usual cap.
    auto saved = commands::runnerLimits();
    commands::runnerLimits().maxOutput = 1 << 20;
    auto p = run(tool, {"out:3000000", "err:10"});
    commands::runnerLimits() = saved;
    EXPECT_EQ(store.entries[p.StdoutPath].size(), std::size_t{1} << 20);
    EXPECT_EQ(store.entries[p.StderrPath], "eeeeeeeeee");
    // 3000000 bytes written less the 1048576 kept leaves 1951424, the figure in the error text
    // below.
    EXPECT_EQ(p.StdoutTruncatedBytes, 3000000 - (1 << 20));
    EXPECT_EQ(p.Errors, (std::vector<std::string>{
                            "command output over 1048576 bytes was discarded (stdout 1951424, stderr 0 bytes)"}));
    // Wine answers 0 for the console's code page when output is piped: the OEM code page stands in.
    EXPECT_EQ(p.CodePage, GetOEMCP());

    // A command that never reads its input, larger than the pipe holds.
    auto q = run(tool, {"out:1"}, std::string(300000, 'i'));
    ASSERT_EQ(q.Errors.size(), 1u);
    // Only the start of the message and the total are fixed; how many bytes got through depends on
    // the pipe.
    EXPECT_EQ(q.Errors[0].rfind("standard input: ", 0), 0u) << q.Errors[0];
    EXPECT_NE(q.Errors[0].find(" of 300000 bytes written ("), std::string::npos) << q.Errors[0];

    Cp932 cp932(sys::processes());
    // The wrapper took its reference to the real layer before being installed, so its calls do not
    // come back to itself. It is a local, so it must be uninstalled before the test returns.
    sys::set_processes(&cp932);
    auto r = run(tool, {"sjis"});
    sys::set_processes(nullptr);
    EXPECT_EQ(r.CodePage, 932u);
    // The raw stream is stored unconverted: seven two-byte characters plus CR LF make 16 bytes.
    // The UTF-8 copy checked below takes three bytes per character, 23 in all.
    EXPECT_EQ(store.entries[r.StdoutPath].size(), 16u);
    EXPECT_EQ(r.StdoutUTF8Path.substr(r.StdoutUTF8Path.find_last_of('/')), "/stdout.utf8.txt");
    EXPECT_EQ(store.entries[r.StdoutUTF8Path], "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\r\n");
}

}  // namespace
}  // namespace qn::testing
