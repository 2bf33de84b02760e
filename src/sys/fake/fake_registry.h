#pragma once
// An in-memory registry for tests: keys by hive and "\"-separated path (names compare
// ignoring ASCII case), values in the order they were set, injected failures.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sys/registry.h"

namespace qn::sys::fake {

class FakeRegistry final : public Registry {
public:
    struct Value {
        std::string name;
        std::uint32_t type = 0;
        std::vector<std::uint8_t> data;
    };
    struct Key {
        std::string name;
        std::vector<Value> values;
        std::map<std::string, Key> subkeys;  // by lower-case name
        std::uint64_t last_write = 0;
        std::optional<Error> info_error;
    };

    // Creates the key and its parents; returns it.
    Key& key(std::uint32_t hive, const std::string& path);
    void set(std::uint32_t hive, const std::string& path, const std::string& name, std::uint32_t type,
             std::vector<std::uint8_t> data);
    void set_sz(std::uint32_t hive, const std::string& path, const std::string& name, const std::string& text,
                std::uint32_t type = 1);
    std::map<std::string, Error> open_errors;  // "hive\path" lower-case -> error

    Result<std::unique_ptr<RegKey>> open(std::uint32_t hive, const std::string& path) override;

private:
    std::map<std::uint32_t, Key> hives_;
};

struct ScopedRegistry {
    explicit ScopedRegistry(Registry* r) { set_registry(r); }
    ~ScopedRegistry() { set_registry(nullptr); }
};

}  // namespace qn::sys::fake
