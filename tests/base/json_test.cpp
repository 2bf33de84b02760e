/*
 * Builds JSON values from C++ scalars, strings, containers and structs and compares the resulting
 * text, byte for byte, with fixed strings. Values flow from builders such as Object, Map and Array
 * into a compact text, and the indented form is checked both from the value and from that compact
 * text. Raw JSON takes another path: it is parsed first, and the result tells whether it was
 * accepted. One fixture feeds the compact and indented checks, so both forms describe the same
 * data. The tests share no state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qn::json {
namespace {

// A literal that may hold NUL bytes.
#define S(lit) std::string(lit, sizeof(lit) - 1)

// Expected texts below are what Go's encoding/json writes for the same values.

TEST(JsonString, EscapesAsGoDoes) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
    {"", "\"\""},
    {"plain", "\"plain\""},
    {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
    {"\n\r\t", "\"\\n\\r\\t\""},
    {S("\x08\x0C\x00\x01\x1F\x7F"), "\"\\u0008\\u000c\\u0000\\u0001\\u001f\x7F\""},
    {"<a href='x'>&amp;</a>", "\"\\u003ca href='x'\\u003e\\u0026amp;\\u003c/a\\u003e\""},
    {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
    {"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x8E\x89", "\"\xC3\xA9\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x8E\x89\""},
    {"\xFF", "\"\\ufffd\""},
    {"a\xC3", "\"a\\ufffd\""},
    {"\xC3", "\"\\ufffd\""},
    {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"\xE0\x80\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
    {"\xEF\xBB\xBF", "\"\xEF\xBB\xBF\""},
    {"\xC2\x85", "\"\xC2\x85\""},
    {"\xC2\xA0", "\"\xC2\xA0\""},
    {"\xE2\x80\x8B", "\"\xE2\x80\x8B\""},
    {"\x1B[0m", "\"\\u001b[0m\""},
    {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    {"\xF3\xA0\x80\x81", "\"\xF3\xA0\x80\x81\""},
    {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},
    {"\x07\x0B", "\"\\u0007\\u000b\""},
    {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
    {"\xE2\x80", "\"\\ufffd\\ufffd\""},
    {"\xF0\x9F\x98", "\"\\ufffd\\ufffd\\ufffd\""},
    {"C:\\Users\\alice\\NTUSER.DAT", "\"C:\\\\Users\\\\alice\\\\NTUSER.DAT\""},
    {"tab\there", "\"tab\\there\""},
    {"\xC2\xAD", "\"\xC2\xAD\""},
    {"\xD8\x80", "\"\xD8\x80\""},
    {"\xE3\x80\x80", "\"\xE3\x80\x80\""},
    {"\xCD\xB8", "\"\xCD\xB8\""},
    {"\xEE\x80\x80", "\"\xEE\x80\x80\""},
    };
    for (const auto& c : cases) {
        // The free function and the Value built from the same string must agree, so both entry
        // points are held to one table.
        EXPECT_EQ(quote_string(c.in), c.out) << quote_string(c.in);
        EXPECT_EQ(Value(c.in).text(), c.out);
    }
}

TEST(JsonFloat, ShortestRoundTripForm) {
    // The rows sit on both sides of the two switches to exponent form. 1e+20 is written out in
    // full and 1e+21 is not; 0.000001 is written out and 1e-7 is not. Negative exponents carry no
    // leading zero, so it is 1e-7 and not 1e-07. Where the shortest digits run out before the
    // decimal point, zeros fill the gap: 1.2345678901234567e+19 becomes 12345678901234567000.
    struct Case {
        double v;
        const char* out;
    } cases[] = {
    {0, "0"},
    {-0.0, "-0"},
    {1, "1"},
    {1.5, "1.5"},
    {0.1, "0.1"},
    {0.3, "0.3"},
    {1e+20, "100000000000000000000"},
    {1e+21, "1e+21"},
    {1.23456789e+21, "1.23456789e+21"},
    {1e-06, "0.000001"},
    {1e-07, "1e-7"},
    {1.5e-07, "1.5e-7"},
    {1e-10, "1e-10"},
    {1.23456789123e+08, "123456789.123"},
    {1e+100, "1e+100"},
    {5e-324, "5e-324"},
    {1.7976931348623157e+308, "1.7976931348623157e+308"},
    {-2.5, "-2.5"},
    {100, "100"},
    {3, "3"},
    {1.234e-06, "0.000001234"},
    {2.097152e+06, "2097152"},
    {0.3333333333333333, "0.3333333333333333"},
    {-1e-07, "-1e-7"},
    {1.2345678901234567e+19, "12345678901234567000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_float(c.v), c.out);
        EXPECT_EQ(Value(c.v).text(), c.out);
        // The text reads back to the same double.
        double back = 0;
        std::string_view out(c.out);
        // The return value is not needed: back starts at 0, so a failed parse shows up in the
        // comparison for every nonzero row. Zero and negative zero compare equal as doubles, which
        // leaves the sign of -0 to the text check above.
        std::from_chars(out.data(), out.data() + out.size(), back);
        EXPECT_EQ(back, c.v) << c.out;
    }
    // JSON has no number for NaN or infinity, so null takes their place and the output still
    // parses.
    EXPECT_EQ(format_float(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(format_float(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonValue, Scalars) {
    EXPECT_EQ(Value().text(), "null");
    EXPECT_EQ(Value(nullptr).text(), "null");
    EXPECT_EQ(Value(true).text(), "true");
    EXPECT_EQ(Value(false).text(), "false");
    EXPECT_EQ(Value(0).text(), "0");
    EXPECT_EQ(Value(-42).text(), "-42");
    // The lowest int64 has no positive counterpart in the same type, so code that negates first
    // and then prints digits would overflow here. The uint64 maximum on the next line would come
    // out as -1 if it passed through a signed 64-bit integer.
    EXPECT_EQ(Value(std::numeric_limits<std::int64_t>::min()).text(), "-9223372036854775808");
    EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).text(), "18446744073709551615");
    EXPECT_EQ(Value(std::uint32_t{4294967295u}).text(), "4294967295");
    // A string literal decays to a pointer, and a pointer converts to bool by a built-in
    // conversion. Quoted text here proves that the string constructor is chosen and not the one
    // for true and false.
    EXPECT_EQ(Value("lit").text(), "\"lit\"");
    EXPECT_EQ(Value(std::string_view("sv")).text(), "\"sv\"");
}

TEST(JsonValue, OmitEmptyFollowsGo) {
    // Go's omitempty drops false, 0, "", nil, and empty slices and maps; never a struct.
    struct Case {
        // An empty Map and an empty Object both print {}, but the Object counts as non-empty
        // because it stands for a struct. For a vector the element count decides: one holding a
        // single empty string is kept. An optional is empty only when it has no value, so optional
        // 0 is kept while plain 0 is not.
        Value v;
        bool empty;
    } cases[] = {
        {Value(), true},
        {Value(false), true},
        {Value(true), false},
        {Value(0), true},
        {Value(std::uint64_t{0}), true},
        {Value(-1), false},
        {Value(0.0), true},
        {Value(0.5), false},
        {Value(""), true},
        {Value("x"), false},
        {Value(std::vector<std::string>{}), true},
        {Value(std::vector<std::string>{""}), false},
        {Value(Map()), true},
        {Value(Object()), false},
        {Value(std::optional<int>()), true},
        {Value(std::optional<int>(0)), false},  // a non-nil pointer to zero is kept
        {Value(std::map<std::string, int>{}), true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.empty(), c.empty) << c.v.text();
}

// A struct takes part in JSON building by having a to_json method that returns an Object. The
// tests pass it to add() both alone and inside a vector. Since size goes through add_if,
// Inner{"n", 0} prints as {"name":"n"} with no size member.
struct Inner {
    std::string name;
    std::int64_t size = 0;
    Object to_json() const {
        Object o;
        o.add("name", name);
        o.add_if("size", size);
        return o;
    }
};

TEST(JsonObject, RecordKeysInDeclaredOrder) {
    std::vector<std::string> errors;
    std::optional<int> exit_code;
    Map attrs;
    // Setting a key twice keeps the last value, and the output is ordered by key bytes, not by
    // insertion: B (0x42), then a (0x61), then z (0x7A).
    attrs.set("z", "last").set("a", "first").set("B", 1).set("a", "replaced");
    Object o;
    // Ten members are offered and eight remain, because the empty errors list and the unset
    // exit_code are dropped. Plain add() keeps empty values, so "nothing" prints as [], while
    // array_or_null turns an empty vector into null.
    o.add("id", "file--x")
        .add_if("errors", errors)
        .add_opt("exit_code", exit_code)
        .add("attributes", attrs)
        .add("inner", Inner{"n", 0})
        .add("list", std::vector<Inner>{{"a", 1}, {"b", 2}})
        .add("nothing", std::vector<int>{})
        .add("nil", array_or_null(std::vector<int>{}))
        .add("tags", array_or_null(std::vector<std::string>{"<t>"}))
        .add("zero", std::optional<int>(0));
    EXPECT_EQ(compact(o),
              R"({"id":"file--x","attributes":{"B":1,"a":"replaced","z":"last"},"inner":{"name":"n"},)"
              R"("list":[{"name":"a","size":1},{"name":"b","size":2}],"nothing":[],"nil":null,)"
              R"("tags":["\u003ct\u003e"],"zero":0})");
    EXPECT_EQ(o.size(), 8u);  // two members omitted

    // The same two conditional calls now have something to write, so both members appear in the
    // position where they were added.
    errors.push_back("e1");
    exit_code = 3;
    Object p;
    p.add("id", "x").add_if("errors", errors).add_opt("exit_code", exit_code);
    EXPECT_EQ(compact(p), R"({"id":"x","errors":["e1"],"exit_code":3})");

    Object merged;
    // merge() puts the other object's members after those already present, in their own order.
    // Merging an empty object adds nothing, not even a stray comma.
    merged.add("a", 1).merge(p).merge(Object());
    EXPECT_EQ(compact(merged), R"({"a":1,"id":"x","errors":["e1"],"exit_code":3})");
    EXPECT_EQ(compact(Object()), "{}");
    EXPECT_EQ(compact(Object().merge(p)), compact(p));
}

TEST(JsonMap, KeysSortedByBytes) {
    // The two bytes of é start with 0xC3, so that key must come after ~ (0x7E). Comparing bytes as
    // signed chars would put it first.
    std::map<std::string, std::string> m{{"~", "2"}, {"\xC3\xA9", "1"}, {"a", ""}, {"B", "\xC3\xA9"}, {"z", "<"}};
    EXPECT_EQ(Value(m).text(), "{\"B\":\"\xC3\xA9\",\"a\":\"\",\"z\":\"\\u003c\",\"~\":\"2\",\"\xC3\xA9\":\"1\"}");
    Map keys;
    keys.set("b<", 1).set("a&", 2);
    EXPECT_EQ(Value(keys).text(), R"({"a\u0026":2,"b\u003c":1})");
    EXPECT_TRUE(keys.contains("a&"));
    EXPECT_FALSE(keys.contains("c"));
}

// The same value Go marshals (struct with a string, slices, maps, an empty struct,
// nested arrays, an omitempty pointer to zero and a RawMessage with spaces).
Object go_fixture() {
    auto raw = Value::raw(" { \"k\" : [ 1 , \"<&>\" , \"\xE2\x80\xA8\" ] , \"e\":{ } } ");
    // A fatal ASSERT can be used only in functions returning void, so this check is non-fatal. The
    // last member therefore falls back to null instead of reading a result that holds no value.
    EXPECT_TRUE(raw.has_value());
    Object o;
    // The string is full of JSON punctuation and an escaped quote, so an indenter that fails to
    // track string boundaries would break lines inside it.
    o.add("a", "x{,:}\"[");
    o.add("b", std::vector<int>{1, 2});
    o.add("c", std::map<std::string, std::string>{{"z", "<"}, {"a", ""}, {"B", "\xC3\xA9"}, {"\xC3\xA9", "1"}, {"~", "2"}});
    o.add("d", std::vector<std::string>{});
    o.add("e", array_or_null(std::vector<std::string>{}));
    o.add("f", Object());
    Array g;
    g.push(Array()).push(std::vector<int>{1});
    o.add("g", g);
    o.add("h", std::map<std::string, int>{});
    o.add_opt("i", std::optional<int>(0));
    o.add("j", raw ? *raw : Value());
    return o;
}

TEST(JsonIndent, MatchesMarshalAndMarshalIndent) {
    // The raw member j loses its outer spaces and has <, >, & and U+2028 escaped, but its keys
    // stay in source order, k before e. Map keys, as in c, are sorted.
    const char* compact_go =
        "{\"a\":\"x{,:}\\\"[\",\"b\":[1,2],\"c\":{\"B\":\"\xC3\xA9\",\"a\":\"\",\"z\":\"\\u003c\",\"~\":\"2\",\"\xC3\xA9\":\"1\"},\"d\":[],\"e\":null,\"f\":{},\"g\":[[],[1]],\"h\":{},\"i\":0,\"j\":{\"k\":[1,\"\\u003c\\u0026\\u003e\",\"\\u2028\"],\"e\":{}}}";
    const char* indented_go =
        "{\n  \"a\": \"x{,:}\\\"[\",\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {\n    \"B\": \"\xC3\xA9\",\n    \"a\": \"\",\n    \"z\": \"\\u003c\",\n    \"~\": \"2\",\n    \"\xC3\xA9\": \"1\"\n  },\n  \"d\": [],\n  \"e\": null,\n  \"f\": {},\n  \"g\": [\n    [],\n    [\n      1\n    ]\n  ],\n  \"h\": {},\n  \"i\": 0,\n  \"j\": {\n    \"k\": [\n      1,\n      \"\\u003c\\u0026\\u003e\",\n      \"\\u2028\"\n    ],\n    \"e\": {}\n  }\n}";
    Object o = go_fixture();
    EXPECT_EQ(compact(o), compact_go);
    EXPECT_EQ(indented(o), indented_go);
    // Indenting finished compact text must give the same result as indenting the value itself.
    EXPECT_EQ(indent(compact_go), indented_go);
}

TEST(JsonIndent, EmptyAndScalarValues) {
    EXPECT_EQ(indented(Value(Array())), "[]");
    EXPECT_EQ(indented(Value(Object())), "{}");
    EXPECT_EQ(indented(Value("a")), "\"a\"");
    EXPECT_EQ(indented(Value()), "null");
    // The second argument starts each line after the first, and the third is repeated once per
    // nesting level. The inner {} is two levels deep, so it follows > and two tabs; being empty,
    // it stays on one line.
    EXPECT_EQ(indent(R"({"a":[{}]})", ">", "\t"), "{\n>\t\"a\": [\n>\t\t{}\n>\t]\n>}");
    // Escaped quotes and backslashes do not end a string early.
    EXPECT_EQ(indent(R"(["\\",",{\"["])"), "[\n  \"\\\\\",\n  \",{\\\"[\"\n]");
}

TEST(JsonRaw, ValidatedAndCompacted) {
    struct Good {
        const char* in;
        const char* out;
    } good[] = {
        {"null", "null"},
        {" true ", "true"},
        {"-0.5e+10", "-0.5e+10"},
        {"[ ]", "[]"},
        {"{\"a\" :\n\t1 , \"b\":[1, 2]}", R"({"a":1,"b":[1,2]})"},
        {R"("\u00e9\/\n")", R"("\u00e9\/\n")"},
        {R"(" a b ")", R"(" a b ")"},  // spaces inside strings stay
    };
    for (const auto& g : good) {
        auto v = Value::raw(g.in);
        // The check has to be fatal, since the lines after it read the value. On failure it prints
        // the parser's own error text.
        ASSERT_TRUE(v.has_value()) << g.in << ": " << v.error().text();
        EXPECT_EQ(v->text(), g.out);
        // Raw values count as non-empty even when they spell null or [], unlike a default Value or
        // an empty vector.
        EXPECT_FALSE(v->empty());
    }
    const char* bad[] = {"", " ", "{", "[1,]", "{\"a\"}", "{a:1}", "01", "1.", "-", "1e", "tru", "nul",
                         "\"unterminated", "\"ctl\x01\"", R"("\x")", R"("\u12G4")", "1 2", "[1] x", "{\"a\":1,}"};
    for (const char* b : bad) EXPECT_FALSE(Value::raw(b).has_value()) << b;
    // The brackets balance, so nesting depth is the only thing to object to: the parser must
    // refuse such input with an error.
    EXPECT_FALSE(Value::raw(std::string(20000, '[') + std::string(20000, ']')).has_value());
}

TEST(JsonArray, Builders) {
    Array a;
    // push() returns the array, so calls can be chained, and one array may mix numbers, strings,
    // null and objects.
    a.push(1).push("two").push(Value()).push(Object().add("k", false));
    EXPECT_EQ(Value(a).text(), R"([1,"two",null,{"k":false}])");
    EXPECT_EQ(a.size(), 4u);
    EXPECT_EQ(Value(array(std::vector<std::string>{"a", "b"})).text(), R"(["a","b"])");
    EXPECT_EQ(array_or_null(std::vector<int>{7}).text(), "[7]");
}

}  // namespace
}  // namespace qn::json
