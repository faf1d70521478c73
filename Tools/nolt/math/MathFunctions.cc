// The six functions of the maths library that nolt calls: floor, fmin and fmax from our own code,
// frexpl, fegetround and fesetround from the statically linked C++ runtime (hashing a long double,
// reading and writing reals exactly). Defined in the executable, they spare every run the loading
// of libm, which was a tenth of the time /bin/true takes to run. x86-64 only (the rounding mode is
// that of the x87 and SSE units); other machines link libm as usual.
//
// Compiled as nolt_<name>; with NOLT_MATH_AS_LIBM also under the standard names, for the executable.
// The tests compare the nolt_ forms with libm's.
#include <cstdint>
#include <cstring>

#include "MathFunctions.h"

namespace {
constexpr int kRoundingMask = 0xc00;  // the x87 control word's rounding bits; FE_* are these values
}  // namespace

double nolt_floor(double x) {
    // Beyond 2^52 every double is a whole number; NaN and infinities fail the test and come back.
    if (!(__builtin_fabs(x) < 0x1p52) || x == 0) return x;
    double whole = static_cast<double>(static_cast<std::int64_t>(x));  // toward zero
    return whole > x ? whole - 1 : whole;
}

double nolt_fmin(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    if (a == b) return __builtin_signbit(a) ? a : b;  // -0 is the smaller zero
    return a < b ? a : b;
}

double nolt_fmax(double a, double b) {
    if (a != a) return b;
    if (b != b) return a;
    if (a == b) return __builtin_signbit(a) ? b : a;
    return a > b ? a : b;
}

// The x87 extended format: 64 bits of significand (explicit leading bit), then sign and exponent.
long double nolt_frexpl(long double x, int* exponent) {
    std::uint16_t signAndExponent = 0;
    std::uint64_t significand = 0;
    std::memcpy(&significand, &x, sizeof significand);
    std::memcpy(&signAndExponent, reinterpret_cast<const char*>(&x) + 8, sizeof signAndExponent);
    int biased = signAndExponent & 0x7fff;
    int adjust = 0;
    if (biased == 0x7fff || (biased == 0 && significand == 0)) {
        *exponent = 0;  // infinity, NaN, zero: returned as they are
        return x;
    }
    if (biased == 0) {  // subnormal: scaled into the normal range first
        x *= 0x1p64L;
        std::memcpy(&signAndExponent, reinterpret_cast<const char*>(&x) + 8, sizeof signAndExponent);
        biased = signAndExponent & 0x7fff;
        adjust = 64;
    }
    *exponent = biased - 0x3ffe - adjust;
    signAndExponent = static_cast<std::uint16_t>((signAndExponent & 0x8000) | 0x3ffe);
    std::memcpy(reinterpret_cast<char*>(&x) + 8, &signAndExponent, sizeof signAndExponent);
    return x;
}

int nolt_fegetround() {
    std::uint16_t control;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    return control & kRoundingMask;
}

int nolt_fesetround(int mode) {
    if (mode & ~kRoundingMask) return 1;
    std::uint16_t control;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    control = static_cast<std::uint16_t>((control & ~kRoundingMask) | mode);
    __asm__ volatile("fldcw %0" : : "m"(control));
    std::uint32_t sse;
    __asm__ volatile("stmxcsr %0" : "=m"(sse));
    sse = (sse & ~static_cast<std::uint32_t>(kRoundingMask << 3)) | (static_cast<std::uint32_t>(mode) << 3);
    __asm__ volatile("ldmxcsr %0" : : "m"(sse));
    return 0;
}

#ifdef NOLT_MATH_AS_LIBM
extern "C" {
double floor(double) noexcept __attribute__((alias("nolt_floor")));
double fmin(double, double) noexcept __attribute__((alias("nolt_fmin")));
double fmax(double, double) noexcept __attribute__((alias("nolt_fmax")));
long double frexpl(long double, int*) noexcept __attribute__((alias("nolt_frexpl")));
int fegetround() noexcept __attribute__((alias("nolt_fegetround")));
int fesetround(int) noexcept __attribute__((alias("nolt_fesetround")));
}
#endif
