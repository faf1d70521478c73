// Small text files of the system (/proc, /etc) read, and their words and lines taken, without the
// C++ stream library: the tools link the C++ runtime statically, and its streams bring in the
// locale machinery, whose set-up every run of every command pays.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veyla {

// The contents of the file, at most limit bytes of it (a file of /proc has no size to trust);
// nothing when it cannot be opened or read.
std::optional<std::string> readTextFile(const std::string& path, std::size_t limit = std::size_t{1} << 20);

// The words of the text: what lies between blanks (space, tab, newline, carriage return, vertical
// tab, form feed), as the >> of a stream reads them.
std::vector<std::string_view> textWords(std::string_view text);

// The lines of the text without their newlines, as std::getline gives them: a last line without a
// newline counts, an empty text has none.
std::vector<std::string_view> textLines(std::string_view text);

}  // namespace veyla
