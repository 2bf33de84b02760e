#pragma once
// An in-memory store for collector tests: entries by name (a taken name gets the
// "_N" variant before its extension), records by "artifacts/<a>/<id>.json", and the
// modification times entries were opened with.
#include <map>
#include <optional>
#include <string>

#include "store/store.h"

namespace qn::testing {

class MemStore : public store::Store, public store::ModifiedTimeStore {
public:
    Result<store::StoredFile> store_file(std::string_view name) override { return open(name, std::nullopt); }
    Result<store::StoredFile> store_file_modified(std::string_view name, std::optional<Time> t) override {
        return open(name, t);
    }
    Status insert_struct(std::string_view first, std::string_view second, const json::Value& record) override;
    Result<std::string> load_file(std::string_view name) override;

    std::map<std::string, std::string> entries;      // name -> content
    std::map<std::string, std::string> records;      // entry name -> JSON
    std::map<std::string, std::optional<Time>> times;  // entry name -> time asked for
    bool fail_insert = false;
    bool fail_open = false;

    // The records under artifacts/<artifact>/.
    std::map<std::string, std::string> records_of(const std::string& artifact) const;

private:
    Result<store::StoredFile> open(std::string_view name, std::optional<Time> t);
};

}  // namespace qn::testing
