/*
 * Keeps what a collector test stores in maps, so that the test can look at it directly. Both ways
 * of storing a file go through open, which settles the name, creates the entry and returns a sink
 * that appends to it. The two fail flags make opens and record inserts fail on demand.
 */
#include "mem_store.h"

namespace qn::testing {
namespace {

class Sink : public store::EntrySink {
public:
    explicit Sink(std::string& out) : out_(out) {}
    Status write(std::span<const std::uint8_t> data) override {
        out_.append(reinterpret_cast<const char*>(data.data()), data.size());
        return ok();
    }
    using store::EntrySink::write;

private:
    // Refers to the string inside the store's map. Adding entries to a std::map does not move the
    // others, so several sinks can be open at once, but none may be used after the store is gone.
    std::string& out_;
};

}  // namespace

Result<store::StoredFile> MemStore::open(std::string_view name, std::optional<Time> t) {
    if (fail_open) return fail("store is full");
    std::string n(name);
    if (entries.contains(n)) {
        std::size_t slash = n.rfind('/');
        std::size_t dot = n.rfind('.');
        // A dot counts only after the last slash, so "a.b/c" has no extension. A taken "x/a.txt"
        // becomes "x/a_0.txt", then "x/a_1.txt".
        std::string ext = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? n.substr(dot) : "";
        std::string rest = n.substr(0, n.size() - ext.size());
        for (int i = 0;; ++i) {
            std::string candidate = rest + "_" + std::to_string(i) + ext;
            if (!entries.contains(candidate)) {
                n = candidate;
                break;
            }
        }
    }
    // Creates the entry even if nothing is ever written, so an empty file is still present and its
    // name taken.
    entries[n];
    times[n] = t;
    return store::StoredFile{n, std::make_shared<Sink>(entries[n])};
}

Status MemStore::insert_struct(std::string_view first, std::string_view second, const json::Value& record) {
    if (fail_insert) return fail("disk full");
    records["artifacts/" + std::string(first) + "/" + std::string(second) + ".json"] = record.text();
    return ok();
}

Result<std::string> MemStore::load_file(std::string_view name) {
    auto it = entries.find(std::string(name));
    if (it == entries.end()) return fail("entry not found: " + std::string(name));
    return it->second;
}

std::map<std::string, std::string> MemStore::records_of(const std::string& artifact) const {
    std::map<std::string, std::string> out;
    std::string prefix = "artifacts/" + artifact + "/";
    for (const auto& [k, v] : records) {
        if (k.rfind(prefix, 0) == 0) out[k] = v;
    }
    return out;
}

}  // namespace qn::testing
