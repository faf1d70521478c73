// Reading property lists (XML 1.0 and binary) and writing them in the XML format.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace veyla::plist {

inline constexpr const char* QuPropertyListErrorDomain = "QuPropertyListErrorDomain";
// Codes in QuPropertyListErrorDomain: the input is no well-formed property list; the root of a file
// read as a dictionary is of another kind; the input is larger than kMaxPropertyListBytes; the value
// holds what the XML form cannot carry (nothing is written then); the input is well formed as far as
// it was read but nests containers deeper than kMaxNestingDepth.
inline constexpr long kPropertyListMalformedError = 1;
inline constexpr long kPropertyListNotADictionaryError = 2;
inline constexpr long kPropertyListTooLargeError = 3;
inline constexpr long kPropertyListUnwritableError = 4;
inline constexpr long kPropertyListTooDeepError = 5;
// Containers nested deeper than this are rejected (kPropertyListTooDeepError) instead of recursing further.
inline constexpr std::size_t kMaxNestingDepth = 512;
// The largest property list read, in bytes of its file (256 MiB): far above any real one, and
// checked while reading, so that endless input (a pipe, a device) ends in an error, not in memory
// exhaustion.
inline constexpr std::size_t kMaxPropertyListBytes = std::size_t{256} << 20;
// The error for input beyond kMaxPropertyListBytes.
Error propertyListTooLargeError();

// Parses XML or binary property-list bytes (told apart by their first bytes). A malformed input is
// an error in QuPropertyListErrorDomain whose description gives the reason; never a crash or a hang.
Result<Value> readPropertyList(std::string_view bytes);
// Reads and parses a file; an unreadable file is a POSIX error naming the path.
Result<Value> readPropertyListFile(const std::string& path);
// The same from a descriptor open for reading (read to its end, not closed); path names it in errors.
Result<Value> readPropertyListFromDescriptor(int fd, const std::string& path);
// As readPropertyListFile, and the root must be a dictionary.
Result<Dictionary> readDictionaryFile(const std::string& path);

// The XML form: the prolog `<?xml version="1.0" encoding="UTF-8"?>`, the document type line,
// `<plist version="1.0">`, dictionary keys in ascending order, tab indentation, standard escaping.
// Reals and dates read back exactly (a date's fraction of a second is written only when it has
// one). A value the form cannot carry is refused with kPropertyListUnwritableError naming where it
// is, never altered: a key or string with malformed UTF-8 or a character XML 1.0 excludes (C0
// controls but tab, LF and CR; U+FFFE, U+FFFF), a date outside the years 1 to 9999 or NaN.
Result<std::string> writeXMLPropertyList(const Value& value);
// The XML form of a dictionary holding one key whose value is an array, written an element at a
// time as the elements come: the text is byte for byte what writeXMLPropertyList gives for the
// whole dictionary, and no more than one element is held. An element the form cannot carry is
// refused with the same error (naming where it is) and adds nothing.
class XMLArrayDocumentWriter {
public:
    explicit XMLArrayDocumentWriter(std::string key) : key_(std::move(key)) {}
    // Appends the element's text to out, preceded before the first by the document's beginning.
    Status append(const Value& element, std::string& out);
    // Appends the end of the document (all of it when no element came).
    Status finish(std::string& out);

private:
    Status begin(std::string& out);
    std::string key_;
    std::size_t count_ = 0;
    bool begun_ = false;
};

// Writes the XML form (refused as above before anything is opened) to path directly (no temporary file, the file truncated first), as a report to
// "/dev/stdout" needs; that path (and "/dev/fd/1") is written through the process's descriptor 1, so
// output the shell appends to a file is appended, not truncated.
Status writeXMLPropertyListToPath(const Value& value, const std::string& path);
// Writes the XML form atomically (temporary file in the same folder, renamed over).
Status writeXMLPropertyListAtomically(const Value& value, const std::string& path);

}  // namespace veyla::plist
