/*
 * Turns a whole decimal text into a double by one of two routes meant to accept the same grammar.
 * Where the library has floating-point from_chars, decimalToDouble uses it and falls back to the C
 * library only for values out of range; elsewhere the C library reads every text. That route
 * screens the text with inGrammar first, because strtod_l alone would also take leading white
 * space, "+" or "0x10".
 */
#include "DecimalText.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <string>
#include <version>

#include <locale.h>

namespace veyla::plist {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// lower must already be in lower case, since only text is folded: 'I' (0x49) | 0x20 gives 'i'
// (0x69).
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((text[i] | 0x20) != lower[i]) return false;
    return true;
}

// Whether text, past an optional "-", is in from_chars' grammar as a whole.
bool inGrammar(std::string_view t, bool fixed) {
    if (t.starts_with('-')) t.remove_prefix(1);
    if (equalsIgnoringCase(t, "inf") || equalsIgnoringCase(t, "infinity") || equalsIgnoringCase(t, "nan")) return true;
    // For "nan(12)", 7 characters long, the loop checks the 2 between the parentheses; "nan()" has
    // none and passes.
    if (t.size() > 4 && equalsIgnoringCase(t.substr(0, 4), "nan(") && t.back() == ')') {
        for (char c : t.substr(4, t.size() - 5))
            if (!isDigit(c) && !(((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) && c != '_') return false;
        return true;
    }
    std::size_t i = 0, digits = 0;
    while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && isDigit(t[i])) ++i, ++digits;
    }
    // Digits on both sides of the point count together, so "5." and ".5" pass but "." does not.
    if (digits == 0) return false;
    if (i < t.size() && !fixed && (t[i] == 'e' || t[i] == 'E')) {
        std::size_t e = i + 1;
        if (e < t.size() && (t[e] == '+' || t[e] == '-')) ++e;
        std::size_t start = e;
        while (e < t.size() && isDigit(t[e])) ++e;
        // An exponent without digits is not consumed: "1e+" leaves i at 1, and the final length
        // test rejects it.
        if (e > start) i = e;
    }
    return i == t.size();
}

}  // namespace

std::optional<double> decimalToDoubleByCLibrary(std::string_view text, bool fixed) {
    if (!inGrammar(text, fixed)) return std::nullopt;
    // Made once and kept for the life of the process; a global locale with a decimal comma cannot
    // change the result.
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    std::string copy(text);  // strtod_l needs the terminating NUL
    char* end = nullptr;
    double v = ::strtod_l(copy.c_str(), &end, c);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return v;
}

std::optional<double> decimalToDouble(std::string_view text, bool fixed) {
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v,
                                     fixed ? std::chars_format::fixed : std::chars_format::general);
    // Beyond the range of a double from_chars gives no value; the C library's rounding is kept.
    if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) return decimalToDoubleByCLibrary(text, fixed);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
#else
    return decimalToDoubleByCLibrary(text, fixed);
#endif
}

}  // namespace veyla::plist
