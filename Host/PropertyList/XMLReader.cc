#include "XMLReader.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "Base64.h"
#include "DateText.h"
#include "Foundation/Format.h"
#include "PropertyList.h"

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
    if (text.size() <= 60) return "\"" + std::string(text) + "\"";
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return "\"" + std::string(text.substr(0, cut)) + "...\"";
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
    double v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
    // An exponent beyond the range of a double reads as infinity or zero, as other readers do.
    if (ec == std::errc::result_out_of_range) {
        std::string copy(t);
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    if (end != t.data() + t.size()) return std::nullopt;
    return v;
}

class Parser {
public:
    Parser() = default;
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool feed(std::string_view bytes);
    Result<Value> finish();
    static void onStructuredError(void* ctx, xmlErrorPtr error);

private:
    struct Frame {
        Element kind;
        Value value;                     // the array or dictionary being filled
        std::optional<std::string> key;  // a dictionary's key waiting for its value
    };

    static Parser& self(void* ctx) { return *static_cast<Parser*>(ctx); }
    static void onStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                               int, const xmlChar**, int, int, const xmlChar**);
    static void onEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*);
    static void onCharacters(void* ctx, const xmlChar* ch, int len);
    static void onReference(void* ctx, const xmlChar* name);
    static void onEntityDecl(void* ctx, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*);

    void startElement(const char* name, bool namespaced);
    void endElement();
    void characters(const char* ch, std::size_t len);
    void fail(std::string reason);
    void deliver(Value value);
    std::optional<Value> leafValue();

    bool begin(std::string_view head);
    void release();

    std::string head_;  // the first bytes, until there are enough to tell the encoding
    bool fed_ = false, finished_ = false;
    xmlParserCtxtPtr ctxt_ = nullptr;
    std::optional<std::string> error_;
    std::vector<Frame> stack_;
    std::vector<Element> open_;  // every element open, for the matching end events
    std::optional<Value> root_;
    bool inLeaf_ = false;
    Element leaf_ = Element::kString;
    std::string text_;
};

void Parser::fail(std::string reason) {
    if (error_) return;
    int line = ctxt_ ? xmlSAX2GetLineNumber(ctxt_) : 0;
    error_ = line > 0 ? "line " + std::to_string(line) + ": " + reason : reason;
    if (ctxt_) xmlStopParser(ctxt_);
}

void Parser::onStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int,
                            const xmlChar**, int, int, const xmlChar**) {
    self(ctx).startElement(reinterpret_cast<const char*>(localname), prefix || uri);
}
void Parser::onEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { self(ctx).endElement(); }
void Parser::onCharacters(void* ctx, const xmlChar* ch, int len) {
    self(ctx).characters(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
}
void Parser::onReference(void* ctx, const xmlChar* name) {
    self(ctx).fail("reference to the undeclared entity &" + std::string(reinterpret_cast<const char*>(name)) + ";");
}
void Parser::onEntityDecl(void* ctx, const xmlChar* name, int, const xmlChar*, const xmlChar*, xmlChar*) {
    self(ctx).fail("entity declarations are not allowed (" + std::string(reinterpret_cast<const char*>(name)) + ")");
}
void Parser::onStructuredError(void* ctx, xmlErrorPtr error) {
    if (!error || error->level < XML_ERR_ERROR) return;
    auto& p = self(ctx);
    if (p.error_) return;
    std::string message = error->message ? error->message : "malformed XML";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    p.error_ = error->line > 0 ? "line " + std::to_string(error->line) + ": " + message : message;
}

void Parser::startElement(const char* name, bool namespaced) {
    if (error_) return;
    auto kind = namespaced ? std::nullopt : elementNamed(name);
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
        if (stack_.size() >= kMaxNestingDepth)
            return fail(veyla::format("containers nested deeper than %zu levels", kMaxNestingDepth));
        stack_.push_back(Frame{*kind, *kind == Element::kArray ? Value(Array{}) : Value(Dictionary{}), std::nullopt});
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
        return deliver(std::move(frame.value));
    }
    inLeaf_ = false;
    if (kind == Element::kKey) {
        stack_.back().key = std::move(text_);
        text_.clear();
        return;
    }
    if (auto value = leafValue()) deliver(std::move(*value));
}

std::optional<Value> Parser::leafValue() {
    std::string why;
    switch (leaf_) {
    case Element::kString: {
        Value v(std::move(text_));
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
        top.value.array().push_back(std::move(value));
    } else {
        // A repeated key keeps the last value, as other readers do.
        Dictionary& d = top.value.dictionary();
        if (d.empty() || d.rbegin()->first < *top.key) d.emplace_hint(d.end(), std::move(*top.key), std::move(value));
        else d.insert_or_assign(std::move(*top.key), std::move(value));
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

Parser::~Parser() { release(); }

void Parser::release() {
    if (!ctxt_) return;
    // The parser may make a document of its own for declarations even in SAX mode.
    if (ctxt_->myDoc) {
        xmlFreeDoc(ctxt_->myDoc);
        ctxt_->myDoc = nullptr;
    }
    xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;
}

void silentGenericError(void*, const char*, ...) {}

// Some failures (of encoding conversion, of input) are reported through the thread's global
// handlers rather than the parser's; while a parser runs they go to it, and nothing is printed.
class ErrorHandlerScope {
public:
    explicit ErrorHandlerScope(void* parser)
        : structured_(xmlStructuredError), structuredContext_(xmlStructuredErrorContext), generic_(xmlGenericError),
          genericContext_(xmlGenericErrorContext) {
        xmlSetStructuredErrorFunc(parser, Parser::onStructuredError);
        xmlSetGenericErrorFunc(nullptr, silentGenericError);
    }
    ~ErrorHandlerScope() {
        xmlSetStructuredErrorFunc(structuredContext_, structured_);
        xmlSetGenericErrorFunc(genericContext_, generic_);
    }
    ErrorHandlerScope(const ErrorHandlerScope&) = delete;
    ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

private:
    xmlStructuredErrorFunc structured_;
    void* structuredContext_;
    xmlGenericErrorFunc generic_;
    void* genericContext_;
};

bool Parser::begin(std::string_view head) {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    xmlSAXHandler sax;
    std::memset(&sax, 0, sizeof sax);
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = onStartElement;
    sax.endElementNs = onEndElement;
    sax.characters = onCharacters;
    sax.ignorableWhitespace = onCharacters;
    sax.cdataBlock = onCharacters;
    sax.reference = onReference;
    sax.entityDecl = onEntityDecl;
    sax.serror = onStructuredError;
    // The push parser takes the handler and our context directly; the first bytes tell the encoding.
    ctxt_ = xmlCreatePushParserCtxt(&sax, this, head.data(), static_cast<int>(head.size()), nullptr);
    if (!ctxt_) {
        error_ = "cannot create the XML parser";
        return false;
    }
    // Safe options: no network, entities left unexpanded, no DTD loading, the parser's size and depth
    // limits kept (no XML_PARSE_HUGE).
    xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOWARNING);
    return !error_;
}

bool Parser::feed(std::string_view bytes) {
    if (error_ || finished_) return false;
    ErrorHandlerScope scope(this);
    fed_ = fed_ || !bytes.empty();
    if (!ctxt_) {
        std::size_t take = std::min(bytes.size(), 4 - head_.size());
        head_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (head_.size() < 4) return true;
        if (!begin(head_)) return false;
    }
    constexpr std::size_t kChunk = 1 << 22;
    while (!bytes.empty() && !error_) {
        std::size_t n = std::min(kChunk, bytes.size());
        if (xmlParseChunk(ctxt_, bytes.data(), static_cast<int>(n), 0) != 0 && !error_) error_ = "malformed XML";
        bytes.remove_prefix(n);
    }
    return !error_;
}

Result<Value> Parser::finish() {
    auto malformed = [](std::string reason) {
        return failure(Error{QuPropertyListErrorDomain, kPropertyListMalformedError, std::move(reason), {}});
    };
    if (finished_) return malformed("the parse is finished");
    finished_ = true;
    if (!fed_) return malformed("empty input");
    ErrorHandlerScope scope(this);
    if (!error_ && !ctxt_) begin(head_);
    if (!error_) {
        int status = xmlParseChunk(ctxt_, nullptr, 0, 1);
        if (!error_ && (status != 0 || !ctxt_->wellFormed)) error_ = "malformed XML";
    }
    release();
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
    Parser parser;
    parser.feed(bytes);
    return parser.finish();
}

}  // namespace veyla::plist
