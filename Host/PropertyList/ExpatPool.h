// Expat parsers kept for the next document.
#pragma once

#include <expat.h>

namespace veyla::plist {

// A parser with namespace processing for a document in the given encoding (null: as declared),
// reset and with no handlers; null when none can be made. Give it back when the document is done.
// A kept parser keeps the separator it was made with: every caller passes the same one.
XML_Parser takeExpatParser(const char* encoding, XML_Char namespaceSeparator);
void giveBackExpatParser(XML_Parser parser);

}  // namespace veyla::plist
