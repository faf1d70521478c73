#include "Foundation/UnicodeText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using veyla::canonicalUtf16;
using veyla::utf16Length;

// The ordinal comparison of the canonical forms, which the "symlink list" table sorts by.
int compareCanonically(const std::string& a, const std::string& b) { return canonicalUtf16(a).compare(canonicalUtf16(b)); }

// "é" as one code point and as "e" with a combining acute accent.
const std::string kComposed = "Caf\xC3\xA9";
const std::string kDecomposed = "Cafe\xCC\x81";

TEST(UnicodeText, LengthsCountUtf16CodeUnits) {
    struct Case {
        std::string text;
        std::size_t units;
    };
    const Case cases[] = {
        {"", 0},
        {"~/Desktop", 9},
        {kComposed, 4},
        {kDecomposed, 5},
        {"\xE2\x82\xAC", 1},           // U+20AC: three bytes, one unit
        {"\xF0\x9F\x93\x81", 2},       // U+1F4C1: four bytes, a surrogate pair
        {"a\xFF" "b", 3},              // an invalid byte counts as one replacement character
        {"\xE2\x82", 2},               // so does each byte of a cut sequence
    };
    for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
}

TEST(UnicodeText, ComparisonIsOrdinalWithCompositionIgnored) {
    auto sign = [](int order) { return (order > 0) - (order < 0); };
    struct Case {
        std::string a, b;
        int order;
    };
    const Case cases[] = {
        {kComposed, kDecomposed, 0},
        {"Cafe", kComposed, -1},
        {"Cafes", kComposed, -1},               // "s" is below the combining accent of the decomposed form
        {kComposed, "Caff", -1},                // plain byte order would put U+00E9 after "f"
        {"Zed", "alpha", -1},                   // case-sensitive: upper case first
        {"/tmp/x", "~/x", -1},                  // "~" after "/"
        // The same two accents below and above "a", in either order, are one canonical text.
        {"a\xCC\xA3\xCC\x81", "a\xCC\x81\xCC\xA3", 0},
        {"\xC3\x85", "A\xCC\x8A", 0},           // A with ring above
        {"\xE2\x84\xAB", "\xC3\x85", 0},        // the Angstrom sign decomposes canonically too
        {"\xEF\xAC\x81", "fi", 1},              // a compatibility ligature is not the letters
        // Code unit order: a surrogate pair sorts below U+FFFD, though its code point is higher.
        {"\xF0\x9F\x93\x81", "\xEF\xBF\xBD", -1},
        {"same", "same", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(compareCanonically(c.a, c.b)), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(sign(compareCanonically(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
    }
}

}  // namespace
