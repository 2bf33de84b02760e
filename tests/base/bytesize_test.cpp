/*
 * Pins the text that ByteSize and size_with_count produce. A positive count is shown in the
 * largest unit, up to GB, that divides it exactly, and in plain bytes when none does; zero and
 * negative counts are always in bytes.
 */
#include "base/bytesize.h"

#include <gtest/gtest.h>

#include <limits>

namespace qn {
namespace {

TEST(ByteSize, String) {
    struct Case {
        std::int64_t n;
        const char* text;
    } cases[] = {
        {1073741824, "1 GB"},
        {1048576, "1 MB"},
        {1024, "1 KB"},
        {1025, "1025 bytes"},
        {0, "0 bytes"},
        {-1024, "-1024 bytes"},
        {-1073741824, "-1073741824 bytes"},
        {-1, "-1 bytes"},
        {1, "1 bytes"},
        {2097152, "2 MB"},
        {3072, "3 KB"},
        {1536, "1536 bytes"},
        {3 * GB, "3 GB"},
        {1536 * MB, "1536 MB"},  // not a whole number of GB
        {1024 * GB, "1024 GB"},  // no unit above GB
        {GB + KB, "1048577 KB"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(ByteSize(c.n).String(), c.text) << c.n;
}

TEST(ByteSize, WithCount) {
    EXPECT_EQ(size_with_count(2097152), "2 MB (2097152 bytes)");
    // This count and the next do not fit a signed 32-bit integer, so a narrowing on the way would
    // change the text.
    EXPECT_EQ(size_with_count(2147483648), "2 GB (2147483648 bytes)");
    EXPECT_EQ(size_with_count(4294967296), "4 GB (4294967296 bytes)");
    // A text that is already a byte count is not repeated.
    EXPECT_EQ(size_with_count(1536), "1536 bytes");
    EXPECT_EQ(size_with_count(0), "0 bytes");
}

TEST(ByteSize, BehavesAsItsCount) {
    ByteSize s = 5 * MB;
    // Converts without a cast: 5 * 1048576 = 5242880.
    std::int64_t n = s;
    EXPECT_EQ(n, 5242880);
    EXPECT_LT(ByteSize(1), ByteSize(2));
}

}  // namespace
}  // namespace qn
