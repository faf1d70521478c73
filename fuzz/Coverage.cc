// Edge feedback for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// g++ 12 emits a call to __sanitizer_cov_trace_pc at every basic block but knows neither
// trace-pc-guard nor inline 8-bit counters, which are what libFuzzer reads; the project's headers
// do not build with clang's own C++ library. So each block's return address is hashed into a table
// of 8-bit counters that libFuzzer is told about at start. Collisions only merge two blocks' counts.
// This file is compiled without coverage (its own calls would recurse).
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 18;
alignas(64) std::uint8_t counters[kCounters];

struct Registration {
    Registration() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
} registration;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::uint64_t h = static_cast<std::uint64_t>(pc) * 0x9E3779B97F4A7C15ull;
    std::uint8_t& c = counters[(h >> 40) & (kCounters - 1)];
    // Saturating at 255, as libFuzzer's own counters do, so that a hot loop stays a hot loop.
    c = static_cast<std::uint8_t>(c + (c != 255));
}

// g++ also reports comparisons of floating-point numbers, which libFuzzer has no use for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
