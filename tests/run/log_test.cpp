/*
 * Checks where log lines go and how they look, how the console's QuickEdit mode is switched off
 * and put back, and what the version record says. The log tests use a fixture that resets the
 * logging state, catches both output streams in strings and supplies an empty directory. They then
 * move the destinations by setting up the file, adding a store, taking it away and closing. The
 * console and version tests put a fake in place of the system for as long as a scoped object
 * lives.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>

#include "run/log.h"
#include "run/version.h"
#include "sys/fake/fake_host.h"

namespace qn::logging {
namespace {

// Reads in binary so that line ends are compared as written. A file that cannot be opened gives an
// empty string.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Stands for the archive as a log destination. With fail set it reports an error before keeping
// the line, so got holds just what was accepted.
struct Sink : Writer {
    std::string got;
    bool fail = false;
    Status write_log(std::string_view line) override {
        if (fail) return qn::fail("disk full");
        got += line;
        return ok();
    }
};

struct LogFixture {
    std::string out, err;
    std::filesystem::path dir;
    LogFixture() {
        reset_logging();
        // Both functions write into this object, so the destructor has to replace them before the
        // strings go.
        set_streams({[this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; }});
        // The seed and the test's name keep the tests apart. A directory left behind under the
        // same name is removed first, or the appending tests would find old lines.
        dir = std::filesystem::temp_directory_path() / ("qn-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~LogFixture() {
        // Logging is reset before the directory is removed, as a log file still open could prevent
        // that on Windows.
        reset_logging();
        set_streams({});
        std::filesystem::remove_all(dir);
    }
};

TEST(Log, LineFormatHasDateTimePositionAndOneLineFeed) {
    static const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:42: hello\n)");
    // The whole line has to match, so the directory must be gone from the path, with either kind
    // of slash. The second message already ends in a line feed and must not get another.
    EXPECT_TRUE(std::regex_match(format_line("/a/b/log_test.cpp", 42, "hello"), line));
    EXPECT_TRUE(std::regex_match(format_line("C:\\src\\log_test.cpp", 42, "hello\n"), line));
}

TEST(Log, DestinationsMoveFromStandardErrorToFileAndStoreAndBack) {
    LogFixture f;
    Sink store;
    QN_LOG("before the file");
    EXPECT_NE(f.err.find("before the file\n"), std::string::npos);

    auto path = (f.dir / "run.log").string();
    setup_logging(path);
    ASSERT_TRUE(has_logfile());
    QN_LOG("file only");
    // The logger is handed over as a pointer, so store has to stay alive until reset_logger takes
    // it out.
    add_logger(&store);
    QN_LOG("file and store");
    store.fail = true;
    QN_LOG("store failing");  // still reaches the file
    store.fail = false;
    log_print("to the console too");
    reset_logger();
    QN_LOG("file again");
    close_logging();
    // Closing is not a return to the start: this line must not show up in the file or on standard
    // error.
    QN_LOG("nowhere");

    std::string file = read_file(path);
    for (const char* m : {"file only", "file and store", "store failing", "to the console too", "file again"}) {
        // The colon before and the line feed after pin the message to the end of its line,
        // directly behind the position.
        EXPECT_NE(file.find(std::string(": ") + m + "\n"), std::string::npos) << m;
    }
    EXPECT_EQ(file.find("nowhere"), std::string::npos);
    EXPECT_EQ(file.find("before the file"), std::string::npos);
    EXPECT_EQ(store.got.find("file only"), std::string::npos);
    EXPECT_NE(store.got.find(": file and store\n"), std::string::npos);
    EXPECT_EQ(store.got.find("store failing"), std::string::npos);
    EXPECT_NE(store.got.find("log.cpp:"), std::string::npos);  // logPrint lines carry its own position
    EXPECT_EQ(store.got.find("file again"), std::string::npos);
    // Compared as a whole: of all the calls above, log_print alone reaches standard output, and
    // there without time or position.
    EXPECT_EQ(f.out, "to the console too\n");
    EXPECT_EQ(f.err.find("nowhere"), std::string::npos);
}

TEST(Log, WithoutALogFileTheStoreAloneGetsTheLines) {
    LogFixture f;
    // The parent directory is missing and setup_logging does not create it, so the open fails and
    // the run goes on without a file.
    setup_logging((f.dir / "missing-dir" / "x.log").string());
    EXPECT_FALSE(has_logfile());
    EXPECT_NE(f.err.find(": Could not open logfile "), std::string::npos) << f.err;
    Sink store;
    add_logger(&store);
    QN_LOG("into the archive");
    reset_logger();
    // Once the setup has failed and the store is gone, lines are dropped instead of falling back
    // to standard error.
    QN_LOG("lost");
    EXPECT_NE(store.got.find("into the archive"), std::string::npos);
    EXPECT_EQ(f.err.find("lost"), std::string::npos);
}

TEST(Log, AnOpenFailureCarriesTheSystemsReason) {
    LogFixture f;
    const std::string path = (f.dir / "missing-dir" / "x.log").string();
    setup_logging(path);
    // What follows this head, up to the end of the captured text, is taken as the reason,
    // including its line feed.
    const std::string head = ": Could not open logfile open " + path + ": ";
    const auto at = f.err.find(head);
    ASSERT_NE(at, std::string::npos) << f.err;
    const std::string reason = f.err.substr(at + head.size());
#ifdef _WIN32
    // The system's own wording (tests/wine checks it word for word), not the C runtime's.
    EXPECT_NE(reason, std::string(std::strerror(ENOENT)) + "\n");
    // More than the line feed alone, so some wording is there.
    EXPECT_GT(reason.size(), 1u);
#else
    EXPECT_EQ(reason, std::string(std::strerror(ENOENT)) + "\n");
#endif
}

TEST(Log, AppendsToAnExistingFile) {
    LogFixture f;
    const auto path = f.dir / "run.log";
    std::ofstream(path, std::ios::binary) << "from before\n";
    for (const char* m : {"first run", "second run"}) {
        // The file is opened anew for each run, and neither opening may cut off what is already
        // there.
        setup_logging(path.string());
        ASSERT_TRUE(has_logfile());
        QN_LOG("%s", m);
        close_logging();
    }
    // [^\n]* takes in the time and position but cannot cross a line end, so exactly three lines in
    // this order match.
    static const std::regex whole(R"(from before\n[^\n]*: first run\n[^\n]*: second run\n)");
    const std::string got = read_file(path);
    EXPECT_TRUE(std::regex_match(got, whole)) << got;
}

}  // namespace
}  // namespace qn::logging

namespace qn::run {
namespace {

using sys::fake::FakeConsole;
using sys::fake::ScopedConsole;

TEST(QuietConsole, TurnsQuickEditOffOnlyWhenItIsOnAndRestoresOnce) {
    struct Case {
        bool has_stdin, is_console, set_fails;
        std::uint32_t mode;
        // 0x1F7 without 0x50 is 0x1A7: the QuickEdit bit 0x40 goes, and mouse input, 0x10, with
        // it. The extended-flags bit 0x80 stays set, since the console heeds the QuickEdit bit
        // only along with it.
        std::uint32_t want_set;  // 0: no change asked
        std::string note_start;
    } cases[] = {
        {true, true, false, 0x1F7, 0x1F7 & ~0x50u, "console: QuickEdit mode is off while the collection runs"},
        {true, true, false, 0x1B7, 0, ""},         // QuickEdit already off
        {true, true, false, 0x047, 0, ""},         // no extended flags: QuickEdit bit not in force
        {false, true, false, 0x1F7, 0, ""},        // no standard input
        {true, false, false, 0x1F7, 0, ""},        // input redirected from a file
        {true, true, true, 0x1F7, 0x1F7 & ~0x50u, "console: could not turn QuickEdit mode off (SetConsoleMode: "},
    };
    for (const auto& c : cases) {
        FakeConsole con;
        con.has_stdin = c.has_stdin;
        con.is_console = c.is_console;
        con.set_fails = c.set_fails;
        con.mode = c.mode;
        ScopedConsole scoped(&con);
        auto [restore, note] = quietConsole();
        EXPECT_EQ(note.rfind(c.note_start, 0), 0u) << note;
        // An empty note_start matches the beginning of any note, so the cases that expect silence
        // need this second check.
        EXPECT_EQ(note.empty(), c.note_start.empty());
        if (c.want_set) {
            ASSERT_EQ(con.set_calls.size(), 1u);
            EXPECT_EQ(con.set_calls[0], c.want_set);
        } else {
            EXPECT_TRUE(con.set_calls.empty());
        }
        restore();
        restore();
        // A successful change makes two calls, off and back, however often restore runs. A refused
        // one makes a single call, because nothing was changed that would have to be put back.
        std::size_t want_calls = c.want_set ? (c.set_fails ? 1u : 2u) : 0u;
        EXPECT_EQ(con.set_calls.size(), want_calls);
        if (want_calls == 2) {
            // The original mode returns whole, 0x1F7 in the first case, not just the QuickEdit
            // bit.
            EXPECT_EQ(con.set_calls[1], c.mode);
        }
    }
}

// Expects each line to end in a line feed. The last one opens no further line, so "a\nb\n" gives
// two elements.
std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto nl = s.find('\n', pos);
        out.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

TEST(VersionRecord, ElevenKeysInOrderAndOneErrorForAnUnreadableProgram) {
    sys::fake::FakeHost host;
    // The path does two jobs: it does not exist, so hash and size fail, and it holds a line feed,
    // which would break the one-line-per-key form if printed raw.
    host.exe = "/nonexistent/dir/quarrion\nx.exe";
    sys::fake::ScopedHost scoped(&host);
    Time t{1709647629, 0};
    auto lines = lines_of(versionRecord(t));
    ASSERT_EQ(lines.size(), 11u);
    const char* keys[] = {"product", "version", "commit", "commit_source", "edition", "os/arch",
                          "toolchain", "executable", "executable_sha256", "executable_size", "started_utc"};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(lines[i].rfind(std::string(keys[i]) + ": ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[0], "product: quarrion");
    EXPECT_EQ(lines[7], "executable: /nonexistent/dir/quarrion\\nx.exe");  // made single-line
    // With the keys cut off, both lines must carry the same error text.
    EXPECT_EQ(lines[8].substr(lines[8].find(": ") + 2), lines[9].substr(lines[9].find(": ") + 2));
    EXPECT_EQ(lines[8].rfind("executable_sha256: error: ", 0), 0u);
    EXPECT_EQ(lines[10], "started_utc: 2024-03-05T14:07:09Z");
}

TEST(VersionRecord, HashesTheProgramFile) {
    auto path = std::filesystem::temp_directory_path() / "qn-version-test.bin";
    {
        // The inner block closes the file, so its bytes are written out before versionRecord reads
        // them. "abc" has a well-known SHA-256 digest, which makes the expected value independent
        // of this code.
        std::ofstream f(path, std::ios::binary);
        f << "abc";
    }
    sys::fake::FakeHost host;
    host.exe = path.string();
    sys::fake::ScopedHost scoped(&host);
    auto lines = lines_of(versionRecord(Time{0, 0}));
    EXPECT_EQ(lines[8], "executable_sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(lines[9], "executable_size: 3");
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace qn::run
