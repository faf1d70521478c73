// The two ways decimal text becomes a double: std::from_chars where the C++ library has it, the C
// library's strtod_l otherwise. Both must accept, refuse and round exactly alike.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "PropertyList/DecimalText.h"

namespace veyla::plist {
namespace {

std::string show(const std::optional<double>& v) {
    if (!v) return "refused";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", *v);
    return buf;
}

// Same acceptance, and the same bits (any NaN matches a NaN of the same sign).
void expectSame(const std::string& text, bool fixed) {
    auto library = decimalToDouble(text, fixed), c = decimalToDoubleByCLibrary(text, fixed);
    ASSERT_EQ(library.has_value(), c.has_value()) << '"' << text << "\" fixed " << fixed << ": " << show(library) << " against " << show(c);
    if (!library) return;
    if (std::isnan(*library)) {
        EXPECT_TRUE(std::isnan(*c)) << text;
        EXPECT_EQ(std::signbit(*library), std::signbit(*c)) << text;
    } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*library), std::bit_cast<std::uint64_t>(*c))
            << '"' << text << "\": " << show(library) << " against " << show(c);
    }
}

TEST(DecimalText, BothPathsAcceptRefuseAndRoundAlike) {
    const std::vector<std::string> texts = {
        // Accepted.
        "0", "-0", "1", "-1", "0.5", ".5", "5.", "-.5", "3.14159", "1e10", "1E10", "1e+10", "1e-10", "-2.5e-3",
        "00012.3400", "123456789012345678901234567890", "0.1", "0.2", "0.30000000000000004",
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308",  // DBL_MAX, rounds to it, overflows
        "2.2250738585072014e-308", "2.2250738585072011e-308", "4.9406564584124654e-324",  // normal, subnormal limits
        "2.4703282292062327e-324", "2.4703282292062328e-324",  // just below and above half the least subnormal
        "1e400", "-1e400", "1e-400", "-1e-400", "1e99999999999999999999",
        "9007199254740993", "9007199254740992.5", "0.000000000000000000000000000000000000000001",
        "inf", "INF", "-Inf", "infinity", "InFiNiTy", "nan", "NaN", "-nan", "nan(123)", "nan(abc_9)",
        std::string(".") + std::string(309, '0') + "1", std::string(".") + std::string(400, '0') + "1",
        std::string(800, '9'), "0." + std::string(700, '0') + "25",
        // Refused: empty, signs and spaces from_chars does not take, hexadecimal, text left over.
        "", "-", "+1", " 1", "1 ", ".", "-.", "e5", "1e", "1e+", "1.5.2", "0x10", "0X1p3", "-0x1", "1f", "infinit",
        "infinityy", "nan(", "nan(1", "nan()x", "nan(-)", "1,5", "١", "1e5x", "--1",
    };
    for (const auto& t : texts) {
        expectSame(t, false);
        expectSame(t, true);
    }
}

TEST(DecimalText, BothPathsRoundRandomDoublesAlike) {
    std::mt19937_64 random(20261225);
    char buf[64];
    for (int i = 0; i < 20000; ++i) {
        double d = std::bit_cast<double>(random());
        if (!std::isfinite(d)) continue;
        int digits = 1 + static_cast<int>(random() % 20);
        std::snprintf(buf, sizeof buf, "%.*e", digits, d);
        expectSame(buf, false);
        std::snprintf(buf, sizeof buf, "%.*g", digits, d);
        expectSame(buf, false);
        if (std::fabs(d) < 1e30 && std::fabs(d) > 1e-30) {
            std::snprintf(buf, sizeof buf, "%.*f", digits, d);
            expectSame(buf, true);
        }
    }
}

TEST(DecimalText, ValuesAndTheNotation) {
    EXPECT_EQ(decimalToDouble("0.1"), 0.1);
    EXPECT_EQ(decimalToDouble("-2.5e-3"), -2.5e-3);
    EXPECT_EQ(decimalToDouble("1e400"), HUGE_VAL);
    EXPECT_EQ(decimalToDouble("1e-400"), 0.0);
    EXPECT_EQ(decimalToDouble(".25", true), 0.25);
    EXPECT_EQ(decimalToDouble("1e5", true), std::nullopt);  // no exponent in the fixed notation
    EXPECT_EQ(decimalToDoubleByCLibrary("1e5", true), std::nullopt);
    EXPECT_EQ(decimalToDouble("+1"), std::nullopt);
}

}  // namespace
}  // namespace veyla::plist
