/*
 * Reads registry keys and values into RegistryKey records, stores them, and shows the registry as
 * folders for pattern expansion. Paths arrive in view form, with "/" between parts; RegistryPathOf
 * turns them into registry form before splitKey and HiveKey find the hive to open. Both collectors
 * expand their source, open a key through openFor, and render data through readValue and
 * ValueData. Trouble with a key or value is kept as text in the record's errors, so one bad key
 * does not stop the others.
 */
#include "collector/registry_sources.h"

#include <algorithm>

#include "artifacts/expand.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "base/utf.h"
#include "collector/collector.h"
#include "collector/interrupt.h"
#include "run/log.h"
#include "sys/registry.h"

namespace qn::collector {
namespace {

// Indexed by the numeric value type, so the order is fixed. ValueData refuses types above 11, the
// last index here; that limit and this table must change together.
const char* const kTypeNames[] = {"REG_NONE",
                                  "REG_SZ",
                                  "REG_EXPAND_SZ",
                                  "REG_BINARY",
                                  "REG_DWORD",
                                  "REG_DWORD_BIG_ENDIAN",
                                  "REG_LINK",
                                  "REG_MULTI_SZ",
                                  "REG_RESOURCE_LIST",
                                  "REG_FULL_RESOURCE_DESCRIPTOR",
                                  "REG_RESOURCE_REQUIREMENTS_LIST",
                                  "REG_QWORD"};

// Two lowercase digits per byte with a space between bytes: 01 AB gives "01 ab", and empty data
// gives an empty string.
std::string hexBytes(std::span<const std::uint8_t> d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(d.size() * 3);
    for (std::size_t i = 0; i < d.size(); ++i) {
        if (i) out += ' ';
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

// Joins byte pairs with the low byte first: 41 00 becomes U+0041. Testing i + 1 against the size
// drops an odd last byte and also copes with empty data, where size() - 1 would wrap around.
std::u16string utf16Of(std::span<const std::uint8_t> d) {
    std::u16string w;
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) w.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
    return w;
}

// The registry path split into the hive and the rest; an error for a hive alone.
struct Split {
    std::string hive, rest;
};
Result<Split> splitKey(const std::string& reg_path) {
    auto slash = reg_path.find('\\');
    if (slash == std::string::npos) {
        std::vector<std::string> p{reg_path};
        return fail(format("wrong number of keyparts %v", list_text(p)));
    }
    // Only the first backslash splits, so the rest keeps its own: "HKEY_USERS\a\b" gives
    // "HKEY_USERS" and "a\b".
    return Split{reg_path.substr(0, slash), reg_path.substr(slash + 1)};
}

// Opens a key for its record; fills `key`, the open error, and the last-write time.
std::unique_ptr<sys::RegKey> openFor(RegistryKey& k, const std::string& view_path) {
    // Set before anything can fail, so a record that carries only an error still names its key.
    k.Key = RegistryPathOf(view_path);
    auto split = splitKey(k.Key);
    if (!split) {
        k.AddError(split.error().text());
        return nullptr;
    }
    // An unknown hive name takes the same path as a failed open and ends up under the same "could
    // not open key: " prefix.
    auto hive = HiveKey(split->hive);
    Result<std::unique_ptr<sys::RegKey>> h = hive ? sys::registry().open(*hive, split->rest)
                                                  : Result<std::unique_ptr<sys::RegKey>>(fail(Error(
                                                        "The system cannot find the file specified.")));
    if (!h) {
        k.AddError("could not open key: " + h.error().text());
        return nullptr;
    }
    // A key that opens but gives no info counts as not opened: the caller gets null and
    // ModifiedTime stays empty.
    auto info = (*h)->info();
    if (!info) {
        k.AddError(info.error().text());
        return nullptr;
    }
    k.ModifiedTime = Time::from_filetime(info->last_write).unix_nanos();
    return std::move(*h);
}

// Reads and renders one value. The two kinds of failure stay distinguishable, because
// CollectRegistryValue skips a missing value but records one that cannot be rendered.
Result<RegistryValue> readValue(sys::RegKey& key, const std::string& name) {
    auto v = key.value(name);
    if (!v) {
        // The new error must carry the not-exist mark again; without it a missing value would be
        // stored as an error record.
        if (v.error().is_not_exist()) return fail(Error("value not found: " + name).with_not_exist());
        return fail(Error("could not parse registry data: " + v.error().text()));
    }
    auto r = ValueData(v->type, v->data);
    if (!r) return fail(Error("could not parse registry data: " + r.error().text()));
    return RegistryValue{name.empty() ? "(Default)" : name, r->data, r->data_type};
}

// Drops leading slashes: "/HKEY_USERS/x" becomes "HKEY_USERS/x". A path with nothing left becomes
// ".", which splitKey then rejects because it holds no backslash.
std::string viewPathOf(const std::string& p) {
    std::size_t i = 0;
    while (i < p.size() && p[i] == '/') ++i;
    std::string out = p.substr(i);
    return out.empty() ? "." : out;
}

}  // namespace

// The match is exact and case-sensitive, so a short form such as "HKLM" gives none.
// RegistryView::ReadDir dereferences the result unchecked for its fixed hive names, so those must
// stay in this table.
std::optional<std::uint32_t> HiveKey(const std::string& hive) {
    static const std::pair<const char*, std::uint32_t> hives[] = {
        {"HKEY_CLASSES_ROOT", 0x80000000u}, {"HKEY_CURRENT_USER", 0x80000001u},   {"HKEY_LOCAL_MACHINE", 0x80000002u},
        {"HKEY_USERS", 0x80000003u},        {"HKEY_PERFORMANCE_DATA", 0x80000004u}, {"HKEY_CURRENT_CONFIG", 0x80000005u},
    };
    for (auto [n, k] : hives) {
        if (hive == n) return k;
    }
    return std::nullopt;
}

Result<RenderedValue> ValueData(std::uint32_t type, std::span<const std::uint8_t> d) {
    // Must come before the table lookup below, which has no bounds check of its own.
    if (type > 11) return fail(Error("value type not found"));
    RenderedValue r;
    r.data_type = kTypeNames[type];
    switch (type) {
        case 1:
        case 2: {
            std::u16string w = utf16Of(d);
            // The text ends at the first NUL, so "ab", NUL, "cd" gives "ab"; data without a NUL is
            // kept whole.
            auto nul = w.find(u'\0');
            if (nul != std::u16string::npos) w.resize(nul);
            r.data = to_utf8(w);
            break;
        }
        case 4:
            if (d.size() != 4) return fail(Error("DWORD value is not 4 bytes long"));
            // Low byte first, printed as unsigned decimal: 01 02 00 00 gives "513". The casts keep
            // the shift by 24 unsigned when the top byte is 0x80 or more.
            r.data = std::to_string(std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 |
                                    std::uint32_t(d[3]) << 24);
            break;
        case 11: {
            if (d.size() != 8) return fail(Error("QWORD value is not 8 bytes long"));
            std::uint64_t v = 0;
            // Starts at the last byte, the most significant one, and shifts each earlier byte in
            // below it.
            for (int i = 7; i >= 0; --i) v = (v << 8) | d[static_cast<std::size_t>(i)];
            r.data = std::to_string(v);
            break;
        }
        case 7: {
            // Each NUL ends a string; a trailing piece without one is left out, and the empty
            // string the list's own terminating NUL would make is none.
            std::u16string w = utf16Of(d);
            std::vector<std::string> strings;
            std::size_t at = 0;
            for (std::size_t i = 0; i < w.size(); ++i) {
                if (w[i] != u'\0') continue;
                strings.push_back(to_utf8(w.substr(at, i - at)));
                at = i + 1;
            }
            // For "a", NUL, "b", NUL, NUL the loop collects "a", "b" and an empty string with at
            // == 5 == w.size(), so the empty one goes and the result is "a b". If a piece without
            // a NUL follows, at is smaller than the size and the empty string stays.
            if (!strings.empty() && strings.back().empty() && at == w.size()) strings.pop_back();
            for (std::size_t i = 0; i < strings.size(); ++i) r.data += (i ? " " : "") + strings[i];
            break;
        }
        // The remaining types, REG_DWORD_BIG_ENDIAN and REG_LINK among them, are shown as raw
        // bytes in stored order.
        default:
            r.data = hexBytes(d);
    }
    return r;
}

std::string RegistryPathOf(const std::string& view_path) {
    std::string p = view_path;
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    // Both characters are swapped in one pass. Two replacements in a row would turn the separators
    // made by the first back into slashes.
    for (char& c : p) {
        if (c == '/') c = '\\';
        else if (c == '\\') c = '/';
    }
    return p;
}

// A record comes back even when the key cannot be opened; the caller learns of it from Errors.
// Nothing is stored here.
RegistryKey ReadRegistryKey(const std::string& artifact, const std::string& view_path, bool all_values) {
    RegistryKey k = NewRegistryKey();
    k.Artifact = artifact;
    auto h = openFor(k, view_path);
    if (!h || !all_values) return k;
    auto info = h->info();
    if (!info) {
        k.AddError("could not stat: " + info.error().text());
        return k;
    }
    if (info->values == 0) return k;
    auto names = h->value_names(info->values);
    if (!names) {
        k.AddError("could not read value names: " + names.error().text());
        return k;
    }
    // A value that fails adds an error and the loop goes on, so Values and Errors can both be
    // filled.
    for (const auto& n : *names) {
        auto v = readValue(*h, n);
        if (v) k.Values.push_back(std::move(*v));
        else k.AddError(v.error().text());
    }
    return k;
}

Result<std::vector<RegistryKey>> CollectRegistryKey(Collector& c, const std::string& name,
                                                    const artifacts::Source& source) {
    artifacts::Source s = artifacts::ExpandSource(source, c);
    // Refers into s, the expanded copy, which has to live as long as the loop.
    const auto& keys = s.Attributes.Keys;
    if (keys.empty()) QN_LOG("No collection for %s", name);
    std::vector<RegistryKey> out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Asked before each key. Stopping is not an error: the records collected so far are
        // returned.
        if (StopForInterrupt(s.Type, name, i, keys.size())) break;
        QN_LOG("Collect Registry Key %s", keys[i]);
        RegistryKey k = ReadRegistryKey(name, viewPathOf(keys[i]), true);
        // Has to precede the move below, which may leave k emptied.
        QN_TRY_STATUS(c.Store().insert_struct(k.Artifact, k.ID, json::Value(k)));
        out.push_back(std::move(k));
    }
    return out;
}

Result<std::vector<RegistryKey>> CollectRegistryValue(Collector& c, const std::string& name,
                                                      const artifacts::Source& source) {
    artifacts::Source s = artifacts::ExpandSource(source, c);
    const auto& pairs = s.Attributes.KeyValuePairs;
    if (pairs.empty()) QN_LOG("No collection for %s", name);
    std::vector<RegistryKey> out;
    // One record per pair, so two values of the same key give two records.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (StopForInterrupt(s.Type, name, i, pairs.size())) break;
        RegistryKey k = NewRegistryKey();
        k.Artifact = name;
        auto h = openFor(k, viewPathOf(pairs[i].Key));
        // With no open key the value is not looked up, but the record is still stored with the
        // open error.
        if (h) {
            auto v = readValue(*h, pairs[i].Value);
            if (!v && v.error().is_not_exist()) continue;  // a missing value leaves no trace
            if (v) k.Values.push_back(std::move(*v));
            else k.AddError(v.error().text());
        }
        QN_LOG("Collect Registry Value %s %s", pairs[i].Key, pairs[i].Value);
        QN_TRY_STATUS(c.Store().insert_struct(k.Artifact, k.ID, json::Value(k)));
        out.push_back(std::move(k));
    }
    return out;
}

Result<std::vector<doublestar::DirEntry>> RegistryView::ReadDir(std::string_view path) {
    std::string p(path);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    std::vector<doublestar::DirEntry> out;
    auto dir = [](std::string n) {
        doublestar::DirEntry e;
        // A "/" inside a key name would read as a separator in a view path, so it is shown as "\";
        // RegistryPathOf swaps it back.
        for (char& c : n) {
            if (c == '/') c = '\\';
        }
        e.name = std::move(n);
        e.type = doublestar::ModeDir;
        return e;
    };
    if (p.empty() || p == ".") {
        for (const char* h : {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                              "HKEY_PERFORMANCE_DATA", "HKEY_USERS"}) {
            // A hive that does not open is left out of the listing. The names above are already in
            // sorted order, so this branch needs no sort.
            if (sys::registry().open(*HiveKey(h), "")) out.push_back(dir(h));
        }
        return out;
    }
    std::string reg = RegistryPathOf(p);
    auto slash = reg.find('\\');
    // Unlike splitKey, a hive alone is accepted here: rest is then empty and the hive itself is
    // opened.
    std::string hive = reg.substr(0, slash), rest = slash == std::string::npos ? "" : reg.substr(slash + 1);
    auto hk = HiveKey(hive);
    if (!hk) return fail(Error(format("path %s invalid", std::string(path))).with_not_exist());
    auto h = sys::registry().open(*hk, rest);
    if (!h) return fail(Error(format("path %s invalid", std::string(path))).with_not_exist());
    QN_TRY(auto names, (*h)->subkey_names());
    for (auto& n : names) out.push_back(dir(std::move(n)));
    // Sorts the names as returned, after their slashes were replaced.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

Result<doublestar::FileInfo> RegistryView::Stat(std::string_view path) {
    std::string p(path);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    doublestar::FileInfo fi;
    fi.mode = doublestar::ModeDir;
    if (p.empty() || p == ".") {
        fi.name = ".";
        return fi;
    }
    std::string reg = RegistryPathOf(p);
    auto slash = reg.find('\\');
    std::string hive = reg.substr(0, slash), rest = slash == std::string::npos ? "" : reg.substr(slash + 1);
    auto hk = HiveKey(hive);
    // Opening the key is the existence test; the handle is dropped at once, and a failed open of
    // any kind is reported as not existing.
    if (!hk || !sys::registry().open(*hk, rest)) {
        return fail(Error(format("path %s invalid", std::string(path))).with_not_exist());
    }
    // Taken from the view path, not from reg, so the name matches the one ReadDir lists:
    // "HKEY_USERS/a\b" gives "a\b".
    auto last = p.find_last_of('/');
    fi.name = last == std::string::npos ? p : p.substr(last + 1);
    return fi;
}

}  // namespace qn::collector
