/*
 * Reads the registry, using the 64-bit view even from a 32-bit process on 64-bit Windows.
 * WinRegistry::open turns a hive number and a path into a WinKey, which owns the opened key and
 * closes it when destroyed. The WinKey methods then read its counts, names and values. Errors come
 * from each call's return value, since these functions do not report through GetLastError.
 */
#include <windows.h>

#include <vector>

#include "base/utf.h"
#include "sys/nt.h"
#include "sys/registry.h"
#include "sys/win/win_error.h"

namespace qn::sys {
namespace {

Error reg_error(LONG code, const std::string& what) { return win::error_from(static_cast<DWORD>(code), what); }

class WinKey final : public RegKey {
public:
    explicit WinKey(HKEY k) : k_(k) {}
    ~WinKey() override { RegCloseKey(k_); }

    Result<RegKeyInfo> info() override {
        DWORD subkeys = 0, values = 0;
        FILETIME ft{};
        LONG rc = RegQueryInfoKeyW(k_, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                   nullptr, nullptr, &ft);
        if (rc != ERROR_SUCCESS) return fail(Error(win::error_text(static_cast<DWORD>(rc))).with_win32(rc));
        RegKeyInfo i;
        i.values = values;
        i.subkeys = subkeys;
        // Joins the two halves into one count of 100 ns ticks since 1601.
        i.last_write = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        return i;
    }

    Result<std::vector<std::string>> value_names(std::uint32_t max) override {
        std::vector<std::string> out;
        // Value names have at most 16383 characters, so with the null this buffer fits the
        // longest.
        std::vector<wchar_t> name(16384);
        for (DWORD i = 0; i < max; ++i) {
            // len goes in as the buffer size and comes back as the name's length without the null,
            // so it is set anew for each entry.
            DWORD len = static_cast<DWORD>(name.size());
            LONG rc = RegEnumValueW(k_, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) return fail(Error(win::error_text(static_cast<DWORD>(rc))).with_win32(rc));
            out.push_back(from_wide(std::wstring_view(name.data(), len)));
        }
        return out;
    }

    Result<RegValue> value(const std::string& name) override {
        std::wstring w = to_wide(name);
        DWORD type = 0, size = 0;
        LONG rc = RegQueryValueExW(k_, w.c_str(), nullptr, &type, nullptr, &size);
        if (rc != ERROR_SUCCESS) return fail(reg_error(rc, "RegQueryValueEx " + name));
        RegValue v;
        // A value can grow between the two calls: read again with the size it reports.
        for (int attempt = 0; attempt < 4; ++attempt) {
            v.data.assign(size, 0);
            DWORD type2 = 0, got = size;
            rc = RegQueryValueExW(k_, w.c_str(), nullptr, &type2, v.data.empty() ? nullptr : v.data.data(), &got);
            if (rc == ERROR_MORE_DATA) {
                // If the value grew from 10 to 30 bytes, got is now 30 and the next round reads
                // with that size. After four such rounds the read gives up.
                size = got;
                continue;
            }
            if (rc != ERROR_SUCCESS) return fail(reg_error(rc, "RegQueryValueEx " + name));
            // A changed type means the value was replaced since the first call.
            if (type2 != type) return fail(Error("unexpected key value type"));
            v.type = type;
            v.data.resize(got);
            return v;
        }
        return fail(Error("the value kept growing while it was read"));
    }

    Result<std::vector<std::string>> subkey_names() override {
        std::vector<std::string> out;
        // A key name has at most 255 characters, plus the null.
        std::vector<wchar_t> name(256);
        for (DWORD i = 0;; ++i) {
            DWORD len = static_cast<DWORD>(name.size());
            LONG rc = RegEnumKeyExW(k_, i, name.data(), &len, nullptr, nullptr, nullptr, nullptr);
            if (rc == ERROR_NO_MORE_ITEMS) break;
            if (rc != ERROR_SUCCESS) return fail(Error(win::error_text(static_cast<DWORD>(rc))).with_win32(rc));
            out.push_back(from_wide(std::wstring_view(name.data(), len)));
        }
        return out;
    }

private:
    HKEY k_;
};

class WinRegistry final : public Registry {
public:
    Result<std::unique_ptr<RegKey>> open(std::uint32_t hive, const std::string& path) override {
        REGSAM access = KEY_READ;
        if (nt().is_wow64()) access |= KEY_WOW64_64KEY;
        HKEY k = nullptr;
        // Sign extension matches how Windows defines the root keys: 0x80000002 becomes
        // 0xFFFFFFFF80000002 in a 64-bit process.
        HKEY root = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(hive)));
        LONG rc = RegOpenKeyExW(root, to_wide(path).c_str(), 0, access, &k);
        if (rc != ERROR_SUCCESS) {
            return fail(Error(win::error_text(static_cast<DWORD>(rc))).with_win32(static_cast<std::uint32_t>(rc)));
        }
        return std::unique_ptr<RegKey>(new WinKey(k));
    }
};

}  // namespace

Registry& real_registry() {
    static WinRegistry r;
    return r;
}

}  // namespace qn::sys
