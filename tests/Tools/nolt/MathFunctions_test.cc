// nolt's own forms of the libm functions it calls, against libm's on the values where hand-written
// versions go wrong: signed zeros, halves, the edges of the whole-number range, NaN, infinities and
// subnormals.
#include "math/MathFunctions.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Equal as values, including the sign of a zero; NaN equals NaN.
::testing::AssertionResult same(double expected, double actual) {
    if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
    if (expected == actual && std::signbit(expected) == std::signbit(actual)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected << ", got " << actual;
}

TEST(MathFunctions, FloorMinAndMaxAgreeWithLibm) {
    const double values[] = {0.0, -0.0, 0.5, -0.5, 1.0, -1.0, 1.5, -1.5, 2.999999, -2.000001, 1e-310, -1e-310,
                             0x1p52 - 0.5, -(0x1p52 - 0.5), 0x1p52, 0x1p53 + 2, -0x1p60, 1e300, -1e300,
                             9007199254740991.0, kInf, -kInf, kNaN, 978307200.25, -978307200.75};
    for (double a : values) {
        EXPECT_TRUE(same(std::floor(a), nolt_floor(a))) << "floor(" << a << ")";
        for (double b : values) {
            // Which zero fmin and fmax give for +0 and -0 is left open by C; ours give the ordered one.
            if (a == 0 && b == 0) continue;
            EXPECT_TRUE(same(std::fmin(a, b), nolt_fmin(a, b))) << "fmin(" << a << ", " << b << ")";
            EXPECT_TRUE(same(std::fmax(a, b), nolt_fmax(a, b))) << "fmax(" << a << ", " << b << ")";
        }
    }
    EXPECT_TRUE(same(-0.0, nolt_fmin(0.0, -0.0)));
    EXPECT_TRUE(same(0.0, nolt_fmax(-0.0, 0.0)));
}

TEST(MathFunctions, FrexplAgreesWithLibm) {
    const long double values[] = {0.0L, -0.0L, 1.0L, -1.0L, 0.5L, 3.0L, -1e-4000L, 1e4000L, 1e-4940L,
                                  std::numeric_limits<long double>::denorm_min(), std::numeric_limits<long double>::max(),
                                  std::numeric_limits<long double>::infinity(), 123456789.125L};
    for (long double x : values) {
        int expected = 99, actual = 77;
        long double e = std::frexp(x, &expected);
        long double a = nolt_frexpl(x, &actual);
        EXPECT_EQ(0, std::memcmp(&e, &a, 10)) << "frexpl(" << static_cast<double>(x) << ")";
        if (std::isfinite(x)) {
            EXPECT_EQ(expected, actual) << "exponent of " << static_cast<double>(x);
        }
    }
    int exponent = 0;
    EXPECT_TRUE(std::isnan(nolt_frexpl(std::numeric_limits<long double>::quiet_NaN(), &exponent)));
}

TEST(MathFunctions, RoundingModeIsSetAndReadAsLibmDoes) {
    const int modes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};
    for (int mode : modes) {
        ASSERT_EQ(0, nolt_fesetround(mode));
        EXPECT_EQ(mode, std::fegetround()) << "libm reads the mode ours set";
        EXPECT_EQ(mode, nolt_fegetround());
        // Both units follow it: SSE arithmetic (double) and x87 (long double).
        volatile double one = 1.0, three = 3.0;
        volatile long double oneL = 1.0L, threeL = 3.0L;
        double third = one / three;
        long double thirdL = oneL / threeL;
        ASSERT_EQ(0, std::fesetround(FE_TONEAREST));
        EXPECT_EQ(third, [&] { std::fesetround(mode); double t = one / three; std::fesetround(FE_TONEAREST); return t; }());
        EXPECT_EQ(thirdL, [&] { std::fesetround(mode); long double t = oneL / threeL; std::fesetround(FE_TONEAREST); return t; }());
    }
    EXPECT_NE(0, nolt_fesetround(0x1234)) << "an unknown mode is refused";
    EXPECT_EQ(FE_TONEAREST, std::fegetround());
    ASSERT_EQ(0, nolt_fesetround(FE_TONEAREST));
}

}  // namespace
