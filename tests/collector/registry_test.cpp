// Registry sources over an in-memory registry: values rendered by type, keys found by
// pattern (a "/" inside a key name included), and what a missing key or value leaves.
#include <gtest/gtest.h>

#include "collector/registry_sources.h"
#include "fixture.h"
#include "sys/fake/fake_registry.h"

namespace qn::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Checks how registry data turns into records, with an in-memory registry in place of the
// machine's. The first test calls ValueData alone with raw bytes for each type. The others fill
// the fake registry, build a collector with make() and then read back the stored records, the log
// or a resolved parameter, so the registry has to be filled before Collect or Resolve runs.
constexpr std::uint32_t HKLM = 0x80000002u;

// Writes each UTF-16 unit low byte first, as Windows stores it: a backslash becomes 5c 00. No
// terminator is added here.
Bytes utf16z(std::u16string s) {
    Bytes b;
    for (char16_t c : s) {
        b.push_back(static_cast<std::uint8_t>(c & 0xFF));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
}

// Integers are read as little-endian and unsigned: 2a 00 00 80 is 0x8000002a, so 2147483690 and
// not a negative number. The strings of a REG_MULTI_SZ are joined by a space: an empty one in the
// middle stays and gives two spaces ("a  b"), while a last piece without its NUL is dropped
// ("tail").
TEST(RegistryValues, RenderedByType) {
    struct Row {
        std::uint32_t type;
        Bytes data;
        std::string text, type_name, error;
    } rows[] = {
        {0, {0x00, 0x7f}, "00 7f", "REG_NONE", ""},
        {1, utf16z(u"C:\\Windows\0junk after the NUL"), "C:\\Windows", "REG_SZ", ""},
        {1, utf16z(u"no terminator"), "no terminator", "REG_SZ", ""},
        {1, utf16z(u"caf\u00e9 \u65e5\u672c"), "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "REG_SZ", ""},
        {2, utf16z(std::u16string(u"%SystemRoot%\\x") + u'\0'), "%SystemRoot%\\x", "REG_EXPAND_SZ", ""},
        {3, {0x01, 0xab, 0xff}, "01 ab ff", "REG_BINARY", ""},
        {3, {}, "", "REG_BINARY", ""},
        {4, {0x2a, 0x00, 0x00, 0x80}, "2147483690", "REG_DWORD", ""},
        {4, {1, 0, 0, 0, 0, 0, 0, 0}, "", "", "DWORD value is not 4 bytes long"},
        {5, {0, 0, 0, 1}, "00 00 00 01", "REG_DWORD_BIG_ENDIAN", ""},
        {6, utf16z(u"\\Registry\\Machine"), "5c 00 52 00 65 00 67 00 69 00 73 00 74 00 72 00 79 00 5c 00 4d 00 61 00 63 "
                                            "00 68 00 69 00 6e 00 65 00", "REG_LINK", ""},
        {7, utf16z(std::u16string(u"a\0b\0\0", 5)), "a b", "REG_MULTI_SZ", ""},
        {7, utf16z(std::u16string(u"a\0b\0", 4)), "a b", "REG_MULTI_SZ", ""},
        {7, utf16z(std::u16string(u"a\0\0b\0\0", 6)), "a  b", "REG_MULTI_SZ", ""},
        {7, utf16z(std::u16string(u"a\0tail", 6)), "a", "REG_MULTI_SZ", ""},
        {7, utf16z(std::u16string(u"\0", 1)), "", "REG_MULTI_SZ", ""},
        {7, {}, "", "REG_MULTI_SZ", ""},
        {8, {0xde, 0xad}, "de ad", "REG_RESOURCE_LIST", ""},
        {11, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, "18446744073709551615", "REG_QWORD", ""},
        {11, {1, 2, 3, 4}, "", "", "QWORD value is not 8 bytes long"},
        {12, {1}, "", "", "value type not found"},
    };
    for (const auto& row : rows) {
        auto r = collector::ValueData(row.type, row.data);
        // A row with an error has no value to look at, so it must leave the loop before r is
        // dereferenced.
        if (!row.error.empty()) {
            ASSERT_FALSE(r) << row.type;
            EXPECT_EQ(r.error().text(), row.error);
            continue;
        }
        ASSERT_TRUE(r) << row.type << ": " << r.error().text();
        EXPECT_EQ(r->data, row.text) << row.type;
        EXPECT_EQ(r->data_type, row.type_name);
    }
}

class RegistrySourceTest : public CollectorFixture {
protected:
    sys::fake::FakeRegistry reg;
    // Takes the address of reg, so it has to be declared after it: members are destroyed in
    // reverse order, and the registry must outlive the scope that uses it.
    sys::fake::ScopedRegistry scoped{&reg};
    // The records come in the order of their entry names, which need not be the order of the
    // source's keys.
    std::vector<std::string> recordsOf(const std::string& def) {
        std::vector<std::string> out;
        for (const auto& [n, json] : store.records_of(def)) out.push_back(json);
        return out;
    }
};

TEST_F(RegistrySourceTest, KeysByPatternWithTheirValuesAndErrors) {
    const std::string run = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    reg.set_sz(HKLM, run, "", "default text");
    reg.set_sz(HKLM, run, "Updater", "C:\\Users\\Public\\u.exe");
    // Eight bytes for a four-byte type. The value must go to the record's errors without costing
    // the key its other values.
    reg.set(HKLM, run, "Broken", 4, {1, 2, 3, 4, 5, 6, 7, 8});
    reg.set(HKLM, run, "Count", 4, {7, 0, 0, 0});
    // Counted in units of 100 nanoseconds from 1601: 13300000000 seconds, less the 11644473600
    // between 1601 and 1970, is 1655526400 in Unix time.
    reg.key(HKLM, run).last_write = 133000000000000000ull;  // 2022-06-18T04:26:40Z
    // The slash belongs to the key's name. Since patterns are matched on paths divided by "/", it
    // must not be taken for a step down to a key "b" under "a".
    reg.set_sz(HKLM, "SOFTWARE\\Vendor\\a/b", "Path", "slash key");
    auto& c = make();
    artifacts::Source s = file_source("Run", {}, "REGISTRY_KEY");
    // Four patterns give three records: the Run key, the one key under Vendor that "*" finds, and
    // the hive.
    s.Attributes.Keys = {"HKEY_LOCAL_MACHINE\\" + run, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\*",
                         "HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing", "HKEY_LOCAL_MACHINE"};
    c.Collect("Run", s);
    auto recs = recordsOf("Run");
    // The missing key expands to nothing; the hive alone is a record with its error.
    ASSERT_EQ(recs.size(), 3u) << log;
    // Joined into one text, so that the searches below do not depend on which record comes first.
    std::string all = recs[0] + recs[1] + recs[2];
    EXPECT_NE(all.find(R"("key":"HKEY_LOCAL_MACHINE","errors":["wrong number of keyparts [HKEY_LOCAL_MACHINE]"]})"),
              std::string::npos);
    // Matches the record in one piece from key to errors, so the order of fields and values is
    // checked too, and "Broken" cannot appear among the values.
    EXPECT_NE(all.find(R"x("key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run","values":[)x"
                       R"x({"name":"(Default)","data":"default text","data_type":"REG_SZ"},)x"
                       R"x({"name":"Updater","data":"C:\\Users\\Public\\u.exe","data_type":"REG_SZ"},)x"
                       R"x({"name":"Count","data":"7","data_type":"REG_DWORD"}],)x"
                       R"x("modified_time":"2022-06-18T04:26:40Z",)x"
                       R"x("errors":["could not parse registry data: DWORD value is not 4 bytes long"]})x"),
              std::string::npos)
        << all << "\n" << log;
    EXPECT_NE(all.find(R"("key":"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\a/b","values":[{"name":"Path","data":"slash key")"),
              std::string::npos)
        << all << "\n" << log;
    // In the log's path form "/" separates keys, so the slash inside the name is written as a
    // backslash. That is unambiguous, as a registry key name cannot contain a backslash.
    EXPECT_TRUE(logged("Collect Registry Key HKEY_LOCAL_MACHINE/SOFTWARE/Vendor/a\\b")) << log;

    // Read directly, a missing key and a hive alone leave their errors.
    auto missing = collector::ReadRegistryKey("Run", "/HKEY_LOCAL_MACHINE/SOFTWARE/Missing/", true);
    EXPECT_EQ(missing.Key, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing");
    EXPECT_EQ(missing.Errors, (std::vector<std::string>{"could not open key: The system cannot find the file specified."}));
    // The key was never opened, so there is no last write time to report.
    EXPECT_FALSE(missing.ModifiedTime);
    auto hive = collector::ReadRegistryKey("Run", "HKEY_LOCAL_MACHINE", true);
    EXPECT_EQ(hive.Errors, (std::vector<std::string>{"wrong number of keyparts [HKEY_LOCAL_MACHINE]"}));
}

TEST_F(RegistrySourceTest, ValuePairsLeaveNoTraceOfAMissingValue) {
    reg.set_sz(HKLM, "SYSTEM\\Setup", "SystemSetupInProgress", "0");
    reg.set(HKLM, "SYSTEM\\Setup", "OOBEInProgress", 4, {0, 0, 0, 0});
    auto& c = make();
    artifacts::Source s = file_source("Setup", {}, "REGISTRY_VALUE");
    // Two pairs on one key, of which only the first exists. SystemSetupInProgress is there as well
    // but is not asked for, and the closing bracket in the expected text shows that it stays out.
    s.Attributes.KeyValuePairs = {{"HKEY_LOCAL_MACHINE\\SYSTEM\\Setup", "OOBEInProgress"},
                                  {"HKEY_LOCAL_MACHINE\\SYSTEM\\Setup", "NotThere"}};
    c.Collect("Setup", s);
    auto recs = recordsOf("Setup");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].find(R"("values":[{"name":"OOBEInProgress","data":"0","data_type":"REG_DWORD"}])"),
              std::string::npos)
        << recs[0];
    EXPECT_TRUE(logged("Collect Registry Value HKEY_LOCAL_MACHINE/SYSTEM/Setup OOBEInProgress"));
    // The missing value leaves no record, and its name does not reach the log either.
    EXPECT_FALSE(logged("NotThere"));
}

// A parameter whose provider is a registry value resolves from it.
TEST_F(RegistrySourceTest, ARegistryProviderGivesAParameterItsValue) {
    reg.set_sz(HKLM, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot", "C:\\Windows");
    artifacts::ArtifactDefinition d;
    d.Name = "SystemRootProvider";
    artifacts::Source s = file_source("SystemRootProvider", {}, "REGISTRY_VALUE");
    s.Attributes.KeyValuePairs = {{"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "SystemRoot"}};
    s.SupportedOs = {"Windows"};
    // Names the parameter that this source supplies; Resolve must find the source by it and read
    // the value from the registry.
    s.Provides = {{"environ_systemroot", "", ""}};
    d.Sources = {s};
    d.SupportedOs = {"Windows"};
    // The definition is handed to the collector here, so its sources have to be complete before
    // this call.
    auto& c = make({d});
    auto v = c.Resolve("environ_systemroot");
    ASSERT_TRUE(v) << v.error().text();
    // Resolve returns a list; one registry value gives a list of one.
    EXPECT_EQ(*v, (std::vector<std::string>{"C:\\Windows"}));
}

}  // namespace
}  // namespace qn::testing
