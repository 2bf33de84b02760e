/*
 * Builds wrapped errors and searches them for facts. Each query walks from the outermost error
 * down its causes and stops at the first that answers, so a code set by a wrapper hides one deeper
 * down.
 */
#include "base/error.h"

#include <atomic>

namespace qn {

Error Error::wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += ": ";
    // The text is read here, before the cause is moved into the new error.
    text += cause.text();
    return Error(std::move(text), std::move(cause));
}

Error Error::named(std::string text) {
    // Ids start at 1 because 0 marks an unnamed error.
    static std::atomic<std::uint64_t> next{1};
    Error e(std::move(text));
    e.id_ = next.fetch_add(1);
    return e;
}

bool Error::is_not_exist() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->not_exist_) return true;
    }
    return false;
}

std::optional<std::uint32_t> Error::win32() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->win32_) return e->win32_;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> Error::ntstatus() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->ntstatus_) return e->ntstatus_;
    }
    return std::nullopt;
}

bool Error::is(const Error& named) const {
    // Otherwise any two unnamed errors would match through id 0.
    if (named.id_ == 0) return false;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (e->id_ == named.id_) return true;
    }
    return false;
}

}  // namespace qn
