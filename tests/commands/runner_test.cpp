// The command runner over scripted children: the record, the output entries, time-outs,
// interrupts, stdin, caps, the fallback kill, and the UTF-8 copies.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "../collector/mem_store.h"
#include "base/crypto.h"
#include "collector/interrupt.h"
#include "commands/runner.h"
#include "run/log.h"
#include "sys/fake/fake_processes.h"

namespace qn::testing {
namespace {

using commands::RunnerContext;

// Drives RunCommand with a scripted process table, an in-memory store and a real temporary folder.
// The runner's limits, the interrupt flag and the log sinks are process-wide, so SetUp puts them
// in a known state and TearDown puts them back; a test that skipped either would leak into the
// next one.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_logging();
        logging::set_streams({[](std::string_view) {}, [this](std::string_view s) {
                                  // logged() searches the same string under the same mutex, so a
                                  // line written from another thread cannot change it during the
                                  // search.
                                  std::lock_guard lk(log_mu);
                                  log += s;
                              }});
        collector::ResetInterruptForTests();
        // runnerLimits() hands out a reference, so the assignments below change the limits for the
        // whole process. The copy must be taken before them, or TearDown would restore the
        // shortened values.
        saved = commands::runnerLimits();
        commands::runnerLimits().killGrace = std::chrono::milliseconds(2000);
        commands::runnerLimits().stdinGrace = std::chrono::milliseconds(300);
        commands::runnerLimits().taskkillTimeout = std::chrono::milliseconds(500);
        // The seed is the same for every test of one program run, so the fixture's address is
        // added to keep fixtures alive at the same time apart.
        temp = std::filesystem::temp_directory_path() / ("qn-runner-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(temp);
        ctx.store = &store;
        ctx.temp_dir = temp.string();
        ctx.windows_root = "C:\\Windows";
        // One name fails and the others resolve into System32, taskkill.exe included, which the
        // fallback kill test relies on.
        ctx.resolve = [](const std::string& name) -> Result<std::string> {
            if (name == "missing.exe") return fail("missing.exe not found in C:\\Windows\\System32 (the inherited PATH is not searched)");
            return "C:\\Windows\\System32\\" + name;
        };
        ctx.env = [](const std::string& home) { return std::vector<std::string>{"HOME=" + home, "KEEP=1"}; };
    }
    // The log sink captures this fixture, so it has to be replaced before the fixture is
    // destroyed. The folder goes last, with whatever a failed test left in it.
    void TearDown() override {
        commands::runnerLimits() = saved;
        collector::ResetInterruptForTests();
        logging::reset_logging();
        logging::set_streams({});
        std::filesystem::remove_all(temp);
    }
    // "Net" becomes the folder in the store paths, as in process/Net/stdout, and QN_CIM=denied is
    // the caller's addition to the environment. Without an input string the command has no stdin
    // entry to store.
    collector::Process run(std::vector<std::string> args = {"/all"}, std::optional<std::string> in = std::nullopt,
                           int timeout = 30, std::string cmd = "ipconfig.exe") {
        return commands::RunCommand(ctx, "Net", cmd, {}, args, in, std::chrono::seconds(timeout), {"QN_CIM=denied"});
    }
    bool logged(const std::string& s) {
        std::lock_guard lk(log_mu);
        return log.find(s) != std::string::npos;
    }

    sys::fake::FakeProcesses procs;
    // Declared after procs so that it is destroyed first: members go in reverse order, and it
    // holds a pointer to procs.
    sys::fake::ScopedProcesses scoped{&procs};
    MemStore store;
    // Keeps a plain pointer to store, which is declared earlier and so outlives it.
    RunnerContext ctx;
    std::filesystem::path temp;
    commands::RunnerLimits saved;
    std::mutex log_mu;
    std::string log;
};

TEST_F(RunnerTest, ARunLeavesItsRecordAndOutputAndNoWorkingFolder) {
    procs.script = [](const sys::StartSpec&) { return sys::fake::FakeScript{"Windows IP Configuration\r\n", "warn", 0}; };
    auto p = run({"/all", "a b", "q\"x"});
    EXPECT_EQ(p.Name, "ipconfig.exe");
    // The record joins the arguments with single spaces and no quoting, for reading. The line
    // really handed to the system is checked further down and is quoted argument by argument.
    EXPECT_EQ(p.CommandLine, "ipconfig.exe /all a b q\"x");
    EXPECT_EQ(p.Program, "C:\\Windows\\System32\\ipconfig.exe");
    EXPECT_EQ(p.TimeoutSeconds, 30);
    EXPECT_TRUE(p.CreatedTime.has_value());
    EXPECT_TRUE(p.Errors.empty());
    EXPECT_EQ(p.StdoutPath, "process/Net/stdout");
    EXPECT_EQ(store.entries["process/Net/stdout"], "Windows IP Configuration\r\n");
    EXPECT_EQ(store.entries["process/Net/stderr"], "warn");
    EXPECT_TRUE(p.StdoutUTF8Path.empty());  // code page 65001
    ASSERT_EQ(procs.started.size(), 1u);
    const auto& spec = procs.started[0];
    // "a b" is quoted for its blank; q"x is quoted for its quotation mark, which also gets a
    // backslash in front.
    EXPECT_EQ(spec.command_line, "C:\\Windows\\System32\\ipconfig.exe /all \"a b\" \"q\\\"x\"");
    // rfind with position 0 can only match at the start, so this checks that the working folder
    // lies under the context's temp_dir.
    EXPECT_EQ(spec.cwd.rfind(temp.string(), 0), 0u) << spec.cwd;
    EXPECT_NE(spec.cwd.find("cmd"), std::string::npos);
    // The order counts: first what ctx.env returns, with HOME set to the command's own working
    // folder, then the caller's additions.
    EXPECT_EQ(spec.env, (std::vector<std::string>{"HOME=" + spec.cwd, "KEEP=1", "QN_CIM=denied"}));
    EXPECT_FALSE(std::filesystem::exists(spec.cwd)) << "the working folder is removed";
    EXPECT_TRUE(logged("ipconfig.exe is not bundled into quarrion, running C:\\Windows\\System32\\ipconfig.exe"));
    // Pins the first fields of the JSON record and their order, not just their presence.
    EXPECT_NE(json::Value(p).text().find(R"("type":"process","name":"ipconfig.exe","created_time":")"),
              std::string::npos);
}

TEST_F(RunnerTest, FailuresBecomeErrorsAndStillLeaveEmptyOutputEntries) {
    // A non-zero exit.
    procs.script = [](const sys::StartSpec&) { return sys::fake::FakeScript{"", "", 3}; };
    EXPECT_EQ(run().Errors, (std::vector<std::string>{"exit status 3"}));
    // A program that is not there is not run.
    store.entries.clear();
    auto missing = run({}, std::nullopt, 30, "missing.exe");
    EXPECT_EQ(missing.Errors, (std::vector<std::string>{
                                  "missing.exe is not bundled into quarrion: missing.exe not found in "
                                  "C:\\Windows\\System32 (the inherited PATH is not searched)"}));
    EXPECT_EQ(missing.StdoutPath, "process/Net/stdout");
    EXPECT_EQ(missing.StderrPath, "process/Net/stderr");
    // Still the one child from the exit status case: the failed lookup ended the run before any
    // start.
    EXPECT_EQ(procs.started.size(), 1u);
    // Interrupted before the start.
    collector::Interrupt();
    auto late = run();
    EXPECT_TRUE(late.Interrupted);
    EXPECT_EQ(late.Errors, (std::vector<std::string>{"not run: the collection was interrupted"}));
    EXPECT_EQ(procs.started.size(), 1u);
}

TEST_F(RunnerTest, ATimeOutOrAnInterruptKillsTheTree) {
    procs.script = [](const sys::StartSpec&) {
        sys::fake::FakeScript s{"partial", "", 0};
        // The child never exits by itself, so only a kill can end the run.
        s.hang = true;
        return s;
    };
    auto timed = run({}, std::nullopt, 1);
    EXPECT_TRUE(timed.TimedOut);
    // The killed child's exit status comes first and the reason for the kill second; both are
    // kept.
    EXPECT_EQ(timed.Errors, (std::vector<std::string>{"exit status 1",
                                                      "command timed out after 1s: process tree killed, stdout/stderr "
                                                      "are partial"}));
    EXPECT_EQ(store.entries["process/Net/stdout"], "partial");
    EXPECT_TRUE(logged("command C:\\Windows\\System32\\ipconfig.exe timed out after 1s, killing its process tree"));

    // The second run may last 600 s, so only this interrupt can end it. The delay gives the run
    // time to start, since an interrupt before the start gives "not run" instead.
    std::thread later([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        collector::Interrupt();
    });
    auto stopped = run({}, std::nullopt, 600);
    // Joined before the checks, because destroying a thread that is still joinable ends the
    // program.
    later.join();
    EXPECT_TRUE(stopped.Interrupted);
    EXPECT_FALSE(stopped.TimedOut);
    EXPECT_EQ(stopped.Errors.back(), "the collection was interrupted: process tree killed, stdout/stderr are partial");
    // One kill for the time-out and one for the interrupt.
    EXPECT_EQ(procs.killed, 2);
}

TEST_F(RunnerTest, WithoutAJobTheFallbackKillsTheTree) {
    procs.jobs = false;
    procs.script = [](const sys::StartSpec& spec) {
        sys::fake::FakeScript s;
        // Only the command itself hangs. taskkill must finish, as it is started through the same
        // fake and gets the same script.
        s.hang = spec.program.find("taskkill") == std::string::npos;
        return s;
    };
    auto p = run({}, std::nullopt, 1);
    EXPECT_TRUE(p.TimedOut);
    ASSERT_EQ(procs.started.size(), 2u);
    // 1000 is the process id the fake gave the first child. /T takes its descendants along and /F
    // forces the end.
    EXPECT_EQ(procs.started[1].command_line, "C:\\Windows\\System32\\taskkill.exe /T /F /PID 1000");
}

TEST_F(RunnerTest, StdinIsStoredFedAndItsShortfallSaid) {
    procs.script = [](const sys::StartSpec&) { return sys::fake::FakeScript{}; };
    auto p = run({"-"}, std::string("Get-Date\n"));
    EXPECT_TRUE(p.Errors.empty()) << p.Errors.front();
    EXPECT_EQ(store.entries["process/Net/stdin"], "Get-Date\n");
    EXPECT_EQ(p.StdinPath, "process/Net/stdin");
    // Eight characters and the line feed. The same count reaches the child in QN_STDIN_BYTES,
    // which comes after the caller's own additions.
    EXPECT_EQ(p.StdinBytes, 9);
    EXPECT_EQ(p.StdinSHA256, crypto::sha256_hex(crypto::as_bytes("Get-Date\n")));
    EXPECT_EQ(procs.stdin_read[0], "Get-Date\n");
    EXPECT_EQ(procs.started[0].env.back(), "QN_STDIN_BYTES=9");

    // A command that never reads more input than the pipe holds.
    procs.script = [](const sys::StartSpec&) {
        sys::fake::FakeScript s;
        s.read_stdin = false;
        return s;
    };
    // 100000 bytes are far more than the 4096 the fake pipe takes, so the feeder cannot finish and
    // the shortfall must become an error.
    auto q = run({"-"}, std::string(100000, 'x'));
    ASSERT_EQ(q.Errors.size(), 1u);
    // The feeder may meet the closed pipe before its first piece or after it filled the pipe.
    EXPECT_TRUE(std::regex_match(
        q.Errors[0], std::regex(R"(standard input: (0|4096) of 100000 bytes written \(write \|1: The pipe is being closed\.\))")))
        << q.Errors[0];
}

// A write that crosses the limit is split: with limit 10, writes of 9 and 2 keep 9 + 1 bytes and
// count 1 as dropped. Limit 0 means no limit, so 7 + 7 keeps all 14.
TEST(OutputBuffer, KeepsUpToItsLimitAndCountsTheRest) {
    struct Row {
        std::int64_t limit;
        std::vector<std::size_t> writes;
        std::size_t kept;
        std::int64_t dropped;
    } rows[] = {
        {10, {10}, 10, 0}, {10, {9, 1}, 10, 0}, {10, {9, 2}, 10, 1}, {10, {11}, 10, 1}, {10, {10, 5, 5}, 10, 10},
        {0, {7, 7}, 14, 0},
    };
    for (const auto& row : rows) {
        commands::OutputBuffer b(row.limit);
        for (auto n : row.writes) b.write(std::vector<std::uint8_t>(n, 'x'));
        auto f = b.freeze();
        EXPECT_EQ(f.bytes.size(), row.kept);
        EXPECT_EQ(f.dropped, row.dropped);
    }
    // The limit is far above the 3 + 4 bytes written, so the 4 dropped can only come from the
    // freeze.
    commands::OutputBuffer b(100);
    b.write(std::vector<std::uint8_t>(3, 'a'));
    (void)b.freeze();
    b.write(std::vector<std::uint8_t>(4, 'b'));  // after the freeze: counted, kept nowhere
    EXPECT_EQ(b.freeze().dropped, 4);
}

TEST(CommandLine, QuotesAsCommandLineToArgvWReadsThem) {
    struct Row {
        std::string arg, quoted;
    } rows[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& row : rows) EXPECT_EQ(commands::QuoteArgument(row.arg), row.quoted) << row.arg;
}

// Double-byte code pages are cut before a character, never inside it.
TEST(Utf8Copy, PiecesNeverSplitADoubleByteCharacter) {
    // Lead byte ranges, both ends included. 0xA0, the second byte used below, is no lead byte in
    // cp932 but lies in cp936's range, so a byte's value alone does not tell which half of a
    // character it is.
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> cp932 = {{0x81, 0x9F}, {0xE0, 0xFC}};
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> cp936 = {{0x81, 0xFE}};
    const std::size_t limit = 16;
    for (const auto* lead : {&cp932, &cp936}) {
        // Places the character at 13 to 17 around the limit of 16: wholly before it, ending on it,
        // astride it, starting on it and after it.
        for (std::size_t at = limit - 3; at <= limit + 1; ++at) {
            std::vector<std::uint8_t> data(at, 'a');
            data.push_back(0x82);  // a lead byte in both
            data.push_back(0xA0);
            // 40 bytes, well past the limit, so the rule for the last piece stays out of play.
            data.resize(40, 'b');
            std::size_t end = commands::ChunkEnd(data, 0, limit, *lead);
            EXPECT_LE(end, limit);
            // The cut is before the character when it would straddle the limit, else at the limit.
            std::size_t want = at + 2 <= limit ? limit : (at < limit ? at : limit);
            // At 13 or 14 the character ends by 16 and the cut is 16. At 15 it would cover 15 and
            // 16, so the cut moves back to 15. At 16 or 17 it belongs to the next piece and the
            // cut is 16 again.
            EXPECT_EQ(end, want) << "character at " << at;
        }
    }
    // The last piece takes the rest; a single-byte page cuts at the limit.
    std::vector<std::uint8_t> tail(20, 0x82);
    // The result is an index into the data, not a length: from 10, a piece of 16 would pass the
    // end, so it stops at 20.
    EXPECT_EQ(commands::ChunkEnd(tail, 10, 16, cp932), 20u);
    EXPECT_EQ(commands::ChunkEnd(tail, 0, 15, {}), 15u);
    // Each 0x82 pairs with the next one, so the pairs start at even positions. A cut at 15 would
    // split the pair at 14, hence 14.
    EXPECT_EQ(commands::ChunkEnd(tail, 0, 15, cp932), 14u);
}

TEST_F(RunnerTest, AUtf8CopyOnlyForOutputThatIsNotUtf8) {
    procs.cp = 932;
    procs.cp_infos[932] = sys::CodePageInfo{2, {{0x81, 0x9F}, {0xE0, 0xFC}}};
    // 0x82 0xA0 is "ぁ" (U+3041) in the fake's code page; everything else maps to itself.
    procs.convert = [](std::uint32_t, std::span<const std::uint8_t> b) -> Result<std::u16string> {
        std::u16string out;
        for (std::size_t i = 0; i < b.size(); ++i) {
            // A lead byte at the very end has no partner and falls through to the plain mapping,
            // so a character split between two pieces would show as wrong text in the copy.
            if (b[i] == 0x82 && i + 1 < b.size()) {
                out.push_back(u'\u3041');
                ++i;
            } else {
                out.push_back(static_cast<char16_t>(b[i]));
            }
        }
        return out;
    };
    procs.script = [](const sys::StartSpec&) { return sys::fake::FakeScript{"ok \x82\xA0", "plain ascii", 0}; };
    auto p = run();
    EXPECT_EQ(p.CodePage, 932u);
    EXPECT_EQ(p.StdoutUTF8Path, "process/Net/stdout.utf8.txt");
    // The three bytes are U+3041 in UTF-8.
    EXPECT_EQ(store.entries["process/Net/stdout.utf8.txt"], "ok \xE3\x81\x81");
    EXPECT_TRUE(p.StderrUTF8Path.empty());  // already valid UTF-8

    procs.cp = 949;  // no code page facts: the copy is refused with the reason
    // Same command and same store as before, so its raw stdout is stored under a suffixed name.
    auto q = run();
    EXPECT_EQ(q.Errors, (std::vector<std::string>{
                            "conversion of process/Net/stdout.utf8.txt from code page 949 to UTF-8 failed: GetCPInfo: "
                            "The parameter is incorrect."}));
    EXPECT_EQ(store.entries["process/Net/stdout_0"], "ok \x82\xA0");  // the raw entry is kept
}

}  // namespace
}  // namespace qn::testing
