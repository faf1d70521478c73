// The reader of binary property lists ("bplist00").
#pragma once

#include <string_view>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace veyla::plist {

// Parses a binary property list. Every length, count, offset and reference is checked against the
// file before use; cyclic references, containers nested deeper than kMaxNestingDepth, and shared
// references that would expand past a budget proportional to the file size are errors. Object kinds
// the value model cannot hold (null, fill, UID, set) are errors too. Errors are in
// QuPropertyListErrorDomain with the reason.
Result<Value> readBinaryPropertyList(std::string_view bytes);

}  // namespace veyla::plist
