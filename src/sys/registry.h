#pragma once
// Reading the live registry (never writing it).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qn::sys {

struct RegKeyInfo {
    std::uint32_t values = 0;
    std::uint32_t subkeys = 0;
    std::uint64_t last_write = 0;  // FILETIME
};

struct RegValue {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

class RegKey {
public:
    virtual ~RegKey() = default;
    virtual Result<RegKeyInfo> info() = 0;
    // Value names in registry order, at most `max`.
    virtual Result<std::vector<std::string>> value_names(std::uint32_t max) = 0;
    // A missing value fails with a does-not-exist error.
    virtual Result<RegValue> value(const std::string& name) = 0;
    virtual Result<std::vector<std::string>> subkey_names() = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // `hive`: a predefined key (0x80000000...); `path`: "\"-separated, may be empty. Read
    // access only; under WOW64 the 64-bit view, so a key is the key its path names.
    virtual Result<std::unique_ptr<RegKey>> open(std::uint32_t hive, const std::string& path) = 0;
};

Registry& registry();
void set_registry(Registry* r);  // nullptr restores the real one

}  // namespace qn::sys
