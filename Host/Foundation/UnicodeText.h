// Measuring and ordering UTF-8 text the way the tool's tables do: lengths in UTF-16 code units, and
// an ordinal comparison under which canonically equivalent texts (an accented letter composed or as
// letter plus combining mark) are equal. Bytes that are no valid UTF-8 count as U+FFFD each.
#pragma once

#include <string>
#include <string_view>

namespace veyla {

// Number of UTF-16 code units of the text.
std::size_t utf16Length(std::string_view text);

// The text in canonical decomposition as UTF-16 code units: two texts compare equal under the
// ordinal comparison exactly when these are equal.
std::u16string canonicalUtf16(std::string_view text);

}  // namespace veyla
