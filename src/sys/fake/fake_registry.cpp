/*
 * Builds a registry tree in nested maps and reads it back through key handles. set() and set_sz()
 * fill it by way of key(), which creates missing levels; open() walks the same lower-cased path
 * parts, creates nothing and returns a Handle. The Handle refers to the tree's own key instead of
 * a copy, so later edits show through it and the FakeRegistry must outlive it.
 */
#include "sys/fake/fake_registry.h"

#include "base/text.h"
#include "base/utf.h"

namespace qn::sys::fake {
namespace {

// Drops empty parts, so leading, trailing and doubled backslashes do not matter: "\A\\B\" gives
// "A" and "B", and an empty path gives no parts, which means the hive's root.
std::vector<std::string> parts(const std::string& path) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('\\', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

class Handle final : public RegKey {
public:
    explicit Handle(const FakeRegistry::Key& k) : k_(k) {}
    Result<RegKeyInfo> info() override {
        if (k_.info_error) return fail(*k_.info_error);
        return RegKeyInfo{static_cast<std::uint32_t>(k_.values.size()), static_cast<std::uint32_t>(k_.subkeys.size()),
                          k_.last_write};
    }
    Result<std::vector<std::string>> value_names(std::uint32_t max) override {
        std::vector<std::string> out;
        for (const auto& v : k_.values) {
            if (out.size() >= max) break;
            out.push_back(v.name);
        }
        return out;
    }
    Result<RegValue> value(const std::string& name) override {
        for (const auto& v : k_.values) {
            if (ascii_lower(v.name) == ascii_lower(name)) return RegValue{v.type, v.data};
        }
        return fail(Error("RegQueryValueEx " + name + ": The system cannot find the file specified.")
                        .with_not_exist()
                        .with_win32(2));
    }
    Result<std::vector<std::string>> subkey_names() override {
        std::vector<std::string> out;
        for (const auto& [k, v] : k_.subkeys) out.push_back(v.name);
        return out;
    }

private:
    // Stays valid while other keys are added, because std::map does not move its nodes.
    const FakeRegistry::Key& k_;
};

}  // namespace

FakeRegistry::Key& FakeRegistry::key(std::uint32_t hive, const std::string& path) {
    Key* k = &hives_[hive];
    for (const auto& p : parts(path)) {
        Key& child = k->subkeys[ascii_lower(p)];
        // The first spelling of a name is kept for subkey_names(); a later path in another case
        // reaches the same key without renaming it.
        if (child.name.empty()) child.name = p;
        k = &child;
    }
    return *k;
}

void FakeRegistry::set(std::uint32_t hive, const std::string& path, const std::string& name, std::uint32_t type,
                       std::vector<std::uint8_t> data) {
    Key& k = key(hive, path);
    for (auto& v : k.values) {
        // A match is overwritten in place, so the value keeps its position and its first spelling.
        if (ascii_lower(v.name) == ascii_lower(name)) {
            v.type = type;
            v.data = std::move(data);
            return;
        }
    }
    k.values.push_back(Value{name, type, std::move(data)});
}

void FakeRegistry::set_sz(std::uint32_t hive, const std::string& path, const std::string& name,
                          const std::string& text, std::uint32_t type) {
    // Stored as little-endian UTF-16 with its final NUL: "A" becomes the bytes 41 00 00 00.
    std::u16string w = to_utf16(text);
    w.push_back(u'\0');
    std::vector<std::uint8_t> data;
    for (char16_t c : w) {
        data.push_back(static_cast<std::uint8_t>(c & 0xFF));
        data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    set(hive, path, name, type, std::move(data));
}

Result<std::unique_ptr<RegKey>> FakeRegistry::open(std::uint32_t hive, const std::string& path) {
    std::string id = ascii_lower(format("%d\\%s", hive, path));
    // Injected errors come before the lookup, so they also apply to keys that do not exist. The id
    // holds the path as passed, not split by parts(), so an extra backslash makes a different id.
    if (auto it = open_errors.find(id); it != open_errors.end()) return fail(it->second);
    auto h = hives_.find(hive);
    if (h == hives_.end()) return fail(Error("The system cannot find the file specified.").with_not_exist().with_win32(2));
    const Key* k = &h->second;
    for (const auto& p : parts(path)) {
        auto it = k->subkeys.find(ascii_lower(p));
        if (it == k->subkeys.end()) {
            return fail(Error("The system cannot find the file specified.").with_not_exist().with_win32(2));
        }
        k = &it->second;
    }
    return std::unique_ptr<RegKey>(new Handle(*k));
}

}  // namespace qn::sys::fake
