#pragma once
// JSON text exactly as Go's encoding/json writes it, because readers of the archive compare
// bytes: keys in the order a record declares them, map keys sorted by their bytes, strings
// escaped with <, >, & as \u003c \u003e \u0026, U+2028/U+2029 escaped and each invalid
// UTF-8 byte written as \ufffd; floats in their shortest round-trip form.
//
// Values are encoded when they are made: a Value holds its compact text, so building a
// record is appending. The indented form is derived from the compact one, as
// json.MarshalIndent does.
//
//   json::Object o;                       // a record: keys in the order added
//   o.add("id", id);                      // always written
//   o.add_if("errors", errors);           // omitted when empty (Go's omitempty)
//   o.add_opt("exit_code", maybe_code);   // omitted when nullopt (a nil pointer)
//   json::Map attrs;                      // a Go map: keys sorted when written
//   attrs.set("size_cap", "...");
//   o.add_if("attributes", attrs);
//   std::string line = json::compact(o); // {"id":"...","attributes":{...}}
//   std::string text = json::indented(o); // two-space indentation, no final line feed
//
// A record type gives itself a `json::Object to_json() const`; such objects, vectors of
// them and std::map<std::string, T> of them then convert to Value by themselves.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qn::json {

class Value;
class Object;
class Map;
class Array;

// Appends `s` as a JSON string (with its quotes), escaped as described above.
void append_string(std::string& out, std::string_view s);
std::string quote_string(std::string_view s);

// Go's float64 text in JSON: shortest round-trip digits; plain decimal unless the
// exponent is below -6 or at least 21, then exponent form ("1e+21", "1e-7").
// NaN and infinities, which Go refuses to encode, are written as null.
std::string format_float(double v);

// json.Indent(compact, prefix, indent): one element per line, "key": value, empty
// arrays and objects kept as [] and {}. `compact` must be valid JSON without spaces
// outside strings (what this encoder produces).
std::string indent(std::string_view compact, std::string_view prefix = "", std::string_view indent = "  ");

template <class T>
concept HasToJson = requires(const T& t) {
    { t.to_json() };
};

// One encoded JSON value and whether Go's omitempty would drop it.
class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b);
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
                 !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>)
    Value(T n) {
        if constexpr (std::is_signed_v<T>) set_int(static_cast<std::int64_t>(n));
        else set_uint(static_cast<std::uint64_t>(n));
    }
    Value(double d);
    Value(const char* s);
    Value(std::string_view s);
    Value(const std::string& s);
    Value(const Object& o);  // a struct: never empty
    Value(const Map& m);     // empty when it has no keys
    Value(const Array& a);   // empty when it has no elements
    // std::vector<T>: an array, [] when empty (a non-nil Go slice); see array_or_null.
    template <class T>
    Value(const std::vector<T>& v);
    // std::map<std::string, T>: a map, keys sorted by bytes.
    template <class T>
    Value(const std::map<std::string, T, std::less<>>& m);
    template <class T>
    Value(const std::map<std::string, T>& m);
    // std::optional<T>: null when absent; present values are never "empty" (a non-nil pointer).
    template <class T>
    Value(const std::optional<T>& v);
    // Any record with to_json().
    template <HasToJson T>
    Value(const T& record);

    // Pre-encoded JSON (Go's json.RawMessage): validated and compacted (with the same
    // HTML escaping inside strings) now; invalid text is an error.
    static Result<Value> raw(std::string_view json_text);

    bool is_null() const { return text_ == "null"; }
    // Go's omitempty: false, 0, "", null, an empty array or map. Objects are never empty.
    bool empty() const { return empty_; }

    // The compact text (json.Marshal).
    const std::string& text() const& { return text_; }
    std::string&& take_text() && { return std::move(text_); }
    // json.MarshalIndent(v, "", "  "); no final line feed.
    std::string indented() const { return json::indent(text_); }

private:
    void set_int(std::int64_t n);
    void set_uint(std::uint64_t n);

    std::string text_ = "null";
    bool empty_ = true;
};

// A record: members in the order they are added (Go struct field order).
class Object {
public:
    // Always written.
    Object& add(std::string_view key, const Value& v);
    // Written only when v is not empty (Go's `json:",omitempty"`).
    Object& add_if(std::string_view key, const Value& v);
    // Written only when present (an omitempty pointer field); present values always.
    template <class T>
    Object& add_opt(std::string_view key, const std::optional<T>& v) {
        if (v) add(key, Value(*v));
        return *this;
    }
    // Appends another object's members (Go's embedded struct).
    Object& merge(const Object& other);

    std::size_t size() const { return count_; }
    // The members' text without the braces.
    const std::string& body() const { return body_; }

private:
    std::string body_;
    std::size_t count_ = 0;
};

// A Go map with string keys: written with its keys sorted by their bytes.
class Map {
public:
    // Sets (or replaces) the value of `key`.
    Map& set(std::string_view key, const Value& v);
    std::size_t size() const { return entries_.size(); }
    bool contains(std::string_view key) const { return entries_.contains(key); }

    std::string encode() const;

private:
    std::map<std::string, std::string, std::less<>> entries_;  // key -> encoded value
};

class Array {
public:
    Array() = default;
    Array& push(const Value& v);
    std::size_t size() const { return count_; }
    const std::string& body() const { return body_; }

private:
    std::string body_;
    std::size_t count_ = 0;
};

// Every element converted to Value; [] when empty.
template <class Range>
Array array(const Range& items) {
    Array a;
    for (const auto& it : items) a.push(Value(it));
    return a;
}

// Like array(), but null when empty: a Go nil slice written without omitempty.
template <class Range>
Value array_or_null(const Range& items) {
    if (std::begin(items) == std::end(items)) return Value();
    return Value(array(items));
}

// The compact text of any value (json.Marshal).
inline std::string compact(const Value& v) { return v.text(); }
// Two-space indentation, no prefix, no final line feed (json.MarshalIndent(v, "", "  ")).
inline std::string indented(const Value& v) { return v.indented(); }

// ---- template members -------------------------------------------------------------

template <class T>
Value::Value(const std::vector<T>& v) : Value(array(v)) {}

template <class T>
Value::Value(const std::map<std::string, T, std::less<>>& m) {
    Map out;
    for (const auto& [k, val] : m) out.set(k, Value(val));
    *this = Value(out);
}

template <class T>
Value::Value(const std::map<std::string, T>& m) {
    Map out;
    for (const auto& [k, val] : m) out.set(k, Value(val));
    *this = Value(out);
}

template <class T>
Value::Value(const std::optional<T>& v) {
    if (v) {
        *this = Value(*v);
        empty_ = false;
    }
}

template <HasToJson T>
Value::Value(const T& record) : Value(Value(record.to_json())) {}

}  // namespace qn::json
