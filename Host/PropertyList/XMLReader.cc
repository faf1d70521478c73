#include "XMLReader.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include "Base64.h"
#include "DateText.h"
#include "Foundation/Format.h"
#include "PropertyList.h"

namespace veyla::plist {

namespace {

enum class Element { kPlist, kArray, kDict, kKey, kString, kInteger, kReal, kTrue, kFalse, kDate, kData };

std::optional<Element> elementNamed(const char* name) {
    static constexpr std::pair<const char*, Element> kNames[] = {
        {"plist", Element::kPlist},   {"array", Element::kArray},   {"dict", Element::kDict},
        {"key", Element::kKey},       {"string", Element::kString}, {"integer", Element::kInteger},
        {"real", Element::kReal},     {"true", Element::kTrue},     {"false", Element::kFalse},
        {"date", Element::kDate},     {"data", Element::kData},
    };
    for (const auto& [n, e] : kNames)
        if (std::strcmp(n, name) == 0) return e;
    return std::nullopt;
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
    explicit Parser(std::string_view bytes) : bytes_(bytes) {}

    Result<Value> run();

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
    static void onStructuredError(void* ctx, xmlErrorPtr error);

    void startElement(const char* name, bool namespaced);
    void endElement();
    void characters(const char* ch, std::size_t len);
    void fail(std::string reason);
    void deliver(Value value);
    std::optional<Value> leafValue();

    std::string_view bytes_;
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
        if (frame.key) return fail(veyla::format("the key \"%s\" has no value", *frame.key));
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
        fail(veyla::format("%s \"%s\"", why, text_));
        return std::nullopt;
    case Element::kReal:
        if (auto d = parseReal(text_)) return Value(*d);
        fail(veyla::format("invalid real \"%s\"", text_));
        return std::nullopt;
    case Element::kTrue: return Value(true);
    case Element::kFalse: return Value(false);
    case Element::kDate:
        if (auto d = parseISODate(trimmed(text_))) return Value(*d);
        fail(veyla::format("invalid date \"%s\"", text_));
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
        top.value.dictionary().insert_or_assign(std::move(*top.key), std::move(value));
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

Result<Value> Parser::run() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    if (bytes_.empty()) return failure(Error{QuPropertyListErrorDomain, kPropertyListMalformedError, "empty input", {}});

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
    std::size_t head = std::min<std::size_t>(bytes_.size(), 4);
    ctxt_ = xmlCreatePushParserCtxt(&sax, this, bytes_.data(), static_cast<int>(head), nullptr);
    if (!ctxt_) return failure(Error{QuPropertyListErrorDomain, kPropertyListMalformedError, "cannot create the XML parser", {}});
    // Safe options: no network, entities left unexpanded, no DTD loading, the parser's size and depth
    // limits kept (no XML_PARSE_HUGE).
    xmlCtxtUseOptions(ctxt_, XML_PARSE_NONET | XML_PARSE_NOWARNING);
    constexpr std::size_t kChunk = 1 << 22;
    std::size_t at = head;
    int status = 0;
    do {
        std::size_t n = std::min(kChunk, bytes_.size() - at);
        bool last = at + n == bytes_.size();
        status = xmlParseChunk(ctxt_, bytes_.data() + at, static_cast<int>(n), last ? 1 : 0);
        at += n;
    } while (status == 0 && !error_ && at < bytes_.size());
    bool wellFormed = ctxt_->wellFormed != 0;
    // The parser may make a document of its own for declarations even in SAX mode.
    if (ctxt_->myDoc) {
        xmlFreeDoc(ctxt_->myDoc);
        ctxt_->myDoc = nullptr;
    }
    xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;

    if (!error_ && (!wellFormed || status != 0)) error_ = "malformed XML";
    if (!error_ && !root_) error_ = "no value in the document";
    if (error_) return failure(Error{QuPropertyListErrorDomain, kPropertyListMalformedError, "invalid XML property list: " + *error_, {}});
    return std::move(*root_);
}

}  // namespace

Result<Value> readXMLPropertyList(std::string_view bytes) {
    Parser parser(bytes);
    return parser.run();
}

}  // namespace veyla::plist
