// Stands in until the reader and writer are built.
#include "PropertyList.h"

namespace veyla::plist {

// The one error shared by the functions here that report failure. Its code equals
// kPropertyListMalformedError, so only the description tells it from malformed input.
static Error notBuilt() { return Error{QuPropertyListErrorDomain, 1, "property lists are not built yet", {}}; }

Result<Value> readPropertyList(std::string_view) { return failure(notBuilt()); }
Result<Value> readPropertyListFile(const std::string&) { return failure(notBuilt()); }
Result<Dictionary> readDictionaryFile(const std::string&) { return failure(notBuilt()); }
std::string writeXMLPropertyList(const Value&) { return {}; }
// Fails before touching the path: no file is opened, created or truncated.
Status writeXMLPropertyListToPath(const Value&, const std::string&) { return failure(notBuilt()); }
Status writeXMLPropertyListAtomically(const Value&, const std::string&) { return failure(notBuilt()); }

}  // namespace veyla::plist
