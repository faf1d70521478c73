// Decimal text to a double, the same with any C++ library.
#pragma once

#include <optional>
#include <string_view>

namespace veyla::plist {

// Reads the whole of text as std::from_chars does in the given notation (fixed: no exponent): an
// optional "-", then digits with an optional point, or "inf", "infinity", "nan" in any case; no
// white space, no "+", no hexadecimal. A value beyond the range of a double reads as the C library
// rounds it (infinity, zero or a subnormal), as other readers do. nullopt for anything else,
// including text left over.
std::optional<double> decimalToDouble(std::string_view text, bool fixed = false);

// The path taken where the C++ library has no floating-point std::from_chars: the grammar checked
// here, the value from the C library's strtod_l, which rounds correctly, under the "C" locale.
// Declared for the tests, which compare it with the other path.
std::optional<double> decimalToDoubleByCLibrary(std::string_view text, bool fixed = false);

}  // namespace veyla::plist
