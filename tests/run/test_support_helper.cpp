/*
 * Implements the captured log and the in-memory run store shared by the run's tests. CapturedLog
 * redirects the logger's two streams into strings for its lifetime, and log_messages() and
 * logged() work on the captured standard error. MemoryRunStore funnels its entries through the
 * three-argument StoreText and keeps them in a shared Data block, whose mutex guards every access,
 * so stores sharing that block see the same state.
 */
#include "test_support.h"

namespace qn::run::testing {

CapturedLog::CapturedLog() {
    logging::reset_logging();
    // Both handlers keep a pointer to this object, so they must be replaced before it is
    // destroyed.
    logging::set_streams({[this](std::string_view s) {
                              std::lock_guard l(mu_);
                              out_ += s;
                          },
                          [this](std::string_view s) {
                              std::function<void(std::string_view)> f;
                              {
                                  std::lock_guard l(mu_);
                                  err_ += s;
                                  // The callback is copied under the lock and called after it is
                                  // released. It may then call err() or log_messages() itself;
                                  // under the lock that would deadlock, as std::mutex is not
                                  // recursive.
                                  f = on_err_;
                              }
                              if (f) f(s);
                          }});
}

CapturedLog::~CapturedLog() {
    logging::reset_logging();
    // Drops the handlers before the strings and the mutex they use are destroyed.
    logging::set_streams({});
}

std::string CapturedLog::out() {
    std::lock_guard l(mu_);
    return out_;
}

std::string CapturedLog::err() {
    std::lock_guard l(mu_);
    return err_;
}

void CapturedLog::on_err(std::function<void(std::string_view)> f) {
    std::lock_guard l(mu_);
    on_err_ = std::move(f);
}

std::vector<std::string> CapturedLog::log_messages() {
    std::string all = err();
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < all.size()) {
        auto nl = all.find('\n', pos);
        // Without a final line break nl is npos, and substr cuts the huge length down to what is
        // left.
        std::string line = all.substr(pos, nl - pos);
        pos = nl == std::string::npos ? all.size() : nl + 1;
        // Cuts at the first colon followed by a space, which the colons inside a time are not.
        // "x.cpp:12: a: b" gives "a: b"; a line without such a colon is skipped.
        auto colon = line.find(": ");
        if (colon != std::string::npos) lines.push_back(line.substr(colon + 2));
    }
    return lines;
}

// The whole message must be equal; a part of it does not count.
bool CapturedLog::logged(const std::string& message) {
    for (const auto& m : log_messages()) {
        if (m == message) return true;
    }
    return false;
}

Status MemoryRunStore::write_log(std::string_view line) {
    std::lock_guard l(d->mu);
    d->log += line;
    return ok();
}

Status MemoryRunStore::InsertStruct(std::string_view table, std::string_view id, const std::string& json) {
    return StoreText("artifacts/" + std::string(table) + "/" + std::string(id) + ".json", json);
}

Status MemoryRunStore::StoreText(std::string_view name, std::string_view text) {
    return StoreText(name, text, [] {});
}

Status MemoryRunStore::StoreText(std::string_view name, std::string_view text, const std::function<void()>& on_open) {
    for (const auto& r : refuse) {
        // A refused entry fails before on_open runs and leaves no trace in the store.
        if (r == name) return fail("open " + r + ": refused by the test");
    }
    // Runs before the lock is taken and before the entry is visible, so the callback may use the
    // store itself.
    on_open();
    std::lock_guard l(d->mu);
    // Names keep order and duplicates while content keeps the last text: storing "a" twice counts
    // as two entries with one content.
    d->names.emplace_back(name);
    d->content[std::string(name)] = std::string(text);
    return ok();
}

Status MemoryRunStore::Close() {
    std::lock_guard l(d->mu);
    // Only marks the shared data; later writes are still accepted.
    d->closed = true;
    return ok();
}

std::int64_t MemoryRunStore::Entries() {
    std::lock_guard l(d->mu);
    return static_cast<std::int64_t>(d->names.size()) + extra_entries;
}

Result<std::string> MemoryRunStore::LoadFile(std::string_view name) {
    std::lock_guard l(d->mu);
    auto it = d->content.find(std::string(name));
    if (it == d->content.end()) return fail("not found: " + std::string(name));
    return it->second;
}

std::optional<RunStore::FailureInfo> MemoryRunStore::FirstFailure() {
    if (!stopped) return std::nullopt;
    return FailureInfo{stopped->text(), "2024-03-05T14:07:09Z"};
}

std::vector<std::string> MemoryRunStore::names() {
    std::lock_guard l(d->mu);
    return d->names;
}

std::string MemoryRunStore::content(const std::string& name) {
    std::lock_guard l(d->mu);
    auto it = d->content.find(name);
    // A missing entry reads as empty text. LoadFile tells the two apart by failing.
    return it == d->content.end() ? "" : it->second;
}

std::string MemoryRunStore::log() {
    std::lock_guard l(d->mu);
    return d->log;
}

bool MemoryRunStore::closed() {
    std::lock_guard l(d->mu);
    return d->closed;
}

}  // namespace qn::run::testing
