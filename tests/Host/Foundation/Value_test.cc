/*
 * Checks the Value type: equality, descriptions, copying and moving, sharing of string characters,
 * and lookup through nested dictionaries. Equality is tested first, since the later tests use it
 * to tell whether a value kept its content. Numbers are compared by their exact value across
 * integers and reals, while other kinds never equal one another in the cases here. The rule is
 * then applied inside arrays and dictionaries, where nested elements follow it too.
 */
#include "Foundation/Value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using veyla::Array;
using veyla::Dictionary;
using veyla::Data;
using veyla::Integer;
using veyla::Value;

TEST(Value, EqualityComparesIntegersAndRealsByNumber) {
    EXPECT_EQ(Value(1), Value(1.0));
    EXPECT_EQ(Value(-3.0), Value(-3));
    EXPECT_NE(Value(1), Value(1.5));
    EXPECT_NE(Value(std::numeric_limits<double>::quiet_NaN()), Value(std::numeric_limits<double>::quiet_NaN()));
    // A boolean is a kind of its own.
    EXPECT_NE(Value(true), Value(1));
    EXPECT_NE(Value(false), Value(0.0));
    // UINT64_MAX is not -1 even though both have all bits set.
    EXPECT_NE(Value(UINT64_MAX), Value(-1));
    // 2^64 - 1 has no double; the nearest one, 2^64, is another number.
    EXPECT_NE(Value(UINT64_MAX), Value(18446744073709551616.0));
    // 2^63 is a power of two, so a double holds it exactly, and it still fits an unsigned 64-bit
    // integer.
    EXPECT_EQ(Value(9223372036854775808ULL), Value(9223372036854775808.0));
    // The same number must be equal whether it came from a signed or an unsigned type.
    EXPECT_EQ(Value(static_cast<unsigned long long>(INT64_MAX)), Value(static_cast<long long>(INT64_MAX)));
    // 2^63 as a real is above INT64_MAX and must not wrap onto INT64_MIN.
    EXPECT_NE(Value(INT64_MIN), Value(9223372036854775808.0));
    EXPECT_EQ(Value(INT64_MIN), Value(-9223372036854775808.0));
}

// The nested 2.0 and 2 match by number, but position in an array and the case of a key count.
TEST(Value, EqualityOfContainersIsDeepAndOrdered) {
    EXPECT_EQ(Value(Array{1, "a", Array{2.0}}), Value(Array{1.0, "a", Array{2}}));
    EXPECT_NE(Value(Array{1, 2}), Value(Array{2, 1}));
    EXPECT_EQ(Value(Dictionary{{"k", 1}}), Value(Dictionary{{"k", 1.0}}));
    EXPECT_NE(Value(Dictionary{{"k", 1}}), Value(Dictionary{{"K", 1}}));
    // Both hold the single byte "a"; the kind alone keeps them apart.
    EXPECT_NE(Value("a"), Value(veyla::Data{'a'}));
    EXPECT_EQ(Value(veyla::Date{1.5}), Value(veyla::Date{1.5}));
}

// In the date table, half a second after the first instant of year 1 still prints as :00, because
// fractions are dropped. One second before that instant, or one after the end of 9999, switches to
// the plain number of seconds.
TEST(Value, DescriptionsOfEveryKind) {
    EXPECT_EQ(Value("plain").description(), "plain");
    EXPECT_EQ(Value(-12).description(), "-12");
    EXPECT_EQ(Value(UINT64_MAX).description(), "18446744073709551615");
    EXPECT_EQ(Value(0.5).description(), "0.5");
    EXPECT_EQ(Value(2.0).description(), "2");
    EXPECT_EQ(Value(0.1).description(), "0.1");
    EXPECT_EQ(Value(false).description(), "NO");
    // Dates through the years 1 to 9999, as the XML form has them; times outside as seconds.
    for (const auto& [seconds, text] : std::vector<std::pair<double, std::string>>{
             {0, "2001-01-01T00:00:00Z"},
             {-63113904000, "0001-01-01T00:00:00Z"},
             {-63113903999.5, "0001-01-01T00:00:00Z"},
             {252423993599, "9999-12-31T23:59:59Z"},
             {-63113904001, "-63113904001"},
             {252423993600, "2.524239936e+11"}})
        EXPECT_EQ(Value(veyla::Date{seconds}).description(), text) << seconds;
    // Bytes are grouped by four, so the fifth starts a new group after a space.
    EXPECT_EQ(Value(veyla::Data{0xde, 0xad, 0xbe, 0xef, 0x01}).description(), "<deadbeef 01>");
    EXPECT_EQ(Value(Array{}).description(), "()");
    EXPECT_EQ(Value(Dictionary{}).description(), "{}");
    // Keys come out sorted, "a" before "b" although "b" was given first, and each level indents by
    // four spaces.
    EXPECT_EQ(Value(Dictionary{{"b", 2}, {"a", Array{"x"}}}).description(), "{\n    a = (\n        x\n    );\n    b = 2;\n}");
}

// Strings are shared between copies; every copy, move, swap and assignment across kinds must
// still leave each value with exactly its own content (the sanitizer build also sees every block
// freed once).
TEST(Value, CopiesMovesAndSwapsAcrossKindsKeepEachValuesContent) {
    // No two of these are equal, so content that ends up in the wrong value is noticed. The two
    // strings differ in length to cover both short and long text.
    const std::vector<Value> kinds = {
        Value(), Value("short"), Value(std::string(100, 'L')), Value(-7), Value(UINT64_MAX), Value(2.5),
        Value(true), Value(veyla::Date{3}), Value(veyla::Data{1, 2, 3}), Value(Array{"a", 1}),
        Value(Dictionary{{"k", "v"}, {"n", Array{"x"}}}),
    };
    for (const Value& a : kinds) {
        for (const Value& b : kinds) {
            // Both are copies, so the list stays intact for the following pairs, which include
            // each kind with itself.
            Value x = a, y = b;
            x.swap(y);
            EXPECT_EQ(x, b);
            EXPECT_EQ(y, a);
            Value z = x;  // a copy of b
            // x lets go of its b here while z still holds one, so shared characters must not be
            // freed with the first holder.
            x = y;        // x now a copy of a; z stays b
            EXPECT_EQ(z, b);
            EXPECT_EQ(x, a);
            Value moved = std::move(z);
            EXPECT_EQ(moved, b);
            EXPECT_EQ(z, Value(""));  // a moved-from value is an empty string
            moved = std::move(x);
            EXPECT_EQ(moved, a);
            // x was emptied by the move above and is filled again; otherwise the self-move would
            // only be tried on an empty string.
            x = moved;
            x = std::move(x);  // moving a value onto itself keeps it
            EXPECT_EQ(x, a);
        }
    }
    // A value moved out of its own container.
    Value nested(Array{Value(Array{"inner", 2})});
    // The source lives inside the array that the assignment replaces, so its content has to be
    // taken out before the old array is destroyed.
    nested = std::move(nested.array()[0]);
    EXPECT_EQ(nested, Value(Array{"inner", 2}));
}

TEST(Value, ACopyOfAStringSharesItsCharactersAndOutlivesTheOriginal) {
    auto original = std::make_unique<Value>(std::string(40, 's'));
    Value copy = *original;
    // Equal text would not be enough: this asks whether both use the same storage.
    EXPECT_TRUE(copy.string().sharesWith(original->string()));
    // The characters take indexes 0 to 39, so index 40 must hold the terminator.
    EXPECT_EQ(copy.string().c_str()[40], '\0');
    // With the original destroyed, the copy alone must keep the shared characters alive.
    original.reset();
    EXPECT_EQ(copy.string(), std::string(40, 's'));
    Dictionary d{{"key", copy}};
    // A value made from a dictionary key shares the key's characters as well.
    Value asKey(d.begin()->first);
    EXPECT_EQ(asKey, Value("key"));
    EXPECT_TRUE(asKey.string().sharesWith(d.begin()->first));
}

TEST(Value, LookupFollowsNestedDictionaries) {
    Dictionary d{{"outer", Dictionary{{"inner", "found"}}}, {"flat", 3}};
    // A null result means not found, so it is ruled out before the next line dereferences it.
    ASSERT_NE(veyla::lookup(d, {"outer", "inner"}), nullptr);
    EXPECT_EQ(*veyla::lookup(d, {"outer", "inner"}), Value("found"));
    EXPECT_EQ(veyla::lookup(d, {"outer", "missing"}), nullptr);
    // "flat" holds a number, so there is nothing to descend into, and the result is null just as
    // for a missing key.
    EXPECT_EQ(veyla::lookup(d, {"flat", "inner"}), nullptr);
}

// Equality across kinds, case by case.
using namespace veyla;
TEST(ValueEquality, NumbersAndKinds) {
    struct Case {
        Value a, b;
        bool equal;
        const char* what;
    };
    // INT64_MAX against 2^63 needs an exact comparison: converted to double, 2^63 - 1 rounds up to
    // 2^63 and the two would look equal. Zero and negative zero are the same number, while a NaN
    // differs even from another NaN.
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
    // Each pair is compared both ways round, since an integer on the left and a real on the right
    // may be handled apart from the reverse.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (swapped)";
    }
}

TEST(ValueEquality, NestedContainers) {
    // Puts the leaf in a dictionary inside an array inside a dictionary, so a difference shows
    // only if the comparison descends through all three.
    auto tree = [](Value leaf) {
        return Value(Dictionary{{"list", Value(Array{Value("a"), Value(Dictionary{{"n", leaf}})})}, {"flag", Value(true)}});
    };
    EXPECT_EQ(tree(Value(2)), tree(Value(2.0)));      // the numeric rule applies at any depth
    EXPECT_NE(tree(Value(2)), tree(Value(true)));
    EXPECT_NE(tree(Value(2)), tree(Value(3)));
    EXPECT_NE(Value(Array{Value(1), Value(2)}), Value(Array{Value(2), Value(1)}));  // order matters in arrays
    // The shorter array is a prefix of the longer, so comparing only the shared positions would
    // call them equal.
    EXPECT_NE(Value(Array{Value(1)}), Value(Array{Value(1), Value(1)}));
    EXPECT_NE(Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"b", Value(1)}}));
    EXPECT_NE(Value(Dictionary{{"a", Value(1)}}), Value(Dictionary{{"a", Value(1)}, {"b", Value(1)}}));
    // The order in which keys are given does not matter, unlike the order of array elements.
    EXPECT_EQ(Value(Dictionary{{"a", Value(1)}, {"b", Value(Array{})}}),
              Value(Dictionary{{"b", Value(Array{})}, {"a", Value(1.0)}}));
}

}  // namespace
