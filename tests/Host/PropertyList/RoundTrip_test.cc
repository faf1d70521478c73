// What the XML writer writes reads back as the same value, and what it cannot write it refuses
// rather than alter; dictionaries read in any key order; the size limit of reading.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "BinaryBuilder.h"
#include "PropertyList/PropertyList.h"
#include "Summary.h"
#include "support/TestSupport.h"

using namespace veyla;
using namespace veyla::plist;
using namespace plisttest;

namespace {

const std::string kCorpus = std::string(std::getenv("NOLT_SHARED_DIR") ? std::getenv("NOLT_SHARED_DIR") : NOLT_SHARED_DIR) +
                            "/corpus/plists";

// Equality of the data model, except that a NaN equals a NaN and a real keeps its sign of zero:
// what a round trip must preserve.
bool same(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case ValueKind::kReal:
        return std::isnan(a.real()) ? std::isnan(b.real())
                                    : a.real() == b.real() && std::signbit(a.real()) == std::signbit(b.real());
    case ValueKind::kArray: {
        if (a.array().size() != b.array().size()) return false;
        for (std::size_t i = 0; i < a.array().size(); ++i)
            if (!same(a.array()[i], b.array()[i])) return false;
        return true;
    }
    case ValueKind::kDictionary: {
        if (a.dictionary().size() != b.dictionary().size()) return false;
        for (auto ia = a.dictionary().begin(), ib = b.dictionary().begin(); ia != a.dictionary().end(); ++ia, ++ib)
            if (ia->first != ib->first || !same(ia->second, ib->second)) return false;
        return true;
    }
    default: return a == b;
    }
}

// Read, write, read: the same value, or a refusal in its own code that writes nothing.
void expectRoundTrip(const Value& value, const std::string& name, bool& refused) {
    auto xml = writeXMLPropertyList(value);
    refused = !xml;
    if (!xml) {
        EXPECT_EQ(xml.error().domain, QuPropertyListErrorDomain) << name;
        EXPECT_EQ(xml.error().code, kPropertyListUnwritableError) << name << ": " << xml.error().localizedDescription;
        return;
    }
    auto back = readPropertyList(*xml);
    ASSERT_TRUE(back) << name << ": " << back.error().localizedDescription;
    EXPECT_TRUE(same(*back, value)) << name << "\nwritten: " << summary(value) << "\nread:    " << summary(*back);
    // Writing what was read gives the same text again.
    EXPECT_EQ(writeXMLPropertyList(*back).value_or(""), *xml) << name;
}

TEST(PropertyListRoundTrip, EveryCorpusFileReadsBackAsItWasReadOrIsRefused) {
    if (!std::filesystem::is_directory(kCorpus)) GTEST_SKIP() << "no corpus at " << kCorpus;
    // No file of the corpus holds what XML 1.0 cannot carry.
    const std::set<std::string> kRefused = {};
    std::set<std::string> refusedFiles;
    std::size_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
        auto value = readPropertyListFile(entry.path().string());
        if (!value) continue;
        bool refused = false;
        expectRoundTrip(*value, entry.path().filename().string(), refused);
        if (refused) refusedFiles.insert(entry.path().filename().string());
        else ++written;
    }
    EXPECT_EQ(refusedFiles, kRefused);
    EXPECT_GT(written, 50u);
}

// Values the tests of the readers and writer use, and the corners of each kind.
TEST(PropertyListRoundTrip, ValuesAtTheCornersOfEachKind) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    Dictionary descending;
    for (int i = 300; i > 0; --i) descending.emplace("key " + std::to_string(i), Value(i));
    Value deep = Value(Array{});
    for (std::size_t i = 0; i + 2 < kMaxNestingDepth; ++i) deep = Value(Array{std::move(deep)});
    const std::pair<const char*, Value> cases[] = {
        {"reals", Value(Array{Value(0.0), Value(-0.0), Value(nan), Value(inf), Value(-inf), Value(0.1), Value(1e300),
                              Value(5e-324), Value(std::numeric_limits<double>::max()), Value(1.0)})},
        {"integers", Value(Array{Value(Integer::fromSigned(INT64_MIN)), Value(Integer::fromUnsigned(UINT64_MAX)),
                                 Value(Integer::fromUnsigned(std::uint64_t{1} << 63)), Value(0), Value(-1)})},
        {"dates", Value(Array{Value(Date{0}), Value(Date{-0.5}), Value(Date{0.1}), Value(Date{600000000.123456}),
                              Value(Date{5e-324}), Value(Date{-63113904000.0}), Value(Date{252423993599.999})})},
        {"strings", Value(Array{Value(""), Value("  leading\ttab\nnew line\r\ncrlf trailing  "), Value("<&>]]>\"'"),
                                Value("Ünïcödé — 日本語 \xF0\x9F\x98\x80"), Value("\xEF\xBF\xBD"), Value("\x7F")})},
        {"data", Value(Array{Value(Data{}), Value(Data(1000, 0xFF)), Value(Data{0, 1, 2})})},
        {"containers", Value(Dictionary{{"", Value(Array{})}, {"empty", Value(Dictionary{})}, {"b\r", Value(true)}})},
        {"300 keys", Value(descending)},
        {"nested to the limit", deep},
    };
    for (const auto& [name, value] : cases) {
        bool refused = false;
        expectRoundTrip(value, name, refused);
        EXPECT_FALSE(refused) << name;
    }
}

TEST(PropertyListRoundTrip, TheWriterRefusesWhatXMLCannotCarryAndNamesWhere) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        Value value;
        std::string message;  // the end of the refusal's description
    };
    const Case cases[] = {
        // Two keys that differ only in a control character: replacing each would make them equal.
        {Value(Dictionary{{"Extra\x01", Value(1)}, {"Extra\x02", Value(2)}}),
         "the key \"Extra\\x01\" holds the character U+0001, which XML 1.0 cannot carry"},
        {Value(Dictionary{{"list", Value(Array{Value("ok"), Value(std::string("nul\0", 4))})}}),
         "the string at \"list[1]\" holds the character U+0000, which XML 1.0 cannot carry"},
        {Value(Array{Value(Dictionary{{"a", Value(Dictionary{{"b", Value("bad \xC3 utf8")}})}})}),
         "the string at \"[0].a.b\" holds malformed UTF-8 (byte 0xC3), which XML 1.0 cannot carry"},
        {Value("surrogate \xED\xA0\x80"), "the string at the top level holds malformed UTF-8 (byte 0xED), which XML 1.0 cannot carry"},
        {Value(Dictionary{{"k", Value("\xEF\xBF\xBF")}}), "the string at \"k\" holds the character U+FFFF, which XML 1.0 cannot carry"},
        // The message quotes a key that is not valid UTF-8 in escapes, so that it is valid text itself.
        {Value(Dictionary{{"caf\xE9", Value(1)}}), "the key \"caf\\xe9\" holds malformed UTF-8 (byte 0xE9), which XML 1.0 cannot carry"},
        {Value(Dictionary{{"a\tb", Value(Dictionary{{"\xC3\xA9\x7F", Value("\x01")}})}}),
         "the string at \"a\\x09b.\xC3\xA9\\x7f\" holds the character U+0001, which XML 1.0 cannot carry"},
        {Value(Dictionary{{"when", Value(Date{nan})}}), "the date at \"when\" (nan seconds from 2001) is outside the years 1 to 9999"},
        {Value(Dictionary{{"when", Value(Date{1e300})}}),
         "the date at \"when\" (1e+300 seconds from 2001) is outside the years 1 to 9999"},
        // Its fraction rounds up to a whole second below it: written, it would read back as -1.
        {Value(Array{Value(Date{-1e-55})}),
         "the date at \"[0]\" (-9.9999999999999999e-56 seconds from 2001) lies too little below a whole second to be written exactly"},
    };
    for (const auto& c : cases) {
        auto xml = writeXMLPropertyList(c.value);
        ASSERT_FALSE(xml) << *xml;
        EXPECT_EQ(xml.error().code, kPropertyListUnwritableError);
        EXPECT_EQ(xml.error().localizedDescription, "cannot write the property list as XML: " + c.message);
    }

    // A refused save leaves the file as it was, and so does a refused write to a path.
    testsupport::TempDir dir;
    std::string path = dir / "kept.plist";
    testsupport::writeFile(path, "before");
    EXPECT_FALSE(writeXMLPropertyListAtomically(cases[0].value, path));
    EXPECT_FALSE(writeXMLPropertyListToPath(cases[0].value, path));
    EXPECT_EQ(testsupport::readFile(path), "before");
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().string(), path) << "a temporary file was left";
}

// Keys out of order and repeated far apart: sorted once, the last of equal keys kept.
TEST(PropertyListRead, DictionaryKeysInAnyOrderWithTheLastOfRepeatedKeysKept) {
    const Value expected(Dictionary{{"a", Value(5)}, {"b", Value(3)}, {"c", Value(4)}});
    std::string xml = "<plist><dict><key>b</key><integer>1</integer><key>a</key><integer>2</integer>"
                      "<key>b</key><integer>3</integer><key>c</key><integer>4</integer>"
                      "<key>a</key><integer>5</integer></dict></plist>";
    // Objects: 0 the dictionary, 1-3 the keys a b c, 4-8 the integers 1 to 5.
    std::string binary = buildBinary({{dictObject({2, 1, 2, 3, 1}, {4, 5, 6, 7, 8}), asciiObject("a"), asciiObject("b"),
                                       asciiObject("c"), intObject(1), intObject(2), intObject(3), intObject(4), intObject(5)}});
    for (const std::string& bytes : {xml, binary}) {
        auto value = readPropertyList(bytes);
        ASSERT_TRUE(value) << value.error().localizedDescription;
        EXPECT_EQ(summary(*value), summary(expected));
        // Lookups work, which they would not on entries left out of order.
        for (const char* key : {"a", "b", "c"}) EXPECT_TRUE(value->dictionary().contains(key)) << key;
    }
}

// Writes head, then filler until the reader closes the pipe (or maxBytes, so that a reader without
// a limit ends too).
void feedPipe(int fd, std::string head, char filler, std::size_t maxBytes) {
    std::string block(1 << 16, filler);
    std::size_t sent = 0;
    bool ok = ::write(fd, head.data(), head.size()) == static_cast<ssize_t>(head.size());
    while (ok && sent < maxBytes) {
        ssize_t n = ::write(fd, block.data(), block.size());
        ok = n > 0;
        sent += ok ? static_cast<std::size_t>(n) : 0;
    }
    ::close(fd);
}

TEST(PropertyListRead, EndlessInputStopsAtTheSizeLimitWithAClearError) {
    signal(SIGPIPE, SIG_IGN);
    const std::pair<std::string, char> streams[] = {
        {"bplist00", '\0'},                                    // a binary header, then zeros
        {"<?xml version=\"1.0\"?><plist><string>", 'a'},     // a text node without end
    };
    for (const auto& [head, filler] : streams) {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        std::thread writer(feedPipe, fds[1], head, filler, kMaxPropertyListBytes + (64u << 20));
        auto value = readPropertyListFromDescriptor(fds[0], "/the/pipe");
        ::close(fds[0]);
        writer.join();
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().code, kPropertyListTooLargeError) << value.error().localizedDescription;
        EXPECT_EQ(value.error().localizedDescription, "/the/pipe: larger than 256 MiB, the limit for a property list");
    }
}

}  // namespace

namespace {

// Both forms of one document: the XML writer's, and a binary file in which every string is an
// object of its own, so that sharing can only come from the reader.
struct BothForms {
    std::string xml, binary;
};

BothForms stringsDocument(const std::vector<std::string>& strings) {
    Array array;
    for (const auto& s : strings) array.emplace_back(s);
    BinaryLayout layout;
    std::vector<std::uint64_t> refs;
    layout.objects.push_back("");  // the array, filled in below
    for (const auto& s : strings) {
        refs.push_back(layout.objects.size());
        layout.objects.push_back(asciiObject(s));
    }
    layout.refSize = layout.offsetSize = 4;
    layout.objects[0] = arrayObject(refs, 4);
    return {writeXMLPropertyList(Value(std::move(array))).value(), buildBinary(layout)};
}

}  // namespace

// The readers hand out one string for repeated texts from a table of fixed size: whatever the
// table replaces or finds, every string must read back as written.
TEST(PropertyListRoundTrip, StringsReadBackExactlyWhateverTheReadersShare) {
    std::vector<std::string> strings;
    for (int i = 0; i < 20000; ++i) {
        strings.push_back(std::string("s").append(std::to_string(i)));        // distinct, far more than the table holds
        strings.push_back(std::string("tag-").append(std::to_string(i % 7)));  // repeated
        strings.push_back(std::string(static_cast<std::size_t>(i % 70), 'x'));  // empty, short, beyond what is shared
    }
    BothForms doc = stringsDocument(strings);
    for (const std::string* bytes : {&doc.xml, &doc.binary}) {
        auto back = readPropertyList(*bytes);
        ASSERT_TRUE(back) << back.error().localizedDescription;
        const Array& read = back->array();
        ASSERT_EQ(read.size(), strings.size());
        for (std::size_t i = 0; i < strings.size(); ++i) ASSERT_EQ(read[i].string(), strings[i]) << "element " << i;
        // A repeated text is one block, in the XML form by its text and in the binary by its object.
        EXPECT_EQ(read[1].string().sharesWith(read[1 + 3 * 7].string()), bytes == &doc.xml);
    }
}

TEST(PropertyListRoundTrip, RepeatedKeysAndStringObjectsShareOneBlock) {
    Value records(Array{Value(Dictionary{{"name", "one"}, {"kind", "tool"}}), Value(Dictionary{{"name", "two"}, {"kind", "tool"}})});
    auto fromXML = readPropertyList(writeXMLPropertyList(records).value());
    ASSERT_TRUE(fromXML);
    // A binary file that stores "name", "kind" and "tool" once, as writers do.
    BinaryLayout layout{{arrayObject({1, 2}), dictObject({3, 4}, {5, 6}), dictObject({3, 4}, {5, 7}), asciiObject("kind"),
                         asciiObject("name"), asciiObject("tool"), asciiObject("one"), asciiObject("two")}};
    auto fromBinary = readPropertyList(buildBinary(layout));
    ASSERT_TRUE(fromBinary) << fromBinary.error().localizedDescription;
    for (const Value* v : {&*fromXML, &*fromBinary}) {
        ASSERT_EQ(*v, records);
        const Dictionary& first = v->array()[0].dictionary();
        const Dictionary& second = v->array()[1].dictionary();
        EXPECT_TRUE(first.begin()->first.sharesWith(second.begin()->first));
        EXPECT_TRUE(first.at("kind").string().sharesWith(second.at("kind").string()));
        EXPECT_FALSE(first.at("name").string().sharesWith(second.at("name").string()));
    }
}
