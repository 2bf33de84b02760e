/*
 * Checks that a log buffer gives back the bytes appended to it, in order and in pieces of at most
 * 1 MiB, while log text takes up a small part of its size in memory. The helper joins the pieces a
 * drain delivers and notes their sizes, so a case can compare both with what went in. The same
 * buffer is filled and drained again and again, and a drain leaves it empty whether the receiver
 * takes the data or fails.
 */
#include "store/log_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "test_files.h"

namespace qn::store {
namespace {

struct Drained {
    std::string text;
    std::vector<std::size_t> pieces;
};

Drained drain(LogBuffer& b) {
    Drained d;
    EXPECT_TRUE(b.drain([&](std::string_view p) {
        d.text.append(p);
        d.pieces.push_back(p.size());
        return ok();
    }));
    return d;
}

TEST(LogBuffer, HandsBackExactlyWhatWasAppendedInPiecesOfAtMostOneMiB) {
    std::string lines;
    for (int i = 0; i < 60000; ++i) {
        lines += format("2026/12/17 21:40:%02d Collect FILE C:\\Windows\\Prefetch\\BENCH-%06d.pf\n", i % 60, i);
    }
    // 3 << 20 is 3,145,728 bytes, so a single append of it has to come back in at least three
    // pieces.
    const std::vector<std::uint8_t> noise = testing::xorshift_bytes(3 << 20, 7);
    const std::string binary(noise.begin(), noise.end());
    const struct {
        const char* what;
        std::vector<std::string> appends;
    } cases[] = {
        {"nothing", {}},
        {"empty appends", {"", "", ""}},
        {"one line", {"one line\n"}},
        {"log lines a line at a time", {}},
        {"incompressible bytes over 1 MiB in one append", {binary}},
        {"mixed", {"a", binary.substr(0, 1 << 20), "", lines.substr(0, 100000), std::string(5 << 20, 'z'), "end"}},
    };
    LogBuffer b;  // one buffer for every case: a drain leaves it ready for more
    for (const auto& c : cases) {
        std::vector<std::string> appends = c.appends;
        if (std::string(c.what) == "log lines a line at a time") {
            for (std::size_t at = 0; at < lines.size();) {
                // The + 1 keeps the newline in the line and moves on to the next one; every
                // generated line ends in a newline, so find succeeds each time.
                const std::size_t nl = lines.find('\n', at) + 1;
                appends.push_back(lines.substr(at, nl - at));
                at = nl;
            }
        }
        std::string want;
        for (const auto& a : appends) {
            b.append(a);
            want += a;
        }
        EXPECT_EQ(b.size(), want.size()) << c.what;
        if (std::string(c.what) == "log lines a line at a time") {
            // What the buffer is for: log text held in a small part of its size.
            EXPECT_LT(b.held() * 8, want.size()) << b.held() << " of " << want.size();
        }
        Drained d = drain(b);
        EXPECT_EQ(d.text.size(), want.size()) << c.what;
        EXPECT_TRUE(d.text == want) << c.what;
        for (std::size_t p : d.pieces) EXPECT_LE(p, 1u << 20) << c.what;
        EXPECT_EQ(b.size(), 0u);
        EXPECT_EQ(b.held(), 0u);
    }
}

TEST(LogBuffer, AFailingReceiverStopsTheDrainAndTheBufferIsEmptyAfter) {
    LogBuffer b;
    // At 1 MiB a piece this would take three or more calls, so the count of one below shows that
    // the first failure ended the drain.
    b.append(std::string(3 << 20, 'q'));
    int calls = 0;
    Status st = b.drain([&](std::string_view) -> Status {
        ++calls;
        return fail("disk full");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "disk full");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(b.size(), 0u);
    b.append("after\n");
    EXPECT_EQ(drain(b).text, "after\n");
}

}  // namespace
}  // namespace qn::store
