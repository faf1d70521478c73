// The parser of the last document is kept and reset for the next: making one allocates its buffers
// and tables afresh. In a warm loop that is only 0.2 us against 12 us for reading a document of
// 1 KB, since the allocator hands back the blocks just freed; what it saves is a short command's
// (which reads two or three small files) touching fresh memory for each parser, part of what took
// `container path` from 1.22x to 1.15x of `nolt help` (docs/performance.md).
// XML_ParserReset clears the handlers, the state and the hash salt, so the next parse draws a new
// salt, as a new parser would. One is kept, for whichever thread reads next; a document read while
// another is open gets a parser of its own.
#include "ExpatPool.h"

#include <atomic>

namespace veyla::plist {

namespace {

struct IdleParser {
    std::atomic<XML_Parser> parser{nullptr};
    ~IdleParser() {
        if (XML_Parser kept = parser.exchange(nullptr)) XML_ParserFree(kept);
    }
};
IdleParser gIdleParser;

}  // namespace

XML_Parser takeExpatParser(const char* encoding, XML_Char namespaceSeparator) {
    if (XML_Parser idle = gIdleParser.parser.exchange(nullptr)) {
        if (XML_ParserReset(idle, encoding)) return idle;
        XML_ParserFree(idle);
    }
    return XML_ParserCreateNS(encoding, namespaceSeparator);
}

void giveBackExpatParser(XML_Parser parser) {
    XML_Parser none = nullptr;
    if (!gIdleParser.parser.compare_exchange_strong(none, parser)) XML_ParserFree(parser);
}

}  // namespace veyla::plist
