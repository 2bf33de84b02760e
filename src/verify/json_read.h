#pragma once
// A small JSON reader for the records of an archive under examination: the bytes are
// untrusted, so nesting is bounded and every error is a message, never a crash.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qn::verify {

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    // Defined with the parser: clang with libstdc++ 12 cannot define it here, where the
    // pair in `members` still holds an incomplete JsonValue.
    JsonValue();
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's value, or a number as written
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // The member of that name (the last one when repeated), or nullptr.
    const JsonValue* get(std::string_view key) const;
    // The member's string, or "" when it is absent or not a string.
    std::string string_at(std::string_view key) const;
};

inline constexpr int kMaxJsonDepth = 64;

Result<JsonValue> ParseJson(std::string_view text);

}  // namespace qn::verify
