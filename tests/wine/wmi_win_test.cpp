// WQL through the real COM automation objects under Wine.
#include <gtest/gtest.h>

#include "commands/cim.h"

namespace qn::testing {
namespace {

TEST(WmiWin, Win32BiosHasOneRow) {
    // Wine cannot list a row's properties: the ones the query names are read one by one.
    auto rows = commands::WMIQuery("SELECT Manufacturer, Name FROM Win32_BIOS");
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE((*rows)[0].contains("Manufacturer"));
    EXPECT_FALSE((*rows)[0].at("Manufacturer").empty());
    auto bad = commands::WMIQuery("SELECT * FROM");
    EXPECT_FALSE(bad);
    EXPECT_TRUE(sys::wmi().token_elevated().has_value());
}

}  // namespace
}  // namespace qn::testing
