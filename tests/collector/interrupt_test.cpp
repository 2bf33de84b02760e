// The interrupt service and the own-file lists.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "collector/interrupt.h"
#include "collector/own_files.h"

namespace qn::testing {
namespace {

// Checks the process-wide interrupt state and the lists of the collector's own files. A tree
// counts its kills, in an atomic because Interrupt() runs on a second thread, and the test follows
// trees registered before the interrupt, removed before it and added after it. Both parts keep
// global state, so each test has to leave it cleared for the next.
struct Tree : collector::ProcessTree {
    std::atomic<int> kills{0};
    void Kill() override { ++kills; }
};

class InterruptTest : public ::testing::Test {
protected:
    // Reset on both sides: an interrupt left over from another test would make the first wait
    // return at once.
    void SetUp() override { collector::ResetInterruptForTests(); }
    void TearDown() override { collector::ResetInterruptForTests(); }
};

TEST_F(InterruptTest, SignalTreesAndReader) {
    auto before = std::make_shared<Tree>();
    auto gone = std::make_shared<Tree>();
    auto unregister = collector::RegisterRunning(before);
    auto unregister_gone = collector::RegisterRunning(gone);
    unregister_gone();
    EXPECT_FALSE(collector::WaitInterrupt(std::chrono::milliseconds(1)));

    std::thread t([] { collector::Interrupt(); });
    // The long timeout means that a true result can only come from the interrupt, not from time
    // running out.
    EXPECT_TRUE(collector::WaitInterrupt(std::chrono::hours(1)));
    // Interrupt() has to be finished before the kill counts are read; the wait returning does not
    // prove that by itself.
    t.join();
    EXPECT_TRUE(collector::Interrupted());
    EXPECT_EQ(before->kills, 1);
    EXPECT_EQ(gone->kills, 0);

    // A tree registered after the interrupt dies at once; a second interrupt kills again.
    auto late = std::make_shared<Tree>();
    auto unregister_late = collector::RegisterRunning(late);
    EXPECT_EQ(late->kills, 1);
    collector::Interrupt();
    EXPECT_EQ(before->kills, 2);
    unregister();
    unregister_late();

    // Its Read fails the test, which proves that InterruptReader looks at the interrupt before it
    // touches the reader it wraps.
    struct Never : collector::Reader {
        Result<std::size_t> Read(std::span<std::uint8_t>) override { ADD_FAILURE() << "read after interrupt"; return 0; }
    } never;
    collector::InterruptReader r(never);
    std::uint8_t b[4];
    auto got = r.Read(b);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(collector::ErrNotRunInterrupted()));
    EXPECT_EQ(got.error().text(), "not run: the collection was interrupted");
}

TEST(OwnFiles, Normalisation) {
    EXPECT_EQ(collector::NormalizeOwnPath("C:\\Users\\X\\..\\Y\\.\\Out.ZIP"), "c/users/y/out.zip");
    EXPECT_EQ(collector::NormalizeOwnPath("\\\\?\\D:\\Cases\\\\a.log"), "d/cases/a.log");
    // A network share has no drive letter to begin the normal form with, so there is no result.
    EXPECT_EQ(collector::NormalizeOwnPath("\\\\server\\share\\a.zip"), std::nullopt);
    // Source paths come out in the same form as own paths, lower case and without a leading slash,
    // so the two can be compared.
    EXPECT_EQ(collector::NormalizeSourcePath("/C/Temp/KX1/../kx1/f"), "c/temp/kx1/f");

    collector::SetOwnFiles("C:\\Temp\\kx42", {{"archive", "C:\\out\\a.zip"}, {"log file", "C:\\out\\a.log", false}});
    EXPECT_EQ(collector::OwnFileWhat("C/OUT/A.zip"), "archive");
    EXPECT_EQ(collector::OwnFileWhat("C/out/a.log"), std::nullopt);  // not open: not listed
    EXPECT_TRUE(collector::InOwnTempDir("C/Temp/KX42"));
    EXPECT_TRUE(collector::InOwnTempDir("C/Temp/kx42/sub/f.exe"));
    // "kx420" begins with "kx42" but is another folder: the match must end at a path separator.
    EXPECT_FALSE(collector::InOwnTempDir("C/Temp/kx420/f.exe"));
    // This test has no fixture to reset the lists, so it empties them itself and checks that the
    // archive is forgotten.
    collector::SetOwnFiles("", {});
    EXPECT_EQ(collector::OwnFileWhat("C/out/a.zip"), std::nullopt);
}

}  // namespace
}  // namespace qn::testing
