#pragma once
// REGISTRY_KEY and REGISTRY_VALUE sources: one record per key with its last-write time and
// its values rendered by type; and the registry as a tree of folders for the expansion of
// key patterns.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifacts/model.h"
#include "base/error.h"
#include "collector/records.h"
#include "collector/view.h"

namespace qn::collector {

class Collector;

// The predefined key of a hive name; none for another name.
std::optional<std::uint32_t> HiveKey(const std::string& hive);

struct RenderedValue {
    std::string data, data_type;
};
// A value's text by its type; the error texts of a value that does not fit its type.
Result<RenderedValue> ValueData(std::uint32_t type, std::span<const std::uint8_t> data);

// "HKEY_LOCAL_MACHINE/SOFTWARE/a\b" (a key named "a/b") -> "HKEY_LOCAL_MACHINE\SOFTWARE\a/b".
std::string RegistryPathOf(const std::string& view_path);

// The record of a key (its values too when `all_values`).
RegistryKey ReadRegistryKey(const std::string& artifact, const std::string& view_path, bool all_values);

Result<std::vector<RegistryKey>> CollectRegistryKey(Collector& c, const std::string& name,
                                                    const artifacts::Source& source);
Result<std::vector<RegistryKey>> CollectRegistryValue(Collector& c, const std::string& name,
                                                      const artifacts::Source& source);

// The registry as folders: the hives at the root, subkeys as entries; a "\" in a name
// stands for a "/" of the key's name.
class RegistryView final : public doublestar::FS {
public:
    Result<std::vector<doublestar::DirEntry>> ReadDir(std::string_view path) override;
    Result<doublestar::FileInfo> Stat(std::string_view path) override;
};

}  // namespace qn::collector
