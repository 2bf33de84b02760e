// The verifier's JSON reader over arbitrary bytes (records of an untrusted archive).
// Properties besides the sanitizers: the same text always reads the same, and a value it
// read, written out again here (strings escaped only where JSON requires it), reads back
// as the same value: no byte of a string is lost or invented by the escapes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "verify/json_read.h"

namespace {

using qn::verify::JsonValue;

// Aborts instead of returning an error, because libFuzzer takes the abort as a crash and keeps the
// input that led to it.
[[noreturn]] void violated(const char* what, const std::string& detail) {
    std::fprintf(stderr, "property violated: %s: %s\n", what, detail.c_str());
    std::abort();
}
// The detail expression is evaluated only when the condition fails, so callers may build costly
// strings in it, or call error() there on a result that holds no value.
#define CHECK(cond, detail) \
    do {                    \
        if (!(cond)) violated(#cond, detail); \
    } while (0)

bool same(const JsonValue& a, const JsonValue& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text || a.items.size() != b.items.size() ||
        a.members.size() != b.members.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) return false;
    }
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second)) return false;
    }
    return true;
}

// Counts the steps down to the deepest child: a scalar or an empty container gives 0, [1] gives 1
// and [[1]] gives 2. An empty innermost container therefore adds no level of its own.
int depth(const JsonValue& v) {
    int d = 0;
    for (const auto& i : v.items) d = std::max(d, depth(i) + 1);
    for (const auto& [k, m] : v.members) d = std::max(d, depth(m) + 1);
    return d;
}

void quote(std::string& out, const std::string& s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Appends the value without any spacing. Numbers go out as the text they were read with, since
// reformatting them would make same() fail, and members keep their order and duplicates.
void write(std::string& out, const JsonValue& v) {
    switch (v.kind) {
    case JsonValue::Kind::Null: out += "null"; break;
    case JsonValue::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case JsonValue::Kind::Number: out += v.text; break;
    case JsonValue::Kind::String: quote(out, v.text); break;
    case JsonValue::Kind::Array:
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) out += ',';
            write(out, v.items[i]);
        }
        out += ']';
        break;
    case JsonValue::Kind::Object:
        out += '{';
        for (std::size_t i = 0; i < v.members.size(); ++i) {
            if (i > 0) out += ',';
            quote(out, v.members[i].first);
            out += ':';
            write(out, v.members[i].second);
        }
        out += '}';
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = qn::verify::ParseJson(text);
    auto second = qn::verify::ParseJson(text);
    CHECK(first.has_value() == second.has_value(), "one reading failed, the other did not");
    if (!first) {
        CHECK(first.error().text() == second.error().text(), first.error().text() + " / " + second.error().text());
        // A failed reading ends here, after both its message and its prefix are checked;
        // everything below may dereference first.
        CHECK(first.error().text().starts_with("json: "), first.error().text());
        return 0;
    }
    CHECK(same(*first, *second), "two readings of the same text differ");
    CHECK(depth(*first) <= qn::verify::kMaxJsonDepth, std::to_string(depth(*first)));
    // Text of the same value in other spacing reads the same.
    auto spaced = qn::verify::ParseJson(" \t\r\n" + std::string(text) + "\n");
    CHECK(spaced.has_value() && same(*first, *spaced), "spacing around the text changes its value");

    std::string again;
    write(again, *first);
    auto reread = qn::verify::ParseJson(again);
    // Must come before the comparison below, which dereferences reread.
    CHECK(reread.has_value(), again + ": " + (reread ? "" : reread.error().text()));
    CHECK(same(*first, *reread), "the value written out reads back otherwise: " + again);
    return 0;
}
