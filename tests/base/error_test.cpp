/*
 * Covers the Error type and the helpers that carry it through Result and Status. Errors form a
 * chain of causes; the tests show what an outer error takes from that chain (facts, identity,
 * payload) and when the cause's text becomes part of the message. The small functions near the end
 * drive the QN_TRY macros through success and early return.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace qn {
namespace {

struct Payload {
    int code;
};

TEST(Error, WrapBuildsTheMessageAndKeepsFacts) {
    Error base = Error("open C:/x: The system cannot find the file specified.").with_not_exist().with_win32(2);
    Error mid = Error::wrap("stat", base);
    Error top = Error::wrap("could not collect Foo", mid);
    EXPECT_EQ(top.text(), "could not collect Foo: stat: open C:/x: The system cannot find the file specified.");
    EXPECT_EQ(top.message(), top.text());
    EXPECT_TRUE(top.is_not_exist());
    EXPECT_EQ(top.win32(), 2u);
    EXPECT_FALSE(top.ntstatus().has_value());
    ASSERT_NE(top.cause(), nullptr);
    // cause() gives the next error down, here mid, and not the innermost one.
    EXPECT_EQ(top.cause()->text(), mid.text());

    Error other("plain");
    EXPECT_FALSE(other.is_not_exist());
    EXPECT_FALSE(other.win32().has_value());
    EXPECT_EQ(other.cause(), nullptr);
}

TEST(Error, OuterFactsWin) {
    // The outer error sets only an ntstatus, which hides the inner one; its win32 value of 5 is
    // still found through the cause.
    Error inner = Error("inner").with_ntstatus(0xC0000022).with_win32(5);
    Error outer = Error("outer", inner).with_ntstatus(0xC000050B);
    EXPECT_EQ(outer.ntstatus(), 0xC000050Bu);
    EXPECT_EQ(outer.win32(), 5u);
    EXPECT_EQ(outer.text(), "outer");  // the two-argument form does not add the cause's text
}

TEST(Error, NamedIdentity) {
    // Each call to named makes a new identity, so the errors are kept in statics and compared
    // through those objects or copies of them.
    static const Error ErrA = Error::named("a happened");
    static const Error ErrB = Error::named("a happened");  // same text, different error
    Error copy = ErrA;
    EXPECT_TRUE(copy.is(ErrA));
    EXPECT_FALSE(copy.is(ErrB));
    EXPECT_TRUE(Error::wrap("ctx", ErrA).is(ErrA));
    EXPECT_TRUE(Error("different text").with_identity(ErrB).is(ErrB));
    EXPECT_FALSE(Error("a happened").is(ErrA));  // text alone is no identity
    EXPECT_FALSE(ErrA.is(Error("unnamed")));
}

TEST(Error, PayloadFoundThroughCauses) {
    Error e = Error::wrap("outer", Error("inner").with_payload(Payload{42}));
    const Payload* p = e.find<Payload>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->code, 42);
    // The search goes by type: a chain holding only a Payload gives null for std::string.
    EXPECT_EQ(e.find<std::string>(), nullptr);
    EXPECT_EQ(Error("none").find<Payload>(), nullptr);
}

Result<int> parse(int v) {
    if (v < 0) return fail("negative");
    return v * 2;
}

// twice(3) goes 3, 6, 12. twice(-1) returns at the first QN_TRY with parse's error, so b is never
// computed.
Result<int> twice(int v) {
    QN_TRY(int a, parse(v));
    QN_TRY(int b, parse(a));
    return b;
}

Status check(int v) {
    QN_TRY_STATUS(parse(v));
    // Lets only v >= 10 through: check(20) parses 20 and 10, while check(5) passes the first line
    // and fails here on -5.
    QN_TRY_STATUS(parse(v - 10));
    return ok();
}

TEST(Error, TryMacros) {
    auto good = twice(3);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, 12);
    auto bad = twice(-1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "negative");

    EXPECT_TRUE(check(20).has_value());
    auto st = check(5);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "negative");
}

}  // namespace
}  // namespace qn
