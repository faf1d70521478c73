// The code-requirement language: parsing text into a tree, printing the tree in canonical form, and
// evaluating it against the facts of a piece of code.
//
//   requirement := or ; or := and ("or" and)* ; and := unary ("and" unary)*
//   unary       := "!" unary | "(" or ")" | primary
//   primary     := "identifier" string | "team" string | "cdhash" H"hex"
//                | "info" "[" string "]" "=" string
//                | "entitlement" "[" string "]" ("exists" | "=" string)
//                | "always" | "never"
//   string      := "..." with \" and \\ escapes, or a bare word [A-Za-z0-9._-]+
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/Error.h"
#include "Foundation/Value.h"

namespace veyla::codesigning {

// "!" and "(" may nest this deep; deeper text is rejected instead of recursing further.
inline constexpr std::size_t kMaxRequirementNesting = 256;

struct RequirementExpr {
    enum class Kind {
        kAlways,
        kNever,
        kIdentifier,         // value
        kTeam,               // value
        kCodeHash,           // value: lower-case hex
        kInfoEquals,         // key, value
        kEntitlementExists,  // key
        kEntitlementEquals,  // key, value
        kNot,                // operands[0]
        kAnd,                // two or more operands, none of them an "and"
        kOr,                 // two or more operands, none of them an "or"
    };
    Kind kind = Kind::kNever;
    std::string key;
    std::string value;
    std::vector<RequirementExpr> operands;

    friend bool operator==(const RequirementExpr&, const RequirementExpr&) = default;
};

// Parses requirement text. Chains of "and" (or of "or") are flattened into one node whatever their
// parentheses, and parentheses around a single term are dropped, so texts meaning the same
// grouping give equal trees. Failure: QuOSStatusErrorDomain kRequirementSyntaxStatus with a
// description naming the fault and its byte offset, e.g. `expected ")" at offset 17`.
Result<RequirementExpr> parseRequirement(std::string_view text);

// Canonical text: keywords in lower case, every string quoted, hex in lower case, single blanks,
// and parentheses only where precedence ("!" over "and" over "or") needs them.
std::string requirementText(const RequirementExpr& expr);

// What a requirement is evaluated against.
struct CodeFacts {
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    std::optional<std::string> codeHash;
    Dictionary info;
    Dictionary entitlements;
};

// Whether code with these facts satisfies the requirement. info[...] and entitlement[...] = compare
// the value's text: a string as is, an integer in decimal, a real in its shortest form, a boolean as
// "true" or "false"; other kinds never equal a string.
bool evaluateRequirement(const RequirementExpr& expr, const CodeFacts& facts);

}  // namespace veyla::codesigning
