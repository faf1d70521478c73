// The order of the "symlink list" table.
#pragma once

#include <string>
#include <vector>

namespace nolt {

// Ascending by the ordinal comparison of the canonical forms (veyla::canonicalUtf16, code unit by
// code unit), under which texts that differ only in how accented letters are composed are equal; of
// equal texts, the longer in UTF-16 code units first.
std::vector<std::string> sortedDisplayTexts(std::vector<std::string> texts);

}  // namespace nolt
