// Text from someone else (a file name, a user name, a tool's message) put into a line of a log that
// is read a line at a time: escaped so that it cannot end its line early, forge another, move a
// terminal's cursor or make the line invalid UTF-8, and so that the escaping can be undone.
//
// A backslash becomes "\\"; a line feed, carriage return and tab "\n", "\r" and "\t"; every other
// control character (U+0000 to U+001F, U+007F, and U+0080 to U+009F, the latter as its two bytes)
// and every byte that is not part of valid UTF-8 "\xHH" with two lower-case hexadecimal digits.
// Everything else, valid UTF-8 included, stays as it is, so a text without any of these is its own
// escaped form. The container check writes the same escaping in its own language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veyla {

std::string escapeLineText(std::string_view text);

// The text that escapeLineText made text from; none when text holds a backslash that starts no
// escape above.
std::optional<std::string> unescapeLineText(std::string_view text);

}  // namespace veyla
