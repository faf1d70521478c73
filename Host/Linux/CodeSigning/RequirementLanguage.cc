/*
 * Turns requirement text into an expression tree, prints a tree back as text, and evaluates it
 * against the facts of some code. Parsing has two stages: tokenize splits the whole text and ends
 * it with an end marker, then Parser descends from "or" through "and" and "!" to the single terms.
 * The first error stops the work and carries a byte offset into the text. Printing and evaluation
 * are recursive walks over the same tree, so a new kind of term needs a place in the parser and in
 * both walks.
 */
#include "Linux/CodeSigning/RequirementLanguage.h"

#include <cstdio>

#include "Linux/CodeSigning/CodeSigningErrors.h"

namespace veyla::codesigning {

namespace {

using Kind = RequirementExpr::Kind;

// Offsets count bytes from zero.
Error syntaxError(const std::string& what, std::size_t offset) {
    return Error::osStatus(kRequirementSyntaxStatus, what + " at offset " + std::to_string(offset));
}

// ---- Tokens ----

enum class TokenKind { kWord, kString, kHex, kLParen, kRParen, kLBracket, kRBracket, kEquals, kBang, kEnd };

struct Token {
    TokenKind kind;
    std::string text;  // the word, the unescaped string, or the lower-case hex digits
    // Where the token begins in the source text, kept for error messages; for a hex string this is
    // its "H".
    std::size_t offset;
};

// Dots, hyphens and underscores belong to words, so com.example.my-app can be written without
// quotes. Bytes outside ASCII do not, and need a quoted string.
bool isWordChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte as it can be shown in a message: printable ASCII as is, others as \xNN.
std::string shownByte(char c) {
    // Without the unsigned conversion a negative char would widen to an int with leading F digits
    // and overrun the four characters expected, such as \xC3.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) return std::string(1, c);
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\x%02X", byte);
    return buffer;
}

// Reads a quoted string whose opening quote is at text[start]; sets end past the closing quote.
Result<std::string> readQuoted(std::string_view text, std::size_t start, std::size_t& end) {
    std::string value;
    std::size_t i = start + 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"') {
            end = i + 1;
            return value;
        }
        if (c == '\\') {
            // A backslash as the last byte has nothing to escape, so it is reported as an
            // unterminated string.
            if (i + 1 >= text.size()) break;
            char escaped = text[i + 1];
            // Just the quote and the backslash can be escaped, the same two that appendQuoted
            // escapes.
            if (escaped != '"' && escaped != '\\')
                return failure(syntaxError("invalid escape \"\\" + shownByte(escaped) + "\" in string", i));
            value.push_back(escaped);
            i += 2;
            continue;
        }
        value.push_back(c);
        ++i;
    }
    // The offset is that of the opening quote, since the end of the text would not show which
    // string was left open.
    return failure(syntaxError("unterminated string", start));
}

Result<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (isSpace(c)) {
            ++i;
            continue;
        }
        std::size_t start = i;
        // Inside the switch, continue moves on to the next pass of the while loop; the default
        // case falls through to the longer tokens below.
        switch (c) {
        case '(': tokens.push_back({TokenKind::kLParen, "(", start}); ++i; continue;
        case ')': tokens.push_back({TokenKind::kRParen, ")", start}); ++i; continue;
        case '[': tokens.push_back({TokenKind::kLBracket, "[", start}); ++i; continue;
        case ']': tokens.push_back({TokenKind::kRBracket, "]", start}); ++i; continue;
        case '=': tokens.push_back({TokenKind::kEquals, "=", start}); ++i; continue;
        case '!': tokens.push_back({TokenKind::kBang, "!", start}); ++i; continue;
        default: break;
        }
        // This test must come before the word test, because "H" is also a word character. An "H"
        // with no quote right after it is read as an ordinary word.
        if (c == 'H' && i + 1 < text.size() && text[i + 1] == '"') {
            std::size_t end = 0;
            auto digits = readQuoted(text, i + 1, end);
            if (!digits) return failure(digits.error());
            std::string hex;
            for (std::size_t k = 0; k < digits->size(); ++k) {
                char d = (*digits)[k];
                // Digits are lowered so that H"AB" and H"ab" give the same value; hashes are later
                // compared as plain strings.
                if (d >= 'A' && d <= 'F') d = static_cast<char>(d - 'A' + 'a');
                // The offset skips the "H" and the quote. In cdhash H"0g" the "H" is at 7 and "g"
                // is digit 1, giving 7 + 2 + 1 = 10. Escapes cannot shift it, as an escaped
                // character is itself no hex digit and fails here first.
                if (!((d >= '0' && d <= '9') || (d >= 'a' && d <= 'f')))
                    return failure(syntaxError("invalid hex digit \"" + shownByte((*digits)[k]) + "\"", i + 2 + k));
                hex.push_back(d);
            }
            if (hex.empty()) return failure(syntaxError("empty hex string", start));
            // Two digits make one byte, so an odd count cannot be a whole number of bytes.
            if (hex.size() % 2 != 0) return failure(syntaxError("odd number of hex digits", start));
            tokens.push_back({TokenKind::kHex, std::move(hex), start});
            i = end;
            continue;
        }
        if (c == '"') {
            std::size_t end = 0;
            auto value = readQuoted(text, i, end);
            if (!value) return failure(value.error());
            tokens.push_back({TokenKind::kString, std::move(*value), start});
            i = end;
            continue;
        }
        // Takes the longest run of word characters, so "android" is one word and does not begin
        // with the operator "and".
        if (isWordChar(c)) {
            while (i < text.size() && isWordChar(text[i])) ++i;
            tokens.push_back({TokenKind::kWord, std::string(text.substr(start, i - start)), start});
            continue;
        }
        return failure(syntaxError("unexpected character \"" + shownByte(c) + "\"", start));
    }
    // The end marker means the list is never empty and the parser can look at the current token
    // without a bounds check.
    tokens.push_back({TokenKind::kEnd, "", text.size()});
    return tokens;
}

// ---- Parser ----

class Parser {
public:
    // The tokens must come from tokenize, as peek and next rely on the end marker.
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    Result<RequirementExpr> parseWhole() {
        auto expr = parseOr(0);
        if (!expr) return expr;
        // Anything left after a complete expression is an error: in "team A team B" the second
        // "team" is reported at offset 7.
        if (peek().kind != TokenKind::kEnd)
            return failure(syntaxError("expected \"and\", \"or\" or end of text", peek().offset));
        return expr;
    }

private:
    const Token& peek() const { return tokens_[pos_]; }
    // Returns the current token and steps on, but stays on the end marker, so pos_ cannot run past
    // the list.
    const Token& next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }
    // Only unquoted words match; a quoted "and" is a string token and not an operator.
    bool atWord(std::string_view word) const { return peek().kind == TokenKind::kWord && peek().text == word; }

    // Joins operands into one node of the kind, splicing in operands of nested nodes of that kind.
    static RequirementExpr joined(Kind kind, std::vector<RequirementExpr> parts) {
        // A single part is returned unwrapped, so no junction with one operand is built.
        if (parts.size() == 1) return std::move(parts.front());
        RequirementExpr node;
        node.kind = kind;
        for (auto& part : parts) {
            // Splicing turns "team A and (team B and team C)" into one node with three operands.
            // One level is enough, because nested nodes were flattened when they were themselves
            // joined.
            if (part.kind == kind) {
                for (auto& inner : part.operands) node.operands.push_back(std::move(inner));
            } else {
                node.operands.push_back(std::move(part));
            }
        }
        return node;
    }

    // "or" binds loosest, as its operands are whole "and" chains: "always or never and never"
    // reads as always or (never and never), which is true.
    Result<RequirementExpr> parseOr(std::size_t depth) {
        std::vector<RequirementExpr> parts;
        for (;;) {
            auto part = parseAnd(depth);
            if (!part) return part;
            parts.push_back(std::move(*part));
            if (!atWord("or")) break;
            next();
        }
        return joined(Kind::kOr, std::move(parts));
    }

    Result<RequirementExpr> parseAnd(std::size_t depth) {
        std::vector<RequirementExpr> parts;
        for (;;) {
            auto part = parseUnary(depth);
            if (!part) return part;
            parts.push_back(std::move(*part));
            if (!atWord("and")) break;
            next();
        }
        return joined(Kind::kAnd, std::move(parts));
    }

    Result<RequirementExpr> parseUnary(std::size_t depth) {
        const Token& token = peek();
        // Only "!" and "(" make the parser recurse, so the limit on them bounds the stack used
        // both here and in later walks of the tree. Each counts as a level: "!(team A)" uses two.
        // Long chains of "and" or "or" are handled by loops and are not limited.
        if (token.kind == TokenKind::kBang || token.kind == TokenKind::kLParen) {
            if (depth >= kMaxRequirementNesting)
                return failure(syntaxError("nesting deeper than " + std::to_string(kMaxRequirementNesting) + " levels",
                                           token.offset));
        }
        if (token.kind == TokenKind::kBang) {
            next();
            // The operand is a single unary term, so "!team A and team B" negates the first term
            // alone.
            auto operand = parseUnary(depth + 1);
            if (!operand) return operand;
            RequirementExpr node;
            node.kind = Kind::kNot;
            node.operands.push_back(std::move(*operand));
            return node;
        }
        if (token.kind == TokenKind::kLParen) {
            next();
            auto inner = parseOr(depth + 1);
            if (!inner) return inner;
            if (peek().kind != TokenKind::kRParen) return failure(syntaxError("expected \")\"", peek().offset));
            next();
            // Parentheses leave no node of their own; grouping lives in the shape of the tree, and
            // print puts them back where they are needed.
            return inner;
        }
        return parsePrimary();
    }

    // Accepts a quoted string or a bare word. Keywords are not special in this position, so
    // "identifier team" has the value "team". A hex string is refused.
    Result<std::string> expectString(const std::string& after) {
        const Token& token = peek();
        if (token.kind != TokenKind::kString && token.kind != TokenKind::kWord)
            return failure(syntaxError("expected a string after " + after, token.offset));
        return next().text;
    }

    Status expect(TokenKind kind, const char* shown) {
        if (peek().kind != kind) return failure(syntaxError(std::string("expected \"") + shown + "\"", peek().offset));
        next();
        return {};
    }

    // "[" string "]" after info or entitlement; the key.
    Result<std::string> bracketedKey(const std::string& keyword) {
        if (auto s = expect(TokenKind::kLBracket, "["); !s) return failure(s.error());
        auto key = expectString("\"" + keyword + "[\"");
        if (!key) return key;
        if (auto s = expect(TokenKind::kRBracket, "]"); !s) return failure(s.error());
        return key;
    }

    Result<RequirementExpr> parsePrimary() {
        const Token& token = peek();
        // Operators and "exists" cannot start a term. They get this general message, while other
        // words go on to the list of known terms.
        if (token.kind != TokenKind::kWord || token.text == "and" || token.text == "or" || token.text == "exists")
            return failure(syntaxError("expected a requirement", token.offset));
        std::string word = token.text;
        // Kept because the parser has moved on by the time an unknown term is reported below.
        std::size_t offset = token.offset;
        next();
        RequirementExpr node;
        if (word == "always" || word == "never") {
            node.kind = word == "always" ? Kind::kAlways : Kind::kNever;
            return node;
        }
        if (word == "identifier" || word == "team") {
            node.kind = word == "identifier" ? Kind::kIdentifier : Kind::kTeam;
            auto value = expectString("\"" + word + "\"");
            if (!value) return failure(value.error());
            node.value = std::move(*value);
            return node;
        }
        if (word == "cdhash") {
            // The hash must be written in the H"..." form; an ordinary string is refused even if
            // it holds hex digits.
            if (peek().kind != TokenKind::kHex)
                return failure(syntaxError("expected H\"hex\" after \"cdhash\"", peek().offset));
            node.kind = Kind::kCodeHash;
            node.value = next().text;
            return node;
        }
        if (word == "info") {
            auto key = bracketedKey(word);
            if (!key) return failure(key.error());
            if (auto s = expect(TokenKind::kEquals, "="); !s) return failure(s.error());
            auto value = expectString("\"=\"");
            if (!value) return failure(value.error());
            node.kind = Kind::kInfoEquals;
            node.key = std::move(*key);
            node.value = std::move(*value);
            return node;
        }
        if (word == "entitlement") {
            auto key = bracketedKey(word);
            if (!key) return failure(key.error());
            node.key = std::move(*key);
            // An entitlement can be tested for presence or for a value; an info key can be tested
            // only for a value.
            if (atWord("exists")) {
                next();
                node.kind = Kind::kEntitlementExists;
                return node;
            }
            if (peek().kind != TokenKind::kEquals)
                return failure(syntaxError("expected \"exists\" or \"=\"", peek().offset));
            next();
            auto value = expectString("\"=\"");
            if (!value) return failure(value.error());
            node.kind = Kind::kEntitlementEquals;
            node.value = std::move(*value);
            return node;
        }
        return failure(syntaxError("unknown term \"" + word + "\"", offset));
    }

    std::vector<Token> tokens_;
    // Index of the current token, at most that of the end marker.
    std::size_t pos_ = 0;
};

// ---- Printing ----

void appendQuoted(std::string& out, const std::string& value) {
    out.push_back('"');
    for (char c : value) {
        // Undone by readQuoted, so values with quotes or backslashes survive being printed and
        // parsed again.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// Declared ahead because printOperand and print call each other.
void print(const RequirementExpr& expr, std::string& out);

void printOperand(const RequirementExpr& operand, bool parenthesize, std::string& out) {
    if (parenthesize) out.push_back('(');
    print(operand, out);
    if (parenthesize) out.push_back(')');
}

bool isJunction(const RequirementExpr& e) { return e.kind == Kind::kAnd || e.kind == Kind::kOr; }

void print(const RequirementExpr& expr, std::string& out) {
    switch (expr.kind) {
    case Kind::kAlways: out += "always"; return;
    case Kind::kNever: out += "never"; return;
    case Kind::kIdentifier: out += "identifier "; appendQuoted(out, expr.value); return;
    case Kind::kTeam: out += "team "; appendQuoted(out, expr.value); return;
    // There is no space between the "H" and the quote, since the tokenizer recognises a hex string
    // only when the two are adjacent.
    case Kind::kCodeHash: out += "cdhash H"; appendQuoted(out, expr.value); return;
    case Kind::kInfoEquals:
        out += "info[";
        appendQuoted(out, expr.key);
        out += "] = ";
        appendQuoted(out, expr.value);
        return;
    case Kind::kEntitlementExists:
        out += "entitlement[";
        appendQuoted(out, expr.key);
        out += "] exists";
        return;
    case Kind::kEntitlementEquals:
        out += "entitlement[";
        appendQuoted(out, expr.key);
        out += "] = ";
        appendQuoted(out, expr.value);
        return;
    case Kind::kNot:
        out.push_back('!');
        // "!" binds tighter than the junctions, so those need parentheses: !(always and never)
        // would otherwise negate "always" alone. A nested "!" needs none and prints as "!!".
        if (!expr.operands.empty()) printOperand(expr.operands.front(), isJunction(expr.operands.front()), out);
        return;
    case Kind::kAnd:
    case Kind::kOr: {
        // An "and" inside an "or" prints bare, because the parser groups it the same way. The
        // opposite nesting prints as (team "A" or team "B") and always.
        const char* joiner = expr.kind == Kind::kAnd ? " and " : " or ";
        bool first = true;
        for (const auto& operand : expr.operands) {
            if (!first) out += joiner;
            first = false;
            // An "or" inside an "and" needs parentheses; so does a node of the same kind, which the
            // parser never builds but which must still print as the tree it is.
            bool parenthesize = operand.kind == expr.kind || (expr.kind == Kind::kAnd && operand.kind == Kind::kOr);
            printOperand(operand, parenthesize, out);
        }
        return;
    }
    }
}

// ---- Evaluation ----

std::optional<std::string> comparableText(const Value& value) {
    // Requirement values are text, so scalars are compared by their text form: the integer 7
    // matches "7" and Boolean true matches "true", as the string "true" does. Other kinds have no
    // such form and match nothing.
    switch (value.kind()) {
    case ValueKind::kString: return value.string().str();
    case ValueKind::kInteger: return value.integer().toString();
    case ValueKind::kReal: return value.description();
    case ValueKind::kBoolean: return std::string(value.boolean() ? "true" : "false");
    default: return std::nullopt;
    }
}

bool valueEquals(const Dictionary& dict, const std::string& key, const std::string& expected) {
    auto found = dict.find(key);
    // A missing key is a plain mismatch and not an error, so "!" in front of the term makes it
    // true.
    if (found == dict.end()) return false;
    auto text = comparableText(found->second);
    return text && *text == expected;
}

}  // namespace

Result<RequirementExpr> parseRequirement(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens) return failure(tokens.error());
    Parser parser(std::move(*tokens));
    return parser.parseWhole();
}

// Values are printed quoted even if they were written as bare words, so team A and team "A" give
// the same text. Spacing and needless parentheses vanish too.
std::string requirementText(const RequirementExpr& expr) {
    std::string out;
    print(expr, out);
    return out;
}

bool evaluateRequirement(const RequirementExpr& expr, const CodeFacts& facts) {
    switch (expr.kind) {
    case Kind::kAlways: return true;
    case Kind::kNever: return false;
    // An absent fact compares as false, even against an empty value. For code without an
    // identifier the term fails, and its negation holds.
    case Kind::kIdentifier: return facts.identifier && *facts.identifier == expr.value;
    case Kind::kTeam: return facts.team && *facts.team == expr.value;
    case Kind::kCodeHash: return facts.codeHash && *facts.codeHash == expr.value;
    case Kind::kInfoEquals: return valueEquals(facts.info, expr.key, expr.value);
    // Only presence counts, so an entitlement whose value is false still exists.
    case Kind::kEntitlementExists: return facts.entitlements.contains(expr.key);
    case Kind::kEntitlementEquals: return valueEquals(facts.entitlements, expr.key, expr.value);
    // A negation without an operand is false, so a malformed node does not let code pass.
    case Kind::kNot: return !expr.operands.empty() && !evaluateRequirement(expr.operands.front(), facts);
    // Stops at the first operand that fails. With no operands the result is true, whereas an empty
    // "or" gives false; the parser builds neither.
    case Kind::kAnd:
        for (const auto& operand : expr.operands)
            if (!evaluateRequirement(operand, facts)) return false;
        return true;
    case Kind::kOr:
        for (const auto& operand : expr.operands)
            if (evaluateRequirement(operand, facts)) return true;
        return false;
    }
    // Reached only if kind holds a value outside the cases above; the requirement then counts as
    // not met.
    return false;
}

}  // namespace veyla::codesigning
