// The reader of XML property lists.
#pragma once

#include <string_view>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace veyla::plist {

// Parses an XML property list. The document element is <plist> holding exactly one value, or a
// value element itself. No network access, no external DTD and no entity beyond the predefined
// ones and character references: a document that declares or uses any other entity is rejected.
// Errors are in QuPropertyListErrorDomain with the line and the reason.
Result<Value> readXMLPropertyList(std::string_view bytes);

}  // namespace veyla::plist
