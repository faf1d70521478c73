/*
 * Checks `veyla::format` by calling it with a format string and arguments and comparing the
 * returned string, or just its length, with the expected one. Ordinary printf conversions come
 * first, then the `%@` placeholder, which accepts text, numbers, errors, values and pointers. The
 * later tests cover calls where C's printf would have undefined behaviour or a useless result:
 * missing or mistyped arguments, huge widths and reals given to integer conversions. The tests
 * share no state and can run in any order.
 */
#include "Foundation/Format.h"

#include <gtest/gtest.h>

#include <cmath>

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace {

using veyla::format;

// Stands in for a user type: `%@` reaches its text through `description()`, even when it is held
// by a `shared_ptr`.
struct Thing {
    std::string description() const { return "a thing"; }
};

TEST(Format, PrintfPlaceholdersGiveTheCResults) {
    struct Case {
        std::string got, want;
    };
    // Each `got` is computed while the array is built, so an exception in one row ends the test
    // before any row is compared. With `*`, the width is taken from the arguments before the
    // value: 4 then 7 gives three spaces and a 7. A sign counts towards the width, so -42 in
    // `%05d` becomes -0042.
    const Case cases[] = {
        {format("plain text"), "plain text"},
        {format("100%% sure"), "100% sure"},
        {format("%s and %s", "one", std::string("two")), "one and two"},
        {format("%d %i %u", -7, 42, 7u), "-7 42 7"},
        {format("%ld", -123456789012L), "-123456789012"},
        {format("%ju", UINTMAX_MAX), "18446744073709551615"},
        {format("%zu", std::size_t{0}), "0"},
        {format("%jd", INTMAX_MIN), "-9223372036854775808"},
        {format("[%5d]", 42), "[   42]"},
        {format("[%-5d]", 42), "[42   ]"},
        {format("[%05d]", -42), "[-0042]"},
        {format("[%+d]", 5), "[+5]"},
        {format("[%x %X %o]", 255, 255, 8), "[ff FF 10]"},
        {format("[%#x]", 255), "[0xff]"},
        {format("[%8s]", "ab"), "[      ab]"},
        {format("[%-8s]", "ab"), "[ab      ]"},
        {format("[%.2s]", "abcdef"), "[ab]"},
        {format("[%*d]", 4, 7), "[   7]"},
        {format("[%-*s]", 3, "a"), "[a  ]"},
        {format("%.3f", 3.14159), "3.142"},
        {format("%c", 'x'), "x"},
        {format("%u", static_cast<std::uint32_t>(4294967295u)), "4294967295"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ObjectPlaceholderShowsTextForms) {
    veyla::Error error = veyla::Error::osStatus(100002, "no such container");
    std::shared_ptr<Thing> thing = std::make_shared<Thing>();
    std::shared_ptr<Thing> none;
    std::optional<std::string> absent;
    struct Case {
        std::string got, want;
    };
    // An empty pointer, an empty optional and `nullptr` must all print as (null), while flags and
    // widths still apply to `%@`.
    const Case cases[] = {
        {format("%@", "text"), "text"},
        {format("%@", std::string("~/x")), "~/x"},
        {format("%@", 12), "12"},
        {format("%@", UINT64_MAX), "18446744073709551615"},
        {format("%@", error), "no such container"},
        {format("%@", thing), "a thing"},
        {format("%@", veyla::Value(veyla::Array{1, "b"})), "(\n    1,\n    b\n)"},
        {format("%@", veyla::Value(true)), "YES"},
        {format("[%@]", none), "[(null)]"},
        {format("[%@]", absent), "[(null)]"},
        {format("[%@]", nullptr), "[(null)]"},
        {format("[%s]", static_cast<const char*>(nullptr)), "[(null)]"},
        {format("\"%@\"", "quoted"), "\"quoted\""},
        {format("[%-6@]", "ab"), "[ab    ]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchedOrMissingArgumentsNeverCrash) {
    // A placeholder with no argument left prints (null), whereas an unknown or incomplete one is
    // copied through unchanged.
    EXPECT_EQ(format("%d and %@"), "(null) and (null)");
    EXPECT_EQ(format("%d", "word"), "word");
    EXPECT_EQ(format("%s", 5), "5");
    EXPECT_EQ(format("trailing %"), "trailing %");
    EXPECT_EQ(format("%q", 1), "%q");
    EXPECT_EQ(format("%5"), "%5");
    // A wide result is not cut at any internal buffer size.
    std::string big(5000, 'z');
    EXPECT_EQ(format("%s!", big), big + "!");
    EXPECT_EQ(format("%300d", 1).size(), 300u);
}

// Widths and precisions that do not fit a number, or that an argument makes huge or negative: once
// an exception escaped, or the negation of the smallest integer overflowed.
TEST(Format, OutsizedWidthsAndPrecisionsAreCutNotThrown) {
    // The cap of 1048576 characters applies to one padded field, not to the whole result, so the
    // surrounding brackets below bring the size to cap + 2.
    const std::size_t cap = std::size_t{1} << 20;
    EXPECT_EQ(format("%99999999999999999999999s", "a").size(), cap);
    EXPECT_EQ(format("%99999999999999999999999d", 7).size(), cap);
    EXPECT_EQ(format("%*s", INT64_MAX, "a").size(), cap);
    EXPECT_EQ(format("%*s", UINT64_MAX, "a").size(), cap);
    EXPECT_EQ(format("[%*s]", INT64_MIN, "a").size(), cap + 2);
    EXPECT_TRUE(format("[%*s]", INT64_MIN, "a").starts_with("[a  ")) << "a negative width pads on the right";
    // A text's precision only cuts; beyond any length it keeps the whole text.
    EXPECT_EQ(format("%.99999999999999999999999s", "whole"), "whole");
    // As in C, a negative precision from an argument means none.
    EXPECT_EQ(format("%.*s", -1, "whole"), "whole");
    // Dropping the -3 leaves the default of six decimals.
    EXPECT_EQ(format("%.*f", -3, 1.5), "1.500000");
    // For an integer, precision is a minimum digit count, so unlike text it can lengthen the
    // output and needs the cap.
    EXPECT_EQ(format("%.99999999999999999999d", 5).size(), cap);
}

TEST(Format, ARealForAnIntegerConversionIsCutTowardZeroAndSaturates) {
    EXPECT_EQ(format("%d %d %i", 2.9, -2.9, 0.0), "2 -2 0");
    // Limits are those of a 64-bit integer even for plain `%d`. Casting an out-of-range double is
    // undefined in C++, so the range has to be checked before the conversion.
    EXPECT_EQ(format("%d", 1e300), "9223372036854775807");
    EXPECT_EQ(format("%d", -9.83113e+307), "-9223372036854775808");
    // NaN compares false with both limits, so clamping alone would not catch it.
    EXPECT_EQ(format("%d", std::nan("")), "0");
    EXPECT_EQ(format("%d", -HUGE_VAL), "-9223372036854775808");
}

}  // namespace
