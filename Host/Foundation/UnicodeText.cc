/*
 * Turns UTF-8 into code points first, replacing invalid bytes, and works from those. The length is
 * counted directly from them, while the canonical form goes back through valid UTF-8,
 * decomposition and finally UTF-16. Since both start from the same decoding step, they treat
 * malformed input alike.
 */
#include "UnicodeText.h"

#include <utf8proc.h>

#include <cstdint>
#include <vector>

namespace veyla {

namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// The code points of the text, each invalid byte taken as U+FFFD.
std::vector<utf8proc_int32_t> codePoints(std::string_view text) {
    std::vector<utf8proc_int32_t> points;
    // A code point takes at least one byte, so this is enough for the whole text.
    points.reserve(text.size());
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t point = 0;
        utf8proc_ssize_t used = utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &point);
        // Advancing by a single byte after an error lets decoding resume at the next valid
        // sequence, and guarantees that the loop ends.
        if (used <= 0) {
            points.push_back(kReplacement);
            at += 1;
        } else {
            points.push_back(point);
            at += static_cast<std::size_t>(used);
        }
    }
    return points;
}

// Points from 0x10000 up become a surrogate pair: for 0x1F600, subtracting leaves 0xF600, whose
// upper bits 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
void appendUtf16(std::u16string& out, utf8proc_int32_t point) {
    if (point < 0x10000) {
        out.push_back(static_cast<char16_t>(point));
    } else {
        point -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    }
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (utf8proc_int32_t point : codePoints(text)) units += point < 0x10000 ? 1 : 2;
    return units;
}

// For example, U+00E9 and the pair U+0065 U+0301 both come out as the units 0x0065 0x0301.
std::u16string canonicalUtf16(std::string_view text) {
    std::vector<utf8proc_int32_t> points = codePoints(text);
    // Decompose each code point, then put runs of combining marks in canonical order; the library
    // does both on UTF-8, so the valid text is re-encoded first.
    std::string valid;
    valid.reserve(points.size() * 2);
    for (utf8proc_int32_t point : points) {
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t n = utf8proc_encode_char(point, encoded);
        valid.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    }
    // Only a first guess at the size, as one code point can decompose into several.
    std::vector<utf8proc_int32_t> decomposed(points.size() + 8);
    const auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE);
    for (;;) {
        utf8proc_ssize_t n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                                static_cast<utf8proc_ssize_t>(valid.size()), decomposed.data(),
                                                static_cast<utf8proc_ssize_t>(decomposed.size()), options);
        if (n < 0) {  // cannot happen on valid input; fall back to the undecomposed text
            decomposed = points;
            break;
        }
        // The result is the number of code points needed, even when the buffer was too small. If
        // it fits, the surplus is cut off; otherwise the buffer grows to that number and the call
        // is repeated.
        if (static_cast<std::size_t>(n) <= decomposed.size()) {
            decomposed.resize(static_cast<std::size_t>(n));
            break;
        }
        decomposed.resize(static_cast<std::size_t>(n));
    }
    std::u16string units;
    units.reserve(decomposed.size());
    for (utf8proc_int32_t point : decomposed) appendUtf16(units, point);
    return units;
}

}  // namespace veyla
