/*
 * Pins down how property-list values compare, print and are searched. Equality is checked first on
 * single numbers, at the edges where 64-bit integers and doubles stop agreeing, and then through
 * arrays and dictionaries, which rely on the same number rules for their elements. The remaining
 * tests fix the exact description text and the null result of a lookup that cannot go on.
 */
#include "Foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using veyla::Array;
using veyla::Dictionary;
using veyla::Value;

TEST(Value, EqualityComparesIntegersAndRealsByNumber) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(-3.0), Value(-3));
    EXPECT_NE(Value(1), Value(1.5));
    // NaN keeps its usual rule of being unequal to itself, so a value holding one does not equal a
    // copy of it.
    EXPECT_NE(Value(std::numeric_limits<double>::quiet_NaN()), Value(std::numeric_limits<double>::quiet_NaN()));
    // A boolean is a kind of its own.
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(false), Value(0.0));
    // UINT64_MAX is not -1 even though both have all bits set.
    EXPECT_NE(Value(UINT64_MAX), Value(-1));
    // 2^64 - 1 has no double; the nearest one, 2^64, is another number.
    EXPECT_NE(Value(UINT64_MAX), Value(18446744073709551616.0));
    // 2^63 is a power of two, so the double holds it exactly, and it still fits the unsigned
    // 64-bit range.
    EXPECT_EQ(Value(9223372036854775808ULL), Value(9223372036854775808.0));
    EXPECT_EQ(Value(static_cast<unsigned long long>(INT64_MAX)), Value(static_cast<long long>(INT64_MAX)));
    // 2^63 as a real is above INT64_MAX and must not wrap onto INT64_MIN.
    EXPECT_NE(Value(INT64_MIN), Value(9223372036854775808.0));
    EXPECT_EQ(Value(INT64_MIN), Value(-9223372036854775808.0));
}

// Elements compare by the same number rules at any depth shown here: the inner 2.0 equals 2. Order
// counts in arrays, and case counts in keys.
TEST(Value, EqualityOfContainersIsDeepAndOrdered) {
    EXPECT_EQ(Value(Array{1, "a", Array{2.0}}), Value(Array{1.0, "a", Array{2}}));
    EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
    EXPECT_EQ(Value(Dictionary{{"k", 1}}), Value(Dictionary{{"k", 1.0}}));
    EXPECT_NE(Value(Dictionary{{"k", 1}}), Value(Dictionary{{"K", 1}}));
    EXPECT_NE(Value("a"), Value(veyla::Data{'a'}));
    EXPECT_EQ(Value(veyla::Date{1.5}), Value(veyla::Date{1.5}));
}

TEST(Value, DescriptionsOfEveryKind) {
    EXPECT_EQ(Value("plain").description(), "plain");
    EXPECT_EQ(Value(-12).description(), "-12");
    EXPECT_EQ(Value(UINT64_MAX).description(), "18446744073709551615");
    EXPECT_EQ(Value(0.5).description(), "0.5");
    EXPECT_EQ(Value(2.0).description(), "2");
    EXPECT_EQ(Value(0.1).description(), "0.1");
    EXPECT_EQ(Value(false).description(), "NO");
    // Dates count from the start of 2001 in UTC, so zero is that instant.
    EXPECT_EQ(Value(veyla::Date{0}).description(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Value(veyla::Data{0xde, 0xad, 0xbe, 0xef, 0x01}).description(), "<deadbeef 01>");
    EXPECT_EQ(Value(Array{}).description(), "()");
    EXPECT_EQ(Value(Dictionary{}).description(), "{}");
    // "b" is given first but "a" is printed first: the text follows key order, with four more
    // spaces for each level.
    EXPECT_EQ(Value(Dictionary{{"b", 2}, {"a", Array{"x"}}}).description(), "{\n    a = (\n        x\n    );\n    b = 2;\n}");
}

TEST(Value, LookupFollowsNestedDictionaries) {
    Dictionary d{{"outer", Dictionary{{"inner", "found"}}}, {"flat", 3}};
    // An assertion that stops the test, because the next line dereferences the result.
    ASSERT_NE(veyla::lookup(d, {"outer", "inner"}), nullptr);
    EXPECT_EQ(*veyla::lookup(d, {"outer", "inner"}), Value("found"));
    EXPECT_EQ(veyla::lookup(d, {"outer", "missing"}), nullptr);
    // "flat" holds a number, so there is no dictionary to search for "inner", and the result is
    // null, as for a missing key.
    EXPECT_EQ(veyla::lookup(d, {"flat", "inner"}), nullptr);
}

}  // namespace
