// The order of the "symlink list" table.
#pragma once

#include <string>
#include <vector>

namespace nolt {

// Ascending by the ordinal comparison under which texts that differ only in how accented letters
// are composed are equal (veyla::compareCanonically); of equal texts, the longer in UTF-16 code
// units first.
std::vector<std::string> sortedDisplayTexts(std::vector<std::string> texts);

}  // namespace nolt
