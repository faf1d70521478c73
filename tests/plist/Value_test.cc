// Equality of property-list values: numbers compare by value across integer and real, a boolean is
// a kind of its own, and containers compare element by element.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Foundation/Value.h"

using namespace veyla;

namespace {

// Runs one table of pairs through operator==. The rows near the 64-bit limits fail if an integer
// is simply converted to double before comparing. INT64_MAX is 9223372036854775807, and as a
// double it rounds up to 9223372036854775808.0, so it would wrongly equal 2^63.
TEST(ValueEquality, NumbersAndKinds) {
    struct Case {
        Value a, b;
        bool equal;
        const char* what;
    };
    // Unsigned and signed integers need rows of their own: UINT64_MAX and -1 have the same 64
    // bits, so a comparison of raw bits would take them for equal.
    const Case cases[] = {
        {Value(1), Value(1.0), true, "integer and integral real"},
        {Value(1.0), Value(1), true, "real and integer"},
        {Value(1), Value(1.5), false, "integer and fractional real"},
        {Value(true), Value(1), false, "boolean and integer"},
        {Value(true), Value(1.0), false, "boolean and real"},
        {Value(false), Value(0), false, "false and zero"},
        {Value(Integer::fromUnsigned(UINT64_MAX)), Value(-1), false, "UINT64_MAX and -1 share their bits"},
        {Value(Integer::fromUnsigned(UINT64_MAX)), Value(Integer::fromUnsigned(UINT64_MAX)), true, "UINT64_MAX"},
        {Value(Integer::fromUnsigned(std::uint64_t{1} << 63)), Value(9223372036854775808.0), true, "2^63 as real"},
        {Value(Integer::fromSigned(INT64_MIN)), Value(-9223372036854775808.0), true, "INT64_MIN as real"},
        {Value(Integer::fromSigned(INT64_MAX)), Value(9223372036854775808.0), false, "INT64_MAX is not 2^63"},
        {Value(Integer::fromUnsigned(UINT64_MAX)), Value(18446744073709551616.0), false, "2^64 is out of range"},
        {Value(0), Value(-0.0), true, "zero and negative zero"},
        {Value(std::nan("")), Value(std::nan("")), false, "NaN equals nothing"},
        {Value(0), Value(std::nan("")), false, "NaN and zero"},
        {Value("1"), Value(1), false, "string and integer"},
        {Value(""), Value(Data{}), false, "empty string and empty data"},
        {Value(Array{}), Value(Dictionary{}), false, "empty array and empty dictionary"},
        {Value(Date{0}), Value(0.0), false, "date and real"},
        {Value(Date{1.5}), Value(Date{1.5}), true, "dates"},
        {Value(Data{1, 2}), Value(Data{1, 2}), true, "data"},
        {Value(Data{1, 2}), Value(Data{2, 1}), false, "data in another order"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        // The swapped order catches an operator that handles integer against real but not real
        // against integer.
        EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
    }
}

TEST(ValueEquality, NestedContainers) {
    // Builds {"list": ["a", {"n": leaf}], "flag": true}. Two trees differ only in the leaf, which
    // lies under a dictionary, an array and another dictionary.
    auto tree = [](Value leaf) {
        return Value(Dictionary{{"list", Value(Array{Value("a"), Value(Dictionary{{"n", leaf}})})}, {"flag", Value(true)}});
    };
    EXPECT_EQ(tree(Value(2)), tree(Value(2.0)));      // the numeric rule applies at any depth
    EXPECT_NE(tree(Value(2)), tree(Value(true)));
    EXPECT_NE(tree(Value(2)), tree(Value(3)));
    EXPECT_NE(Value(Array{Value(1), Value(2)}), Value(Array{Value(2), Value(1)}));  // order matters in arrays
    // The shorter array is a prefix of the longer one, so a comparison that stops at the shorter
    // end would miss the difference.
    EXPECT_NE(Value(Array{Value(1)}), Value(Array{Value(1), Value(1)}));
    EXPECT_NE(Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"b", Value(1)}}));
    // Everything in the first dictionary is also in the second, so looking up keys in one
    // direction is not enough.
    EXPECT_NE(Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"a", Value(1)}, {"b", Value(1)}}));
    // Neither the order in which keys are listed nor 1 against 1.0 makes a difference.
    EXPECT_EQ(Value(Dictionary{{"a", Value(1)}, {"b", Value(Array{})}}),
              Value(Dictionary{{"b", Value(Array{})}, {"a", Value(1.0)}}));
}

}  // namespace
