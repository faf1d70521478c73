// The canonical form of property-list values that code hashes are taken over.
#include <cstdio>
#include <string>

#include "Linux/CodeSigning/BundleInternals.h"

namespace veyla::codesigning::bundle {

// The count is in bytes, not characters, and comes first so that neighbouring strings can't be
// confused: "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc".
void appendCounted(std::string& out, std::string_view bytes) {
    out += std::to_string(bytes.size());
    out.push_back(':');
    out.append(bytes);
}

// The hexadecimal form "%a" writes the value without decimal rounding, so distinct numbers stay
// distinct: 0.5 gives "0x1p-1;". The semicolon marks the end, since no length is written.
void appendExactDouble(std::string& out, double d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%a", d);
    out += buffer;
    out.push_back(';');
}

// The leading tag keeps equal-looking values of different kinds apart: the string "1" gives "s1:1"
// and the integer 1 gives "i1;". A dictionary holding 1 under "n" gives "m1{1:ni1;}". Changing a
// tag changes existing code hashes.
void serialise(const Value& value, std::string& out) {
    switch (value.kind()) {
    case ValueKind::kString: out.push_back('s'); appendCounted(out, value.string()); return;
    case ValueKind::kInteger: out.push_back('i'); out += value.integer().toString(); out.push_back(';'); return;
    case ValueKind::kReal: out.push_back('r'); appendExactDouble(out, value.real()); return;
    case ValueKind::kBoolean: out += value.boolean() ? "b1" : "b0"; return;
    case ValueKind::kDate: out.push_back('d'); appendExactDouble(out, value.date().secondsSinceReferenceDate); return;
    case ValueKind::kData: {
        const Data& data = value.data();
        out.push_back('x');
        appendCounted(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        return;
    }
    case ValueKind::kArray:
        out.push_back('a');
        out += std::to_string(value.array().size());
        out.push_back('[');
        for (const auto& element : value.array()) serialise(element, out);
        out.push_back(']');
        return;
    case ValueKind::kDictionary:
        out.push_back('m');
        out += std::to_string(value.dictionary().size());
        out.push_back('{');
        // Keys carry no tag because they are always strings. Their order is the dictionary's own
        // and becomes part of the result.
        for (const auto& [key, element] : value.dictionary()) {
            appendCounted(out, key);
            serialise(element, out);
        }
        out.push_back('}');
        return;
    }
}

}  // namespace veyla::codesigning::bundle
