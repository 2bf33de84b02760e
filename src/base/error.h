#pragma once
// Errors are values: qn::Error carries the message text callers print, an optional
// wrapped cause, and the facts callers test (does-not-exist, Win32 code, NTSTATUS,
// identity of a named error, typed payloads), searched through the cause chain.
#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qn {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    // `text` is the whole message; `cause` is kept for the facts it carries.
    Error(std::string text, Error cause)
        : text_(std::move(text)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // "<prefix>: <cause text>", the usual way of adding context.
    static Error wrap(std::string_view prefix, Error cause);

    // A named error other code tests for with is(); copies keep the identity.
    static Error named(std::string text);

    const std::string& text() const { return text_; }
    const std::string& message() const { return text_; }
    const Error* cause() const { return cause_.get(); }

    // By value, so that `e = std::move(e).with_x()` is no self-move.
    Error with_not_exist() && { not_exist_ = true; return std::move(*this); }
    Error with_win32(std::uint32_t code) && { win32_ = code; return std::move(*this); }
    Error with_ntstatus(std::uint32_t status) && { ntstatus_ = status; return std::move(*this); }
    Error with_identity(const Error& named) && { id_ = named.id_; return std::move(*this); }
    template <class T>
    Error with_payload(T value) && {
        payload_ = std::make_shared<const std::any>(std::move(value));
        return std::move(*this);
    }

    // Facts, searched from this error down its causes.
    bool is_not_exist() const;
    std::optional<std::uint32_t> win32() const;
    std::optional<std::uint32_t> ntstatus() const;
    bool is(const Error& named) const;
    template <class T>
    const T* find() const {
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->payload_) {
                if (const T* p = std::any_cast<T>(e->payload_.get())) return p;
            }
        }
        return nullptr;
    }

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const std::any> payload_;
    std::optional<std::uint32_t> win32_;
    std::optional<std::uint32_t> ntstatus_;
    std::uint64_t id_ = 0;
    bool not_exist_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline Status ok() { return {}; }

}  // namespace qn

#define QN_CAT_(a, b) a##b
#define QN_CAT(a, b) QN_CAT_(a, b)

// QN_TRY(auto x, expr): evaluates expr (a Result); returns its error, or binds its value.
#define QN_TRY(decl, expr)                                                        \
    auto QN_CAT(qn_try_, __LINE__) = (expr);                                      \
    if (!QN_CAT(qn_try_, __LINE__))                                               \
        return ::std::unexpected<::qn::Error>(std::move(QN_CAT(qn_try_, __LINE__)).error()); \
    decl = std::move(*QN_CAT(qn_try_, __LINE__))

// QN_TRY_STATUS(expr): evaluates expr (any Result); returns its error if it failed.
#define QN_TRY_STATUS(expr)                                                       \
    do {                                                                          \
        auto qn_try_s_ = (expr);                                                  \
        if (!qn_try_s_) return ::std::unexpected<::qn::Error>(std::move(qn_try_s_).error()); \
    } while (0)
