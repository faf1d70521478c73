// The reader of XML property lists.
#pragma once

#include <memory>
#include <string_view>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace veyla::plist {

// Parses an XML property list. The document element is <plist> holding exactly one value, or a
// value element itself. No network access, no external DTD and no entity beyond the predefined
// ones and character references: a document that declares or uses any other entity is rejected.
// Errors are in QuPropertyListErrorDomain with the line and the reason.
Result<Value> readXMLPropertyList(std::string_view bytes);

// The same reader fed piece by piece, so that a file need not be held whole.
class XMLPropertyListParser {
public:
    XMLPropertyListParser();
    ~XMLPropertyListParser();
    XMLPropertyListParser(const XMLPropertyListParser&) = delete;
    XMLPropertyListParser& operator=(const XMLPropertyListParser&) = delete;

    // Parses the next bytes; false once the document is known to be malformed (finish gives why).
    bool feed(std::string_view bytes);
    // Ends the document: the value, or the first error. Call once.
    Result<Value> finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veyla::plist
