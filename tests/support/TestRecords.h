// Expected diagnostic records and readable failure output for the entitlement tests.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "EntitlementVerifiers/EntitlementValueVerifier.h"

namespace veyla {
// gtest prints values and records through this.
inline void PrintTo(const Value& value, std::ostream* out) { *out << "<" << value.description() << ">"; }
}  // namespace veyla

namespace entitlementtest {

using nolt::EntitlementDiagnostic;
using Records = std::vector<EntitlementDiagnostic>;

// The base of the other records. It has no "warning" key, and that absence is what sets an error
// apart from a warning.
inline EntitlementDiagnostic error(const std::string& key, const std::string& summary) {
    return {{"summary", veyla::Value(summary)}, {"primaryEntitlement", veyla::Value(key)}};
}

// The offending element is wrapped in an array of its own, so a value 5 is expected as "elements":
// [5].
inline EntitlementDiagnostic elementError(const std::string& key, const std::string& summary, const veyla::Value& element) {
    auto record = error(key, summary);
    record.emplace("elements", veyla::Value(veyla::Array{element}));
    return record;
}

// Extends an error record with the second key and the "warning" flag, leaving its summary and
// primary key as they are.
inline EntitlementDiagnostic warning(const std::string& key, const std::string& summary, const std::string& secondary) {
    auto record = error(key, summary);
    record.emplace("secondaryEntitlement", veyla::Value(secondary));
    record.emplace("warning", veyla::Value(true));
    return record;
}

// Gives one line per record in their order. An empty list gets a text of its own, so a failure
// message never shows a blank.
inline std::string describe(const Records& records) {
    std::string text;
    for (const auto& record : records) text += veyla::Value(record).description() + "\n";
    return text.empty() ? "(no records)" : text;
}

// An XML property-list document around body.
inline std::string plistDocument(const std::string& body) {
    // The body is inserted without escaping, so it must already be valid XML.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

}  // namespace entitlementtest
