// Base64 as property lists carry data: the standard alphabet with "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Value.h"

namespace veyla::plist {

// Decodes text in which XML white space (space, tab, CR, LF) may appear anywhere; any other
// character outside the alphabet, padding that is missing or misplaced, or a length that is not a
// whole number of groups makes it nullopt.
std::optional<Data> decodeBase64(std::string_view text);

// Appends the encoding of bytes to out, no line breaks.
void appendBase64(std::string& out, const std::uint8_t* bytes, std::size_t size);

}  // namespace veyla::plist
