// The XML reader and writer: round trips through our own reader and through Python's plistlib,
// the layout of the written document, and the inputs the reader must turn away.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Foundation/Format.h"
#include "PropertyList/PropertyList.h"
#include "PropertyList/XMLReader.h"
#include "support/TestSupport.h"

using namespace veyla;
using namespace veyla::plist;
using testsupport::TempDir;

namespace {

// The value is built afresh by one function so that the round trip, the piecewise parse and the
// plistlib comparison all check the same corners. NaN is left out because these tests compare with
// ==, which a NaN would fail. The dates are whole seconds, since the plistlib comparison prints no
// fraction; a fractional date added here would go unchecked there.
Value sampleOfEveryKind() {
    Dictionary nested{{"inner", Value(Array{Value(1), Value(2.5), Value(Dictionary{})})}};
    return Value(Dictionary{
        {"string", Value("plain")},
        {"empty string", Value("")},
        {"escaped", Value("a & b < c > d \"q\" 'a' ]]> end")},
        {"unicode ünï 日本 \xF0\x9F\x98\x80", Value("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x95\xA2 \xF0\x9F\x91\x8D")},
        {"whitespace", Value("  leading\ttab\nnew line\r\ncrlf trailing  ")},
        {"int min", Value(Integer::fromSigned(INT64_MIN))},
        {"int max", Value(Integer::fromSigned(INT64_MAX))},
        {"uint max", Value(Integer::fromUnsigned(UINT64_MAX))},
        {"beyond int64", Value(Integer::fromUnsigned(std::uint64_t{1} << 63))},
        {"zero", Value(0)},
        {"minus one", Value(-1)},
        {"real integral", Value(1.0)},
        {"real", Value(0.1)},
        {"real tiny", Value(5e-324)},
        {"real huge", Value(1.7976931348623157e308)},
        {"real negative", Value(-2.5e-7)},
        {"infinity", Value(std::numeric_limits<double>::infinity())},
        {"minus infinity", Value(-std::numeric_limits<double>::infinity())},
        {"true", Value(true)},
        {"false", Value(false)},
        {"date", Value(Date{-100})},
        {"date 1869", Value(Date{-4228357408.0})},
        {"date 2199", Value(Date{6249085811.0})},
        {"data", Value(Data{0, 1, 2, 0xFE, 0xFF})},
        {"data long", Value(Data(1000, 0xA5))},
        {"data empty", Value(Data{})},
        {"array empty", Value(Array{})},
        {"dict empty", Value(Dictionary{})},
        {"nested", Value(Array{Value(nested), Value(Array{Value(Array{Value("deep")})})})},
        {"", Value("empty key")},
    });
}

// Compares kind by kind, so that 1 written as a real does not pass for an integer.
void expectSameKinds(const Value& a, const Value& b, const std::string& where = "root") {
    // The kind is compared before anything else because the accessors below are picked by the kind
    // of a and then used on b as well. ASSERT leaves only the current call, so after a mismatch
    // deeper down the callers go on to the next element, and where says which path each failure
    // belongs to.
    ASSERT_EQ(a.kind(), b.kind()) << where;
    if (a.isArray()) {
        // Equal sizes are needed before the loop, which indexes b by the length of a.
        ASSERT_EQ(a.array().size(), b.array().size()) << where;
        for (std::size_t i = 0; i < a.array().size(); ++i)
            expectSameKinds(a.array()[i], b.array()[i], where + "[" + std::to_string(i) + "]");
    } else if (a.isDictionary()) {
        ASSERT_EQ(a.dictionary().size(), b.dictionary().size()) << where;
        for (const auto& [k, v] : a.dictionary()) {
            // Keys within a dictionary are unique, so equal sizes and every key of a found in b
            // prove that both hold the same keys; no second pass from b to a is needed.
            auto it = b.dictionary().find(k);
            ASSERT_NE(it, b.dictionary().end()) << where << "." << k;
            expectSameKinds(v, it->second, where + "." + k);
        }
    }
}

TEST(XMLPropertyList, RoundTripOfEveryKind) {
    Value original = sampleOfEveryKind();
    std::string xml = writeXMLPropertyList(original).value();
    auto back = readPropertyList(xml);
    ASSERT_TRUE(back) << back.error().localizedDescription << "\n" << xml;
    EXPECT_EQ(*back, original) << xml;
    // Equality alone is not relied on for the kinds, so the tree is walked a second time and each
    // element's kind compared.
    expectSameKinds(*back, original);
    // The kind comes from the element's name, not from the digits: 1.0 has to come back from a
    // real element as a real, although its value is integral.
    EXPECT_TRUE(lookup(back->dictionary(), {"real integral"})->isReal());
    // XML parsers turn a literal carriage return, alone or before a newline, into a newline. The
    // text survives only because the writer puts it down as the reference &#13;, so this fails if
    // that escape is lost.
    EXPECT_EQ(lookup(back->dictionary(), {"whitespace"})->string(), "  leading\ttab\nnew line\r\ncrlf trailing  ");
    // NaN equals nothing, so it is checked on its own.
    auto nan = readPropertyList(writeXMLPropertyList(Value(std::nan(""))).value());
    ASSERT_TRUE(nan);
    ASSERT_TRUE(nan->isReal());
    EXPECT_TRUE(std::isnan(nan->real()));
}

// The sample above always has a dictionary at the top. Here scalars and empty containers stand
// directly under the plist element, where the reader has no enclosing container to put them in.
TEST(XMLPropertyList, RootsOfEachKindRoundTrip) {
    const Value roots[] = {Value("s"), Value(42), Value(-0.0), Value(true), Value(Date{0}), Value(Data{7}),
                           Value(Array{}), Value(Dictionary{})};
    for (const Value& root : roots) {
        auto back = readPropertyList(writeXMLPropertyList(root).value());
        ASSERT_TRUE(back) << back.error().localizedDescription;
        EXPECT_EQ(*back, root);
        EXPECT_EQ(back->kind(), root.kind());
    }
}

TEST(XMLPropertyList, DocumentLayout) {
    // The keys are given as b, a, c and expected as a, b, c, the order in which the dictionary
    // holds them. The whole text is compared, so a change of indentation, of the header or of the
    // final newline fails here. The top container is not indented although it lies inside plist;
    // tabs begin with its children.
    Value v(Dictionary{{"b", Value(Array{Value(1), Value("x")})}, {"a", Value(true)}, {"c", Value(Date{0})}});
    EXPECT_EQ(writeXMLPropertyList(v).value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Zarvo//DTD PLIST 1.0//EN\" "
              "\"http://www.zarvo.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>a</key>\n"
              "\t<true/>\n"
              "\t<key>b</key>\n"
              "\t<array>\n"
              "\t\t<integer>1</integer>\n"
              "\t\t<string>x</string>\n"
              "\t</array>\n"
              "\t<key>c</key>\n"
              "\t<date>2001-01-01T00:00:00Z</date>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(XMLPropertyList, WrittenFormsOfScalars) {
    struct Case {
        Value value;
        std::string element;
    };
    // Date{-100.75} shows how a fraction before the reference instant is split: it is rounded down
    // to -101 whole seconds with .25 left over, and 101 seconds before midnight is 23:58:19, hence
    // 23:58:19.25. The four bytes abcd make one full base64 group, YWJj, and a padded one, ZA==.
    const Case cases[] = {
        {Value(1.0), "<real>1.0</real>"},
        {Value(0.1), "<real>0.1</real>"},
        {Value(1e300), "<real>1e+300</real>"},
        {Value(std::numeric_limits<double>::infinity()), "<real>+infinity</real>"},
        {Value(Integer::fromUnsigned(UINT64_MAX)), "<integer>18446744073709551615</integer>"},
        {Value(Integer::fromSigned(INT64_MIN)), "<integer>-9223372036854775808</integer>"},
        {Value(Date{-100.75}), "<date>2000-12-31T23:58:19.25Z</date>"},  // a fraction only when there is one
        {Value(Date{0.1}), "<date>2001-01-01T00:00:00.1Z</date>"},
        {Value(Data{'a', 'b', 'c', 'd'}), "<data>\nYWJjZA==\n</data>"},
        {Value("<&>"), "<string>&lt;&amp;&gt;</string>"},
        {Value("cr\r"), "<string>cr&#13;</string>"},
    };
    for (const auto& c : cases) {
        std::string xml = writeXMLPropertyList(c.value).value();
        // The newlines on both sides pin the element to lines of its own with no indentation,
        // which is how a top-level value is laid out. A bare search for the element would also
        // accept stray text around it.
        EXPECT_NE(xml.find("\n" + c.element + "\n"), std::string::npos) << xml;
    }
}

TEST(XMLPropertyList, ReadsTheFormsOtherWritersUse) {
    struct Case {
        const char* body;
        Value expected;
    };
    // In QR== the two characters give the bits 010000 010001; the first eight make 0x41, the
    // letter A, and the last four are dropped. The longer data case breaks its line after ten
    // characters, inside a group of four, so the decoder must carry its state across white space.
    // The string literal ending in "A" is split in two because \xA2A would be read as one
    // hexadecimal escape.
    const Case cases[] = {
        {"<integer> 42 </integer>", Value(42)},
        {"<integer>+7</integer>", Value(7)},
        {"<integer>0xDEADBEEF</integer>", Value(3735928559u)},
        {"<integer>0XffffFFFFffffFFFF</integer>", Value(Integer::fromUnsigned(UINT64_MAX))},
        {"<integer>-9223372036854775808</integer>", Value(Integer::fromSigned(INT64_MIN))},
        {"<real>1e4</real>", Value(10000.0)},
        {"<real>-infinity</real>", Value(-std::numeric_limits<double>::infinity())},
        {"<real>+Inf</real>", Value(std::numeric_limits<double>::infinity())},
        {"<real>.5</real>", Value(0.5)},
        {"<real>7</real>", Value(7.0)},
        {"<date>2001-01-01T00:00:01.5Z</date>", Value(Date{1.5})},
        {"<date>1970-01-01T00:00:00Z</date>", Value(Date{-978307200.0})},
        {"<data>\n\tYWJj\n\tZA==\n</data>", Value(Data{'a', 'b', 'c', 'd'})},
        {"<data>AAAAvgAAAA\n  MAAAAeAAAA</data>", Value(Data{0, 0, 0, 0xBE, 0, 0, 0, 3, 0, 0, 0, 0x1E, 0, 0, 0})},
        // Bits of the last character beyond the last byte are ignored.
        {"<data>QR==</data>", Value(Data{'A'})},
        {"<data>QUJ=</data>", Value(Data{'A', 'B'})},
        {"<data>QQ=\r\n=</data>", Value(Data{'A'})},
        {"<string/>", Value("")},
        {"<string>a<![CDATA[<&>]]>b&#x1D562;&#65;</string>", Value("a<&>b\xF0\x9D\x95\xA2" "A")},
        {"<dict><key>k</key><string>1</string><key>k</key><string>2</string></dict>",
         Value(Dictionary{{"k", Value("2")}})},  // a repeated key keeps the last value
        {"<dict><key><!-- c --></key><true/></dict>", Value(Dictionary{{"", Value(true)}})},
        {"<array>\n  <true/>\n  <false/>\n</array>", Value(Array{Value(true), Value(false)})},
    };
    for (const auto& c : cases) {
        std::string doc = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">") + c.body + "</plist>";
        auto v = readPropertyList(doc);
        ASSERT_TRUE(v) << c.body << ": " << v.error().localizedDescription;
        EXPECT_EQ(*v, c.expected) << c.body;
        // The kind is checked apart from the value so that, for example, a real element holding 7
        // cannot pass as the integer 7.
        EXPECT_EQ(v->kind(), c.expected.kind()) << c.body;
    }
    // A value element may stand as the document element itself.
    auto bare = readPropertyList("<array><dict/><integer>0</integer></array>");
    ASSERT_TRUE(bare) << bare.error().localizedDescription;
    EXPECT_EQ(*bare, Value(Array{Value(Dictionary{}), Value(0)}));
}

TEST(XMLPropertyList, MalformedInputsGiveAReason) {
    struct Case {
        std::string doc;
        std::string reason;  // a part of the error's description
    };
    auto plist = [](const std::string& body) { return "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">" + body + "</plist>"; };
    // The out-of-range integers lie one step past the limits: 18446744073709551616 and
    // 0x10000000000000000 are both 2^64, and -9223372036854775809 is one below INT64_MIN. The 5000
    // nines check that a message quotes no more than 60 characters of the offending text. Among
    // the base64 cases, YWJjZA= lacks one padding character, QQ==QQ== goes on after its padding,
    // and a lone Q carries six bits, too few for a byte.
    const Case cases[] = {
        {"", "empty input"},
        {plist("<integer>1</integer>").substr(0, 50), "line"},  // truncated
        {plist("<foo/>"), "unknown element <foo>"},
        {plist("<array><string>x</array></string>"), "line"},  // mismatched tags
        {plist(""), "<plist> holds no value"},
        {plist("<true/><false/>"), "a second value"},
        {plist("<integer>12x</integer>"), "invalid integer \"12x\""},
        {plist("<integer></integer>"), "invalid integer"},
        {plist("<integer>" + std::string(5000, '9') + "</integer>"), "integer out of range \"" + std::string(60, '9') + "...\""},
        {plist("<integer>18446744073709551616</integer>"), "integer out of range"},
        {plist("<integer>-9223372036854775809</integer>"), "integer out of range"},
        {plist("<integer>0x10000000000000000</integer>"), "integer out of range"},
        {plist("<integer>-0x1</integer>"), "invalid integer"},
        {plist("<real>1.5.2</real>"), "invalid real"},
        {plist("<real>0x1p3</real>"), "invalid real"},
        {plist("<real></real>"), "invalid real"},
        {plist("<date>2011-02-30T00:00:00Z</date>"), "invalid date"},
        {plist("<date>2011-01-01 00:00:00</date>"), "invalid date"},
        {plist("<data>YWJj!ZA==</data>"), "invalid base64"},
        {plist("<data>YWJjZA=</data>"), "invalid base64"},
        {plist("<data>YW=JjZA==</data>"), "invalid base64"},
        {plist("<data>QQ==QQ==</data>"), "invalid base64"},
        {plist("<data>Q</data>"), "invalid base64"},
        {plist("<data>YWJj-_==</data>"), "invalid base64"},
        {plist("<dict><string>v</string></dict>"), "without a <key>"},
        {plist("<dict><key>a</key><key>b</key><true/></dict>"), "<key> where the previous key"},
        {plist("<dict><key>a</key></dict>"), "the key \"a\" has no value"},
        {plist("<array><key>a</key></array>"), "<key> outside a dictionary"},
        {plist("<string>a<string/></string>"), "element <string> inside a"},
        {plist("<true>yes</true>"), "text inside"},
        {plist("&#32;&amp;"), "text outside a value"},
        {plist("<array><plist/></array>"), "<plist> inside another element"},
        {"<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\">]><plist><string>&a;</string></plist>", "entity declarations are not allowed"},
        {"<!DOCTYPE plist [<!ENTITY % x SYSTEM \"file:///etc/passwd\"> %x;]><plist><true/></plist>", "entity declarations are not allowed"},
        {"<!DOCTYPE plist [<!ENTITY a \"&#38;b;\"><!ENTITY b \"bbbbbbbbbbbb\">]><plist><string>&a;</string></plist>", "entity declarations are not allowed"},
        {"<!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><string>&x;</string></plist>", "undeclared entity &x;"},
        {"<!DOCTYPE plist [%p;]><plist><true/></plist>", "undeclared entity %p;"},
        {"<plist xmlns=\"urn:x\"><true/></plist>", "unknown element <plist>"},
        {"<plist><x:true xmlns:x=\"urn:x\"/></plist>", "unknown element <true>"},
        {"<!DOCTYPE plist PUBLIC \"-//Zarvo//DTD PLIST 1.0//EN\" \"http://localhost:1/x.dtd\"><plist><string>&x;</string></plist>", "line 1"},
        {"<plist><string>&x;</string></plist>", "line 1"},
        {"<plist><string>x\x01y</string></plist>", "line 1"},
        {"{ a = b; }", "neither XML nor binary"},
        {"   \n", "neither XML nor binary"},
    };
    for (const auto& c : cases) {
        auto v = readPropertyList(c.doc);
        ASSERT_FALSE(v) << c.doc;
        EXPECT_EQ(v.error().domain, QuPropertyListErrorDomain);
        // Only a part of the message is matched, so wording around it may change freely. Where the
        // expected part is just "line", the case asks for a position and leaves the parser's own
        // phrase open.
        EXPECT_NE(v.error().localizedDescription.find(c.reason), std::string::npos)
            << c.doc << "\n got: " << v.error().localizedDescription;
    }
}

TEST(XMLPropertyList, EncodingErrorsAreReportedNotPrinted) {
    // UTF-16 with an unpaired surrogate: the parser's conversion fails. The failure must come back as
    // the error, with nothing written on standard error by the XML library.
    std::string doc("\xFF\xFE", 2);
    // Each ASCII character is followed by a zero byte, which is little-endian UTF-16 and agrees
    // with the mark FF FE at the front.
    for (char c : std::string("<plist><string>ab</string></plist>")) doc += std::string(1, c) + '\0';
    // The offset is the 2 bytes of the mark plus 15 code units of 2 bytes for "<plist><string>",
    // so the unit lands just before the a. The bytes 00 D8 are 0xD800, a high surrogate that needs
    // a low one after it and gets the letter instead. The explicit length 2 keeps the leading zero
    // byte from ending the string.
    doc.insert(2 + 2 * 15, std::string("\x00\xD8", 2));
    // Text still buffered from earlier must leave before the descriptor is redirected, or it would
    // end up in the capture and be blamed on the parser.
    std::fflush(stderr);
    // The redirection is done on descriptor 2 and not on the stream, so that writes which bypass
    // stdio are caught too. The duplicate keeps the real standard error for putting back.
    int saved = ::dup(2);
    FILE* capture = std::tmpfile();
    ASSERT_NE(capture, nullptr);
    ::dup2(::fileno(capture), 2);
    // No check is made until descriptor 2 has been restored: an ASSERT leaving the test at this
    // point would keep standard error pointed at the temporary file for the tests that follow.
    auto v = readPropertyList(doc);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The duplicated descriptor shares its file position with the capture, so after any output the
    // position is at the end and reading must start over from the front.
    std::rewind(capture);
    std::string printed;
    // The character is held in an int because EOF must stay distinct from the byte 0xFF.
    for (int c; (c = std::fgetc(capture)) != EOF;) printed += static_cast<char>(c);
    std::fclose(capture);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().domain, QuPropertyListErrorDomain);
    EXPECT_NE(v.error().localizedDescription.find("conversion"), std::string::npos) << v.error().localizedDescription;
    EXPECT_EQ(printed, "");
}

TEST(XMLPropertyList, UTF16SurrogatesMustPair) {
    // Each document is UTF-16 "<plist><string>ab</string></plist>" with code units put before the
    // "a"; fed whole and byte by byte, so that a pair split between pieces is seen too.
    auto utf16 = [](bool bigEndian, std::initializer_list<unsigned> inserted, bool declared) {
        std::string text = std::string(declared ? "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" : "") +
                           "<plist><string>ab</string></plist>";
        std::string doc = declared ? "" : (bigEndian ? "\xFE\xFF" : "\xFF\xFE");
        // Writes one code unit in the chosen byte order: 0xD83D becomes D8 3D in big-endian and 3D
        // D8 in little-endian.
        auto unit = [&](unsigned u) {
            char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            doc += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
            // The pair "ab" occurs once in the text, so the extra units go in exactly once, right
            // before the a.
            if (text.compare(i, 2, "ab") == 0)
                for (unsigned u : inserted) unit(u);
            unit(static_cast<unsigned char>(text[i]));
        }
        return doc;
    };
    struct Case {
        std::string doc;
        std::optional<std::string> value;  // none: refused for an unpaired surrogate on the line
        // Read only for refused cases; the accepted ones carry 0 as a filler.
        int line;
    };
    // The pair D83D DE00 is 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, in UTF-8 F0 9F 98 80. The
    // refused cases are a high half without its low one, a low half alone, the halves in reverse
    // order, and a high half followed by a complete pair, where the valid pair must not hide the
    // stray unit before it.
    const Case cases[] = {
        {utf16(false, {0xD83D, 0xDE00}, false), "\xF0\x9F\x98\x80" "ab", 0},
        {utf16(true, {0xD83D, 0xDE00}, true), "\xF0\x9F\x98\x80" "ab", 0},
        {utf16(false, {0xD800}, false), std::nullopt, 1},
        {utf16(true, {0xDE00}, false), std::nullopt, 1},
        {utf16(false, {0xDE00, 0xD83D}, true), std::nullopt, 2},
        {utf16(true, {0xD83D, 0xD83D, 0xDE00}, true), std::nullopt, 2},
    };
    for (const auto& c : cases) {
        XMLPropertyListParser piecewise;
        // A refused byte ends the feeding; the reason is kept by the parser and handed out by
        // finish. One byte at a time splits every code unit in two as well as every pair.
        for (char ch : c.doc)
            if (!piecewise.feed(std::string_view(&ch, 1))) break;
        for (auto v : {readPropertyList(c.doc), piecewise.finish()}) {
            if (c.value) {
                ASSERT_TRUE(v) << v.error().localizedDescription;
                EXPECT_EQ(*v, Value(*c.value));
                continue;
            }
            ASSERT_FALSE(v);
            EXPECT_NE(v.error().localizedDescription.find(veyla::format("line %d: unpaired UTF-16 surrogate", c.line)),
                      std::string::npos)
                << v.error().localizedDescription;
        }
    }
}

TEST(XMLPropertyList, DeepNestingIsRejectedWithoutRecursion) {
    // The three depths are the last one allowed, the first one refused, and one so deep that
    // handling it by recursion would risk the stack. At the limit the innermost true still gets
    // through, so a scalar does not count as a level of its own.
    for (std::size_t depth : {kMaxNestingDepth, kMaxNestingDepth + 1, std::size_t{100000}}) {
        std::string doc = "<plist>";
        for (std::size_t i = 0; i < depth; ++i) doc += i % 2 ? "<array>" : "<dict><key>k</key>";
        doc += "<true/>";
        // The closing tags run from depth - 1 down to 0 and choose by the same parity as the
        // opening ones, so each matches its partner. The test i-- > 0 compares before it
        // decrements, which lets the unsigned counter reach index 0 and stop there.
        for (std::size_t i = depth; i-- > 0;) doc += i % 2 ? "</array>" : "</dict>";
        doc += "</plist>";
        auto v = readPropertyList(doc);
        if (depth == kMaxNestingDepth) {
            EXPECT_TRUE(v) << v.error().localizedDescription;
            continue;
        }
        ASSERT_FALSE(v) << depth;
        EXPECT_NE(v.error().localizedDescription.find("nested deeper than 512 levels"), std::string::npos)
            << v.error().localizedDescription;
    }
}

TEST(XMLPropertyList, WrittenFilesReadBackInPlistlib) {
    TempDir dir;
    Value original = sampleOfEveryKind();
    ASSERT_TRUE(writeXMLPropertyListToPath(original, dir / "direct.plist"));
    ASSERT_TRUE(writeXMLPropertyListAtomically(original, dir / "atomic.plist"));
    // Both ways of writing a file must give the very bytes of the in-memory writer. The Python
    // comparison below sees values only, and would miss a difference in layout.
    EXPECT_EQ(testsupport::readFile(dir / "direct.plist"), writeXMLPropertyList(original).value());
    EXPECT_EQ(testsupport::readFile(dir / "atomic.plist"), writeXMLPropertyList(original).value());

    // plistlib reads the file and writes back a canonical text of it; we build the same text from
    // our value, so every kind, every key and every edge value is compared.
    const std::string script = R"PY(
import plistlib, sys, datetime, base64, math
def show(v):
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, int): return 'int:%d' % v
    if isinstance(v, float): return 'real:' + ('nan' if math.isnan(v) else '%.17g' % v)
    if isinstance(v, str): return 'str:' + v.encode('utf-8').hex()
    if isinstance(v, bytes): return 'data:' + v.hex()
    if isinstance(v, datetime.datetime): return 'date:' + v.strftime('%Y-%m-%dT%H:%M:%S')
    if isinstance(v, list): return '[' + ','.join(show(x) for x in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(k.encode('utf-8').hex() + '=' + show(v[k]) for k in sorted(v, key=lambda s: s.encode('utf-8'))) + '}'
    return '?' + type(v).__name__
with open(sys.argv[1], 'rb') as f:
    sys.stdout.write(show(plistlib.load(f)))
)PY";
    // Strings and data are compared as hexadecimal, so neither quoting nor the encoding of
    // Python's standard output can affect the result. The loop variable is unsigned because a
    // negative char would be widened to more than two digits and cut short by the buffer.
    auto hex = [](std::string_view s) {
        std::string out;
        char buf[3];
        for (unsigned char c : s) {
            std::snprintf(buf, sizeof buf, "%02x", c);
            out += buf;
        }
        return out;
    };
    // This has to yield the same text as the Python function, so a change to one needs the same
    // change in the other. It is a std::function because a lambda held in auto cannot name itself
    // to recurse. Dictionary entries are taken in stored order, which must be the byte order of
    // the UTF-8 keys that the script sorts by. Seventeen significant digits tell any two doubles
    // apart.
    std::function<std::string(const Value&)> show = [&](const Value& v) -> std::string {
        switch (v.kind()) {
        case ValueKind::kBoolean: return v.boolean() ? "true" : "false";
        case ValueKind::kInteger: return "int:" + v.integer().toString();
        case ValueKind::kReal: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", v.real());
            return std::string("real:") + (std::isnan(v.real()) ? "nan" : buf);
        }
        case ValueKind::kString: return "str:" + hex(v.string());
        case ValueKind::kData: return "data:" + hex(std::string(v.data().begin(), v.data().end()));
        // The first 19 characters are the date and time up to the seconds, the same as the
        // script's strftime format; a fraction and the final Z are cut off.
        case ValueKind::kDate: return "date:" + v.description().substr(0, 19);
        case ValueKind::kArray: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.array().size(); ++i) out += (i ? "," : "") + show(v.array()[i]);
            return out + "]";
        }
        case ValueKind::kDictionary: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, e] : v.dictionary()) {
                out += (first ? "" : ",") + hex(k) + "=" + show(e);
                first = false;
            }
            return out + "}";
        }
        }
        return "?";
    };
    testsupport::ProcessOptions options;
    options.argv0 = "python3";
    for (const char* name : {"direct.plist", "atomic.plist"}) {
        auto result = testsupport::runProcess("python3", {"-c", script, dir / name}, options);
        // The exit status is checked first so that a file plistlib cannot load is reported with
        // its own traceback instead of as a mismatch against empty output.
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, show(original));
    }
}

TEST(XMLPropertyList, PiecewiseParsingMatchesWholeParsing) {
    std::string xml = writeXMLPropertyList(sampleOfEveryKind()).value();
    // UTF-16 with a byte-order mark: the encoding is told from the first bytes, which arrive one by one.
    std::string utf16 = "\xFE\xFF";
    for (unsigned char c : std::string("<plist><string>\xC3\xA9</string></plist>")) {
        // The letter é is the two bytes C3 A9 in UTF-8 but one unit, 00 E9, in UTF-16. The first
        // byte is skipped and the second replaced by that unit; each other character is ASCII and
        // gets a zero byte in front, big-endian as the mark FE FF says.
        if (c == 0xC3) continue;
        utf16 += c == 0xA9 ? std::string("\x00\xE9", 2) : std::string(1, '\0') + static_cast<char>(c);
    }
    const std::pair<std::string, Value> docs[] = {{xml, sampleOfEveryKind()}, {utf16, Value("\xC3\xA9")}};
    for (const auto& [doc, expected] : docs) {
        XMLPropertyListParser parser;
        // Single bytes split every tag, reference and multi-byte character, so the parser has to
        // keep all of its state between calls. Each call must succeed, since an unfinished
        // construct is not yet an error.
        for (char c : doc) ASSERT_TRUE(parser.feed(std::string_view(&c, 1)));
        auto v = parser.finish();
        ASSERT_TRUE(v) << v.error().localizedDescription;
        EXPECT_EQ(*v, expected);
        auto whole = readPropertyList(doc);
        ASSERT_TRUE(whole) << whole.error().localizedDescription;
        EXPECT_EQ(*whole, expected);
    }
    XMLPropertyListParser broken;
    // Ending inside a tag name is no error, as the rest may follow. The next piece completes the
    // array tag and only then brings the unknown element, so the first call succeeds and the
    // second fails.
    EXPECT_TRUE(broken.feed("<plist><arr"));
    EXPECT_FALSE(broken.feed("ay><foo/>"));
    auto error = broken.finish();
    ASSERT_FALSE(error);
    EXPECT_NE(error.error().localizedDescription.find("unknown element <foo>"), std::string::npos);
}

TEST(XMLPropertyList, MalformedDocumentsGiveTheSameErrorWholeAndPiecewise) {
    // A document handed over whole goes to expat in one call; piece by piece it goes in many. The
    // error, line included, must not depend on which.
    const std::string docs[] = {
        "<?xml version=\"1.0\"?>\n<plist>\n<array>\n<foo/>\n</array>\n</plist>",
        "<?xml version=\"1.0\"?>\n<plist>\n<array>\n<string>x</array>\n</plist>",
        "<?xml version=\"1.0\"?>\n<plist>\n<dict><key>a</key>\n</dict></plist>",
        "<?xml version=\"1.0\"?>\n<plist>\n<true/>\n</plist>\n<plist>",
        "<plist><integer>1</integer>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY a \"b\">]>\n<plist><string>&a;</string></plist>",
        "<pl",
    };
    for (const auto& doc : docs) {
        SCOPED_TRACE(doc);
        XMLPropertyListParser piecewise;
        // Some of these documents fail in the middle, where feed already refuses; others, such as
        // "<pl", are merely unfinished, which can be known only in finish. Stopping at a refusal
        // and then calling finish covers both.
        for (char c : doc)
            if (!piecewise.feed(std::string_view(&c, 1))) break;
        auto inPieces = piecewise.finish();
        auto whole = readPropertyList(doc);
        ASSERT_FALSE(whole);
        ASSERT_FALSE(inPieces);
        // The complete messages are compared, so a line counted differently when the text arrives
        // in pieces shows up here.
        EXPECT_EQ(whole.error().localizedDescription, inPieces.error().localizedDescription);
        EXPECT_NE(whole.error().localizedDescription.find("line "), std::string::npos) << whole.error().localizedDescription;
    }
}

TEST(XMLPropertyList, EachDocumentStartsAfreshWhateverTheOneBeforeLeft) {
    // A thread's parser is reset and used again: nothing of a document stopped halfway, of its
    // encoding or of its handlers may reach the next, and two documents read at once never share one.
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("<plist><string>x</string></plist>")) utf16 += std::string{c, '\0'};
    const std::string entity = "<!DOCTYPE plist [<!ENTITY a \"b\">]><plist><string>&a;</string></plist>";
    // The order of the steps matters. A document stopped by an unknown element and one that simply
    // ends are each followed by input that leftovers would spoil, and UTF-16 comes just before a
    // document in UTF-8. The entity document appears twice to show that its refusal still works
    // after other documents have been through the parser.
    struct Step {
        std::string doc;
        std::optional<Value> value;  // none: refused with reason
        std::string reason;
    } steps[] = {
        {"<plist><array><foo/><string>never read</string></array></plist>", std::nullopt, "unknown element <foo>"},
        {entity, std::nullopt, "entity declarations are not allowed"},
        {"<plist><array><string>a</string>", std::nullopt, "line 1"},
        {utf16, Value("x"), ""},
        {"<plist><dict><key>k</key><true/></dict></plist>", Value(Dictionary{{"k", Value(true)}}), ""},
        {entity, std::nullopt, "entity declarations are not allowed"},
        {"<plist><string>plain</string></plist>", Value("plain"), ""},
    };
    // This parser is in the middle of a document while each step parses another one. If the two
    // shared a parser, a step's reset would wipe out the open array or mix its values into it.
    XMLPropertyListParser alongside;  // open across every step
    ASSERT_TRUE(alongside.feed("<plist><array><string>kept</string>"));
    for (const auto& step : steps) {
        SCOPED_TRACE(step.doc);
        auto v = readPropertyList(step.doc);
        if (step.value) {
            ASSERT_TRUE(v) << v.error().localizedDescription;
            EXPECT_EQ(*v, *step.value);
        } else {
            ASSERT_FALSE(v);
            EXPECT_NE(v.error().localizedDescription.find(step.reason), std::string::npos) << v.error().localizedDescription;
        }
        ASSERT_TRUE(alongside.feed("<integer>1</integer>"));
    }
    ASSERT_TRUE(alongside.feed("</array></plist>"));
    auto kept = alongside.finish();
    ASSERT_TRUE(kept) << kept.error().localizedDescription;
    Array expected{Value("kept")};
    // One integer was fed after each step, so the array must hold "kept" and then as many ones as
    // there are steps.
    for (std::size_t i = 0; i < std::size(steps); ++i) expected.push_back(Value(1));
    EXPECT_EQ(*kept, Value(expected));
}

TEST(XMLPropertyList, LargeFilesAreReadInPieces) {
    // Files beyond the first read of the file reader go through the parser piece by piece.
    TempDir dir;
    Array many;
    for (int i = 0; i < 60000; ++i) many.emplace_back("element number " + std::to_string(i));
    Value big(Dictionary{{"many", Value(std::move(many))}});
    std::string xml = writeXMLPropertyList(big).value();
    // Guards the premise of the test: a file that fits into the reader's first read would pass
    // without ever being parsed in pieces. If the elements are shortened, their number has to
    // grow.
    ASSERT_GT(xml.size(), std::size_t{2} << 20);
    testsupport::writeFile(dir / "big.plist", xml);
    auto v = readPropertyListFile(dir / "big.plist");
    ASSERT_TRUE(v) << v.error().localizedDescription;
    EXPECT_EQ(*v, big);

    // Damage far beyond the first piece is found, with its line.
    std::string damaged = xml;
    // The last string is chosen so that the damage lies as far into the file as possible, well
    // after pieces that were accepted.
    std::size_t at = damaged.rfind("<string>");
    damaged.insert(at, "<bogus/>");
    testsupport::writeFile(dir / "damaged.plist", damaged);
    auto bad = readPropertyListFile(dir / "damaged.plist");
    ASSERT_FALSE(bad);
    // The line is one more than the newlines before the insertion point. The inserted element
    // contains no newline and comes after the counted part, so the count is the same as in the
    // undamaged text.
    auto line = std::count(damaged.begin(), damaged.begin() + static_cast<long>(at), '\n') + 1;
    EXPECT_NE(bad.error().localizedDescription.find(veyla::format("line %ld: unknown element <bogus>", line)), std::string::npos)
        << bad.error().localizedDescription;
    // Twenty bytes take away the closing tags of plist and dict and the end of the array's, which
    // leaves the text stopping at "</arra". Everything before is well formed, so the error can
    // come only from the end of input.
    testsupport::writeFile(dir / "truncated.plist", xml.substr(0, xml.size() - 20));
    EXPECT_FALSE(readPropertyListFile(dir / "truncated.plist"));
}

TEST(XMLPropertyList, StandardOutputIsWrittenWhereItPoints) {
    // Standard output appended to a file ("nolt ... >> log"): the report goes after what is there.
    TempDir dir;
    testsupport::writeFile(dir / "log", "earlier line\n");
    Value v(Dictionary{{"Diagnostics", Value(Array{})}});
    // Whatever the test program has buffered for standard output must go out before the
    // redirection, or it would land in the log and break the comparison.
    std::fflush(stdout);
    int saved = ::dup(1);
    // O_APPEND is what a shell's >> sets up. Opening /dev/stdout by name with truncation would
    // empty the log, so the earlier line survives only if the writer treats this path differently
    // from other files.
    int fd = ::open((dir / "log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    // The result is kept and checked only once descriptor 1 is back in place, so a failure cannot
    // leave later output going into the log.
    auto status = writeXMLPropertyListToPath(v, "/dev/stdout");
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(status) << status.error().localizedDescription;
    EXPECT_EQ(testsupport::readFile(dir / "log"), "earlier line\n" + writeXMLPropertyList(v).value());

    // Any other path is truncated and rewritten.
    testsupport::writeFile(dir / "report.plist", std::string(10000, 'x'));
    // The old content of 10000 bytes is longer than the report; without truncation its tail would
    // remain after the new text.
    ASSERT_TRUE(writeXMLPropertyListToPath(v, dir / "report.plist"));
    EXPECT_EQ(testsupport::readFile(dir / "report.plist"), writeXMLPropertyList(v).value());
}

TEST(XMLPropertyList, FileErrorsNameThePath) {
    TempDir dir;
    auto missing = readPropertyListFile(dir / "missing.plist");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().domain, QuPOSIXErrorDomain);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_NE(missing.error().localizedDescription.find(dir / "missing.plist"), std::string::npos);

    // The file is a well-formed property list whose top value is an array, which must be told
    // apart from a malformed file by a code of its own.
    testsupport::writeFile(dir / "array.plist", writeXMLPropertyList(Value(Array{})).value());
    auto notDict = readDictionaryFile(dir / "array.plist");
    ASSERT_FALSE(notDict);
    EXPECT_EQ(notDict.error().code, kPropertyListNotADictionaryError);

    testsupport::writeFile(dir / "bad.plist", "<plist><foo/></plist>");
    auto bad = readDictionaryFile(dir / "bad.plist");
    ASSERT_FALSE(bad);
    // A parse failure keeps its own code on the way through readDictionaryFile and is not turned
    // into the code for a value that is no dictionary. The path is added to the message because
    // the parser itself sees only bytes.
    EXPECT_EQ(bad.error().code, kPropertyListMalformedError);
    EXPECT_NE(bad.error().localizedDescription.find("bad.plist"), std::string::npos);

    testsupport::writeFile(dir / "ok.plist", writeXMLPropertyList(Value(Dictionary{{"k", Value(1)}})).value());
    auto ok = readDictionaryFile(dir / "ok.plist");
    ASSERT_TRUE(ok);
    EXPECT_EQ(Value(*ok), Value(Dictionary{{"k", Value(1)}}));

    // Neither way of writing creates missing parent folders; both report failure.
    EXPECT_FALSE(writeXMLPropertyListToPath(Value(1), dir / "no/such/folder/x.plist"));
    EXPECT_FALSE(writeXMLPropertyListAtomically(Value(1), dir / "no/such/folder/x.plist"));
}

// The report of "entitlement check" is written an element at a time: it must be the whole
// document's bytes, and refuse what the whole would refuse with the same message, writing nothing.
TEST(XMLArrayDocumentWriter, WritesTheBytesOfTheWholeDocument) {
    Dictionary record{{"summary", Value("a < b & c")}, {"elements", Value(Array{Value(1), Value(Dictionary{})})}};
    // With no elements at all, finish alone has to produce the complete document, opening part
    // included. The last case mixes containers and scalars, so the indentation of an element must
    // not depend on the one before it.
    const std::vector<Array> cases = {{}, {Value(record)}, {Value(record), Value(Array{}), Value("x"), Value(2.5), Value(Data{1, 2, 3})}};
    for (const auto& elements : cases) {
        XMLArrayDocumentWriter writer("Diagnostics");
        std::string out;
        // Each call appends to the same string, and the text is a complete document only after
        // finish, so the comparison waits until then.
        for (const auto& element : elements) ASSERT_TRUE(writer.append(element, out));
        ASSERT_TRUE(writer.finish(out));
        EXPECT_EQ(out, writeXMLPropertyList(Value(Dictionary{{"Diagnostics", Value(elements)}})).value());
    }
}

TEST(XMLArrayDocumentWriter, RefusesAnElementAsTheWholeDocumentWouldAndGoesOn) {
    Value good(Dictionary{{"summary", Value("fine")}});
    Value bad(Dictionary{{"summary", Value(std::string("bell \x07"))}});
    // A refusal is tried on the very first element and after two good ones. With 0 the output must
    // stay empty, without even the document's opening; with 2 the message has to count the
    // elements already written, as the whole document's would, to name the same place.
    for (std::size_t before : {0, 2}) {
        XMLArrayDocumentWriter writer("Diagnostics");
        std::string out;
        Array kept;
        for (std::size_t i = 0; i < before; ++i) {
            ASSERT_TRUE(writer.append(good, out));
            kept.push_back(good);
        }
        std::string was = out;
        auto refused = writer.append(bad, out);
        ASSERT_FALSE(refused);
        EXPECT_EQ(out, was) << "nothing of the refused element is written";
        Array whole = kept;
        whole.push_back(bad);
        // The expected message is taken from writing the same elements in one go, so the two
        // writers are held to each other and not to a fixed text.
        auto wholeRefused = writeXMLPropertyList(Value(Dictionary{{"Diagnostics", Value(whole)}}));
        ASSERT_FALSE(wholeRefused);
        EXPECT_EQ(refused.error().localizedDescription, wholeRefused.error().localizedDescription);
        EXPECT_EQ(refused.error().code, kPropertyListUnwritableError);
        // The writer stays usable after a refusal. The refused element must leave no trace in its
        // state either, since the finished text has to equal a document made of the good elements
        // only.
        ASSERT_TRUE(writer.append(good, out));
        ASSERT_TRUE(writer.finish(out));
        kept.push_back(good);
        EXPECT_EQ(out, writeXMLPropertyList(Value(Dictionary{{"Diagnostics", Value(kept)}})).value());
    }
}

}  // namespace
