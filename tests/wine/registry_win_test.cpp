// Registry sources on the real registry functions: keys staged with every value type the
// records render, a key whose name holds "/", and the unnamed default value.
#include <gtest/gtest.h>
#include <windows.h>

#include "base/utf.h"
#include "collector/registry_sources.h"
#include "run/log.h"

namespace qn::testing {
namespace {

// Stages values in a scratch key under HKEY_CURRENT_USER, then reads them back through
// ReadRegistryKey and RegistryView. SetUp creates the key and keeps its handle open, set writes
// through that handle, and the test body reaches the same key by its path. TearDown closes the
// handle and removes both key levels.
class RegistryWin : public ::testing::Test {
protected:
    void SetUp() override {
        logging::reset_logging();
        logging::set_streams({[](std::string_view) {}, [](std::string_view) {}});
        base = L"Software\\qn-registry-test-" + std::to_wstring(GetCurrentProcessId());
        // One call makes both levels, because missing parent keys are created too. Only a
        // backslash separates registry keys, so "a/b" is a single key below base.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base + L"\\a/b").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key);
        // RegDeleteKeyW refuses a key that still has subkeys, so the child goes before base.
        RegDeleteKeyW(HKEY_CURRENT_USER, (base + L"\\a/b").c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, base.c_str());
        logging::reset_logging();
        logging::set_streams({});
    }
    // The size is in bytes and, for string types, includes the terminating NUL, which sizeof on
    // the arrays supplies.
    void set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    }
    std::wstring base;
    HKEY key = nullptr;
};

TEST_F(RegistryWin, EveryTypeAsStaged) {
    const wchar_t sz[] = L"plain text";
    const wchar_t expand[] = L"%SystemRoot%\\system32";
    // The literal adds its own NUL after the written one, giving the double NUL that ends a
    // REG_MULTI_SZ list: 9 characters, 18 bytes.
    const wchar_t multi[] = L"one\0two\0";
    DWORD dword = 0x12345678;
    unsigned long long qword = 0x0102030405060708ull;
    const unsigned char bin[] = {0x01, 0xab, 0xff};
    set(L"", REG_SZ, L"default", sizeof(L"default"));
    set(L"Sz", REG_SZ, sz, sizeof sz);
    set(L"Expand", REG_EXPAND_SZ, expand, sizeof expand);
    set(L"Multi", REG_MULTI_SZ, multi, sizeof multi);
    set(L"Dword", REG_DWORD, &dword, 4);
    set(L"Qword", REG_QWORD, &qword, 8);
    set(L"Bin", REG_BINARY, bin, 3);
    set(L"None", REG_NONE, bin, 2);

    std::string view = "HKEY_CURRENT_USER/" + from_wide(base);
    for (char& c : view) {
        if (c == '\\') c = '/';
    }
    // Added after the loop, which would otherwise turn this backslash into a separator.
    view += "/a\\b";  // the key named "a/b"
    auto k = collector::ReadRegistryKey("T", view, true);
    EXPECT_TRUE(k.Errors.empty()) << k.Errors.front();
    EXPECT_EQ(k.Key, "HKEY_CURRENT_USER\\" + from_wide(base) + "\\a/b");
    EXPECT_TRUE(k.ModifiedTime.has_value());
    // Keyed by name, so the order in which the registry lists values does not matter.
    std::map<std::string, std::pair<std::string, std::string>> got;
    for (const auto& v : k.Values) got[v.name] = {v.data, v.data_type};
    std::map<std::string, std::pair<std::string, std::string>> want = {
        {"(Default)", {"default", "REG_SZ"}},
        {"Sz", {"plain text", "REG_SZ"}},
        {"Expand", {"%SystemRoot%\\system32", "REG_EXPAND_SZ"}},
        {"Multi", {"one two", "REG_MULTI_SZ"}},
        {"Dword", {"305419896", "REG_DWORD"}},
        {"Qword", {"72623859790382856", "REG_QWORD"}},
        {"Bin", {"01 ab ff", "REG_BINARY"}},
        {"None", {"01 ab", "REG_NONE"}},
    };
    EXPECT_EQ(got, want);

    // The view lists the key under its name with the "/" written as "\".
    collector::RegistryView rv;
    // The last "/" is the one before "a\b", so the cut leaves the path of base.
    std::string parent = view.substr(0, view.rfind('/'));
    auto entries = rv.ReadDir(parent);
    ASSERT_TRUE(entries) << entries.error().text();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "a\\b");
    auto root = rv.ReadDir(".");
    ASSERT_TRUE(root);
    bool hkcu = false;
    for (const auto& e : *root) hkcu |= e.name == "HKEY_CURRENT_USER";
    EXPECT_TRUE(hkcu);
    EXPECT_FALSE(rv.Stat(parent + "/missing"));
}

}  // namespace
}  // namespace qn::testing
