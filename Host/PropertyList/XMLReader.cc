#include "XMLReader.h"

#include <charconv>
#include <cstring>
#include <optional>
#include <utility>

#include <expat.h>

#include "Base64.h"
#include "DateText.h"
#include "DecimalText.h"
#include "ExpatPool.h"
#include "Foundation/Format.h"
#include "PropertyList.h"
#include "StringSharing.h"

namespace veyla::plist {

namespace {

enum class Element { kPlist, kArray, kDict, kKey, kString, kInteger, kReal, kTrue, kFalse, kDate, kData };

std::optional<Element> elementNamed(const char* name) {
    // Dispatch on the first letter: this runs for every element of the document.
    auto is = [&](const char* n) { return std::strcmp(name, n) == 0; };
    switch (name[0]) {
    case 'a': if (is("array")) return Element::kArray; break;
    case 'd':
        if (is("dict")) return Element::kDict;
        if (is("date")) return Element::kDate;
        if (is("data")) return Element::kData;
        break;
    case 'f': if (is("false")) return Element::kFalse; break;
    case 'i': if (is("integer")) return Element::kInteger; break;
    case 'k': if (is("key")) return Element::kKey; break;
    case 'p': if (is("plist")) return Element::kPlist; break;
    case 'r': if (is("real")) return Element::kReal; break;
    case 's': if (is("string")) return Element::kString; break;
    case 't': if (is("true")) return Element::kTrue; break;
    default: break;
    }
    return std::nullopt;
}

// Text from the document as an error message quotes it: at most 60 bytes, cut between characters.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    if (text.size() <= 60) {
        out.append(text);
    } else {
        std::size_t cut = 60;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        out.append(text.substr(0, cut)).append("...");
    }
    out += '"';
    return out;
}

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal with an optional sign, or hexadecimal after "0x"; the range INT64_MIN..UINT64_MAX.
std::optional<Integer> parseInteger(std::string_view text, std::string& why) {
    std::string_view t = trimmed(text);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(t.data() + 2, t.data() + t.size(), v, 16);
        if (ec == std::errc::result_out_of_range) { why = "integer out of range"; return std::nullopt; }
        if (ec != std::errc() || end != t.data() + t.size()) { why = "invalid integer"; return std::nullopt; }
        return Integer::fromUnsigned(v);
    }
    bool negative = false;
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        negative = t[0] == '-';
        t.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, 10);
    if (t.empty() || t[0] < '0' || t[0] > '9' || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
        end != t.data() + t.size()) {
        why = "invalid integer";
        return std::nullopt;
    }
    if (ec == std::errc::result_out_of_range || (negative && magnitude > (std::uint64_t{1} << 63))) {
        why = "integer out of range";
        return std::nullopt;
    }
    if (!negative) return Integer::fromUnsigned(magnitude);
    return Integer::fromSigned(static_cast<std::int64_t>(0 - magnitude));
}

// Decimal notation, "nan", "inf" and "infinity" in any case and with an optional sign.
std::optional<double> parseReal(std::string_view text) {
    std::string_view t = trimmed(text);
    if (!t.empty() && t[0] == '+') {
        t.remove_prefix(1);
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
    }
    if (t.empty()) return std::nullopt;
    return decimalToDouble(t);
}

// Expat does not check that UTF-16 surrogates come in pairs: an unpaired one would be read as some
// other character. This follows the code units of a UTF-16 document across pieces and finds the
// first unpaired surrogate.
class UTF16Check {
public:
    explicit UTF16Check(bool bigEndian) : bigEndian_(bigEndian) {}

    // The offset in bytes of the first code unit that breaks a pair, or npos.
    std::size_t scan(std::string_view bytes) {
        std::size_t i = 0;
        if (odd_ && !bytes.empty()) {
            unsigned first = static_cast<unsigned char>(pending_), second = static_cast<unsigned char>(bytes[0]);
            odd_ = false;
            i = 1;
            if (!unit(bigEndian_ ? (first << 8 | second) : (second << 8 | first))) return 0;
        }
        for (; i + 1 < bytes.size(); i += 2) {
            unsigned a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
            if (!unit(bigEndian_ ? (a << 8 | b) : (b << 8 | a))) return i;
        }
        if (i < bytes.size()) {
            odd_ = true;
            pending_ = bytes[i];
        }
        return std::string_view::npos;
    }
    // True when the document ended inside a pair.
    bool pairOpen() const { return leadSeen_; }
    std::size_t line() const { return line_; }
    bool bigEndian() const { return bigEndian_; }

private:
    bool unit(unsigned u) {
        bool lead = u >= 0xD800 && u <= 0xDBFF, trail = u >= 0xDC00 && u <= 0xDFFF;
        if (leadSeen_ != trail) return false;
        leadSeen_ = lead;
        if (u == '\n') ++line_;
        return true;
    }

    bool bigEndian_;
    bool odd_ = false, leadSeen_ = false;
    char pending_ = 0;
    std::size_t line_ = 1;
};

// Element names with a namespace arrive as "uri<separator>local".
constexpr char kNamespaceSeparator = '\x01';

class Parser {
public:
    // documentBytes: the document's length when it is known at the start (0: fed piece by piece).
    explicit Parser(std::size_t documentBytes = 0) : strings_(documentBytes) {}
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool feed(std::string_view bytes);
    Result<Value> finish();
    // The whole document at once: one call of expat, told that it is the last.
    Result<Value> parseWhole(std::string_view bytes);

private:
    // A dictionary's entries are gathered in document order and sorted once at its end: keys in
    // any order cost n log n, not a shift of the entries for each key.
    struct Frame {
        Element kind;
        Array array;                     // an array's elements
        Dictionary::Entries entries;     // a dictionary's entries
        std::optional<SharedString> key;  // a dictionary's key waiting for its value
    };

    static Parser& self(void* ctx) { return *static_cast<Parser*>(ctx); }
    static void XMLCALL onStartElement(void* ctx, const XML_Char* name, const XML_Char**);
    static void XMLCALL onEndElement(void* ctx, const XML_Char*);
    static void XMLCALL onCharacters(void* ctx, const XML_Char* ch, int len);
    static void XMLCALL onSkippedEntity(void* ctx, const XML_Char* name, int isParameterEntity);
    static void XMLCALL onDefault(void* ctx, const XML_Char* s, int len);
    static void XMLCALL onEntityDecl(void* ctx, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*);

    void startElement(const char* name);
    void endElement();
    void characters(const char* ch, std::size_t len);
    void fail(std::string reason);
    void deliver(Value value);
    std::optional<Value> leafValue();

    bool begin();
    bool parse(std::string_view bytes, bool final);
    void parseChecked(std::string_view bytes, bool final);

    std::string head_;  // the first bytes, until there are enough to tell the encoding
    bool fed_ = false, finished_ = false;
    XML_Parser parser_ = nullptr;
    std::optional<UTF16Check> utf16_;
    std::optional<std::string> error_;
    bool tooDeep_ = false;  // the error is the nesting bound, not a malformed document
    std::vector<Frame> stack_;
    std::vector<Element> open_;  // every element open, for the matching end events
    std::optional<Value> root_;
    bool inLeaf_ = false;
    Element leaf_ = Element::kString;
    std::string text_;
    RecentStrings strings_;
};

void Parser::fail(std::string reason) {
    if (error_) return;
    unsigned long line = parser_ ? XML_GetCurrentLineNumber(parser_) : 0;
    error_ = line > 0 ? "line " + std::to_string(line) + ": " + reason : reason;
    if (parser_) XML_StopParser(parser_, XML_FALSE);
}

void XMLCALL Parser::onStartElement(void* ctx, const XML_Char* name, const XML_Char**) { self(ctx).startElement(name); }
void XMLCALL Parser::onEndElement(void* ctx, const XML_Char*) { self(ctx).endElement(); }
void XMLCALL Parser::onCharacters(void* ctx, const XML_Char* ch, int len) {
    self(ctx).characters(ch, static_cast<std::size_t>(len));
}
// Called for a reference to an entity that is not declared, where a DTD that was not read might
// have declared it.
void XMLCALL Parser::onSkippedEntity(void* ctx, const XML_Char* name, int isParameterEntity) {
    self(ctx).fail(veyla::format("reference to the undeclared entity %s%s;", isParameterEntity ? "%" : "&", name));
}
// Markup nothing else handles. A reference to a parameter entity in the internal subset, which is
// not expanded, ends up here.
void XMLCALL Parser::onDefault(void* ctx, const XML_Char* s, int len) {
    if (len > 1 && (s[0] == '%' || s[0] == '&'))
        self(ctx).fail("reference to the undeclared entity " + std::string(s, static_cast<std::size_t>(len)));
}
void XMLCALL Parser::onEntityDecl(void* ctx, const XML_Char* name, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*) {
    self(ctx).fail("entity declarations are not allowed (" + std::string(name) + ")");
}

void Parser::startElement(const char* name) {
    if (error_) return;
    const std::size_t nameLength = std::strlen(name);
    const char* separator = static_cast<const char*>(std::memchr(name, kNamespaceSeparator, nameLength));
    if (separator) name = separator + 1;
    auto kind = separator ? std::nullopt : elementNamed(name);
    if (!kind) return fail(veyla::format("unknown element <%s>", name));
    if (inLeaf_) return fail(veyla::format("element <%s> inside a <%s>", name, open_.back() == Element::kKey ? "key" : "value element"));
    if (*kind == Element::kPlist) {
        if (!open_.empty()) return fail("<plist> inside another element");
        open_.push_back(*kind);
        return;
    }
    if (stack_.empty()) {
        if (root_) return fail(veyla::format("a second value <%s> at the top level", name));
        if (*kind == Element::kKey) return fail("<key> outside a dictionary");
    } else {
        Frame& top = stack_.back();
        if (top.kind == Element::kDict) {
            if (*kind == Element::kKey && top.key) return fail("<key> where the previous key's value belongs");
            if (*kind != Element::kKey && !top.key) return fail(veyla::format("<%s> without a <key> in a dictionary", name));
        } else if (*kind == Element::kKey) {
            return fail("<key> outside a dictionary");
        }
    }
    open_.push_back(*kind);
    if (*kind == Element::kArray || *kind == Element::kDict) {
        if (stack_.size() >= kMaxNestingDepth) {
            if (!error_) tooDeep_ = true;
            return fail(veyla::format("containers nested deeper than %zu levels", kMaxNestingDepth));
        }
        stack_.push_back(Frame{*kind, {}, {}, std::nullopt});
        return;
    }
    inLeaf_ = true;
    leaf_ = *kind;
    text_.clear();
}

void Parser::endElement() {
    if (error_ || open_.empty()) return;
    Element kind = open_.back();
    open_.pop_back();
    if (kind == Element::kPlist) {
        if (!root_) fail("<plist> holds no value");
        return;
    }
    if (kind == Element::kArray || kind == Element::kDict) {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        if (frame.key) return fail(veyla::format("the key %s has no value", quoted(*frame.key)));
        if (kind == Element::kArray) return deliver(Value(std::move(frame.array)));
        // A repeated key keeps the last value, as other readers do.
        return deliver(Value(Dictionary::fromEntriesKeepingLast(std::move(frame.entries))));
    }
    inLeaf_ = false;
    if (kind == Element::kKey) {
        stack_.back().key = strings_.get(text_);
        text_.clear();
        return;
    }
    if (auto value = leafValue()) deliver(std::move(*value));
}

std::optional<Value> Parser::leafValue() {
    std::string why;
    switch (leaf_) {
    case Element::kString: {
        Value v(strings_.get(text_));
        text_.clear();
        return v;
    }
    case Element::kInteger:
        if (auto i = parseInteger(text_, why)) return Value(*i);
        fail(veyla::format("%s %s", why, quoted(text_)));
        return std::nullopt;
    case Element::kReal:
        if (auto d = parseReal(text_)) return Value(*d);
        fail(veyla::format("invalid real %s", quoted(text_)));
        return std::nullopt;
    case Element::kTrue: return Value(true);
    case Element::kFalse: return Value(false);
    case Element::kDate:
        if (auto d = parseISODate(trimmed(text_))) return Value(*d);
        fail(veyla::format("invalid date %s", quoted(text_)));
        return std::nullopt;
    case Element::kData:
        if (auto d = decodeBase64(text_)) return Value(std::move(*d));
        fail("invalid base64 text in <data>");
        return std::nullopt;
    default: return std::nullopt;
    }
}

void Parser::deliver(Value value) {
    if (stack_.empty()) {
        root_ = std::move(value);
        return;
    }
    Frame& top = stack_.back();
    if (top.kind == Element::kArray) {
        top.array.push_back(std::move(value));
    } else {
        top.entries.emplace_back(std::move(*top.key), std::move(value));
        top.key.reset();
    }
}

void Parser::characters(const char* ch, std::size_t len) {
    if (error_) return;
    if (inLeaf_ && leaf_ != Element::kTrue && leaf_ != Element::kFalse) {
        text_.append(ch, len);
        return;
    }
    for (std::size_t i = 0; i < len; ++i)
        if (!isXMLSpace(ch[i])) return fail(inLeaf_ ? "text inside <true/> or <false/>" : "text outside a value element");
}

Parser::~Parser() {
    if (parser_) giveBackExpatParser(parser_);
}

bool Parser::begin() {
    // UTF-16 is told from the byte-order mark or the first characters, and then holds whatever the
    // XML declaration names; it is checked for unpaired surrogates on the side. Anything else is
    // left to expat: UTF-8 or the encoding declared.
    std::string_view head = head_;
    if (head.starts_with("\xFE\xFF") || (head.starts_with(std::string_view("\0<", 2)))) utf16_.emplace(true);
    else if (head.starts_with("\xFF\xFE") || head.starts_with(std::string_view("<\0", 2))) utf16_.emplace(false);
    const char* encoding = !utf16_ ? nullptr : utf16_->bigEndian() ? "UTF-16BE" : "UTF-16LE";
    parser_ = takeExpatParser(encoding, kNamespaceSeparator);
    if (!parser_) {
        error_ = "cannot create the XML parser";
        return false;
    }
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, onStartElement, onEndElement);
    XML_SetCharacterDataHandler(parser_, onCharacters);
    // No DTD is ever read (no external entity handler, no parameter entities), and any entity
    // declaration stops the parse, so nothing can expand; the library's amplification limit stays on.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser_, onEntityDecl);
    XML_SetSkippedEntityHandler(parser_, onSkippedEntity);
    XML_SetDefaultHandler(parser_, onDefault);
    return true;
}

// Hands bytes to expat; false once there is an error. Expat copies what it is given into its own
// buffer and then tokenizes it: pieces of 64 KB keep both in the cache (5% faster than 1 MB).
bool Parser::parse(std::string_view bytes, bool final) {
    constexpr std::size_t kChunk = 1 << 16;
    do {
        std::size_t n = std::min(kChunk, bytes.size());
        bool last = final && n == bytes.size();
        if (XML_Parse(parser_, bytes.data(), static_cast<int>(n), last) != XML_STATUS_OK && !error_) {
            error_ = "line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
                     XML_ErrorString(XML_GetErrorCode(parser_));
        }
        bytes.remove_prefix(n);
    } while (!bytes.empty() && !error_);
    return !error_;
}

void Parser::parseChecked(std::string_view bytes, bool final) {
    if (utf16_) {
        std::size_t bad = utf16_->scan(bytes);
        if (bad == std::string_view::npos && !(final && utf16_->pairOpen())) {
            parse(bytes, final);
            return;
        }
        // What comes before may hold an earlier error; that one is reported first.
        if (parse(bytes.substr(0, std::min(bad, bytes.size())), false))
            error_ = "line " + std::to_string(utf16_->line()) + ": unpaired UTF-16 surrogate (encoding conversion failed)";
        return;
    }
    parse(bytes, final);
}

bool Parser::feed(std::string_view bytes) {
    if (error_ || finished_) return false;
    fed_ = fed_ || !bytes.empty();
    if (!parser_) {
        std::size_t take = std::min(bytes.size(), 4 - head_.size());
        head_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (head_.size() < 4) return true;
        if (!begin()) return false;
        parseChecked(head_, false);
    }
    if (!bytes.empty() && !error_) parseChecked(bytes, false);
    return !error_;
}

Result<Value> Parser::parseWhole(std::string_view bytes) {
    fed_ = !bytes.empty();
    head_.assign(bytes.substr(0, std::min<std::size_t>(bytes.size(), 4)));
    if (fed_ && begin()) {
        parseChecked(bytes, true);
        // What finish() would still feed after the last piece: nothing more to parse.
        finished_ = true;
        if (!error_ && !root_) error_ = "no value in the document";
        if (error_)
            return failure(Error{QuPropertyListErrorDomain, tooDeep_ ? kPropertyListTooDeepError : kPropertyListMalformedError,
                                 "invalid XML property list: " + *error_, {}});
        return std::move(*root_);
    }
    return finish();
}

Result<Value> Parser::finish() {
    auto malformed = [this](std::string reason) {
        return failure(Error{QuPropertyListErrorDomain, tooDeep_ ? kPropertyListTooDeepError : kPropertyListMalformedError,
                             std::move(reason), {}});
    };
    if (finished_) return malformed("the parse is finished");
    finished_ = true;
    if (!fed_) return malformed("empty input");
    if (!error_ && !parser_ && begin()) parseChecked(head_, false);
    if (!error_) parseChecked({}, true);
    if (!error_ && !root_) error_ = "no value in the document";
    if (error_) return malformed("invalid XML property list: " + *error_);
    return std::move(*root_);
}

}  // namespace

class XMLPropertyListParser::Impl : public Parser {};

XMLPropertyListParser::XMLPropertyListParser() : impl_(std::make_unique<Impl>()) {}
XMLPropertyListParser::~XMLPropertyListParser() = default;
bool XMLPropertyListParser::feed(std::string_view bytes) { return impl_->feed(bytes); }
Result<Value> XMLPropertyListParser::finish() { return impl_->finish(); }

Result<Value> readXMLPropertyList(std::string_view bytes) {
    Parser parser(bytes.size());
    return parser.parseWhole(bytes);
}

}  // namespace veyla::plist
