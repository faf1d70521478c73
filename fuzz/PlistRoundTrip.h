// The round trip both property-list targets check: a value that was read is written as XML and read
// again, and must come back identical. The writer may refuse a value the XML form cannot carry; it
// must never alter one.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "FuzzCheck.h"
#include "PropertyList/PropertyList.h"
#include "PropertyList/XMLReader.h"

namespace fuzz {

// The written text, or nothing when the writer refused the value (a writer that cannot refuse
// returns the text itself).
template <class Written>
std::optional<std::string> writtenText(Written written) {
    if constexpr (std::is_same_v<Written, std::string>) {
        return written;
    } else {
        if (!written) {
            if (written.error().localizedDescription.empty()) fail("a refusal to write without a reason");
            return std::nullopt;
        }
        return std::move(*written);
    }
}

inline std::optional<std::string> writtenXML(const veyla::Value& value) {
    return writtenText(veyla::plist::writeXMLPropertyList(value));
}

inline void checkXMLRoundTrip(const veyla::Value& value) {
    auto xml = writtenXML(value);
    if (!xml) return;
    auto again = veyla::plist::readXMLPropertyList(*xml);
    if (!again) fail("the written XML does not read back", again.error().localizedDescription + "\n" + *xml);
    if (!identical(value, *again)) fail("the value changed in the XML round trip", firstDifference(value, *again) + "\n" + *xml);
    // Writing is a function of the value: the second write is the first.
    if (writtenXML(*again) != xml) fail("the XML of the read-back value differs", *xml);
}

}  // namespace fuzz
