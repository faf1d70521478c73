// The binary reader: files written by an independent writer (Python's plistlib), hand-built files
// for each object form, and damaged files that must give an error with a reason, quickly.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "BinaryBuilder.h"
#include "PropertyList/BinaryReader.h"
#include "PropertyList/PropertyList.h"
#include "support/TestSupport.h"

using namespace veyla;
using namespace veyla::plist;
using namespace plisttest;

namespace {

// A dictionary {"A": "B"} with the given reference and offset sizes.
std::string smallDict(unsigned refSize = 1, unsigned offsetSize = 1) {
    // Object 0 is the dictionary, 1 its key and 2 its value. With the default sizes the file has
    // 50 bytes: 8 of header, 7 of objects, 3 of offset table and 32 of trailer.
    return buildBinary({{dictObject({1}, {2}, refSize), asciiObject("A"), asciiObject("B")}, 0, refSize, offsetSize});
}

TEST(BinaryPropertyList, ReadsWhatPlistlibWrites) {
    // The values sit on the edges of the encodings: both ends of the signed range, UINT64_MAX,
    // integers on either side of a width change (255 and 256), strings and data too long for a
    // length in the marker, and three equal arrays.
    Value original(Dictionary{
        {"ascii", Value("plain")},
        {"unicode \xC3\xBC", Value("caf\xC3\xA9 \xE2\x98\x83 \xF0\x9D\x95\xA2 \xF0\x9F\x91\x8D")},  // UTF-16 with a surrogate pair
        {"empty", Value("")},
        {"long", Value(std::string(300, 'x'))},
        {"int min", Value(Integer::fromSigned(INT64_MIN))},
        {"int max", Value(Integer::fromSigned(INT64_MAX))},
        {"uint max", Value(Integer::fromUnsigned(UINT64_MAX))},  // a 16-byte integer
        {"small", Value(Array{Value(0), Value(255), Value(256), Value(65536), Value(-1)})},
        {"real", Value(0.1)},
        {"integral real", Value(3.0)},
        {"infinity", Value(std::numeric_limits<double>::infinity())},
        {"bools", Value(Array{Value(true), Value(false)})},
        {"date", Value(Date{-100})},
        {"data", Value(Data(70000, 0x5A))},
        {"shared", Value(Array{Value(Array{Value(1)}), Value(Array{Value(1)}), Value(Array{Value(1)})})},
        {"nested", Value(Dictionary{{"d", Value(Dictionary{{"e", Value(Array{})}})}})},
    });
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "in.plist", writeXMLPropertyList(original).value());
    testsupport::ProcessOptions options;
    options.argv0 = "python3";
    // Python reads our XML and writes the same values back as binary, so the bytes read below come
    // from an encoder that shares no code with this reader or with BinaryBuilder.
    auto r = testsupport::runProcess(
        "python3",
        {"-c", "import plistlib,sys; plistlib.dump(plistlib.load(open(sys.argv[1],'rb')), open(sys.argv[2],'wb'), fmt=plistlib.FMT_BINARY)",
         dir / "in.plist", dir / "out.bplist"},
        options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string bytes = testsupport::readFile(dir / "out.bplist");
    // Without this check a script that copied the XML through would still pass the comparison
    // below, and the binary reader would not have been tested.
    ASSERT_TRUE(bytes.starts_with("bplist00"));
    auto back = readPropertyList(bytes);
    ASSERT_TRUE(back) << back.error().localizedDescription;
    EXPECT_EQ(*back, original);
    // Equality of the whole tree does not show here whether 3.0 came back as a real or as the
    // integer 3, so the kind is asked for directly.
    EXPECT_TRUE(lookup(back->dictionary(), {"integral real"})->isReal());
    EXPECT_TRUE(lookup(back->dictionary(), {"uint max"})->integer().isUnsignedBeyondInt64);
}

TEST(BinaryPropertyList, ObjectForms) {
    struct Case {
        const char* what;
        // Object 0 is the top object, as the loop below passes 0 for top; the others are there to
        // be referred to.
        std::vector<std::string> objects;
        Value expected;
        // This goes into the trailer and has to equal the width the case passed to arrayObject or
        // dictObject, or the references would be split at the wrong bytes.
        unsigned refSize = 1;
    };
    // A literal with a zero byte needs an explicit length, as for 11 01 00, or the string would
    // end at the zero. The 16-byte negative is sign-extended: a high half of all ones over 1 << 63
    // is -2^63. The float case expects 2.71828f widened to double, which differs from the double
    // 2.71828. The UTF-16 string has three characters but four units, since the last one needs a
    // surrogate pair, and its length counts units. Both keys of the "dict" case refer to the same
    // value, object 3.
    const Case cases[] = {
        {"1-byte int", {"\x10\xFF"}, Value(255)},
        {"2-byte int", {std::string("\x11\x01\x00", 3)}, Value(256)},
        {"4-byte int", {"\x12\xFF\xFF\xFF\xFF"}, Value(4294967295u)},
        {"8-byte int", {intObject(-5)}, Value(-5)},
        {"16-byte unsigned", {int16Object(0, UINT64_MAX)}, Value(Integer::fromUnsigned(UINT64_MAX))},
        {"16-byte negative", {int16Object(UINT64_MAX, std::uint64_t{1} << 63)}, Value(Integer::fromSigned(INT64_MIN))},
        {"float", {floatObject(2.71828f)}, Value(static_cast<double>(2.71828f))},
        {"double", {realObject(-0.5)}, Value(-0.5)},
        {"date", {dateObject(1.5)}, Value(Date{1.5})},
        {"true", {"\x09"}, Value(true)},
        {"false", {"\x08"}, Value(false)},
        {"data", {dataObject("abc")}, Value(Data{'a', 'b', 'c'})},
        {"long data", {dataObject(std::string(20, 'z'))}, Value(Data(20, 'z'))},
        {"ascii", {asciiObject("hello, world!!!!")}, Value("hello, world!!!!")},
        {"utf16", {utf16Object(u"\u00E9\u2603\U0001D562")}, Value("\xC3\xA9\xE2\x98\x83\xF0\x9D\x95\xA2")},
        {"array", {arrayObject({1, 2, 1}), intObject(1), asciiObject("x")}, Value(Array{Value(1), Value("x"), Value(1)})},
        {"dict", {dictObject({1, 2}, {3, 3}), asciiObject("b"), utf16Object(u"a"), "\x09"},
         Value(Dictionary{{"a", Value(true)}, {"b", Value(true)}})},
        {"repeated key keeps the last", {dictObject({1, 1}, {2, 3}), asciiObject("k"), intObject(1), intObject(2)},
         Value(Dictionary{{"k", Value(2)}})},
        {"3-byte refs", {dictObject({1}, {2}, 3), asciiObject("A"), asciiObject("B")}, Value(Dictionary{{"A", Value("B")}}), 3},
    };
    for (const auto& c : cases) {
        // One-byte offsets reach up to 255, so the objects of a case must start within the first
        // 256 bytes of the file.
        auto v = readPropertyList(buildBinary({c.objects, 0, c.refSize, 1}));
        ASSERT_TRUE(v) << c.what << ": " << v.error().localizedDescription;
        EXPECT_EQ(*v, c.expected) << c.what;
        // Compared apart from equality, so that a value read as another kind is noticed even where
        // the two compare equal.
        EXPECT_EQ(v->kind(), c.expected.kind()) << c.what;
    }
    // Widths 3 and 5 match no machine integer, so the reader has to assemble offsets byte by byte
    // rather than load them as a fixed type.
    for (unsigned offsetSize : {1u, 2u, 3u, 5u, 8u}) {
        auto v = readPropertyList(smallDict(1, offsetSize));
        ASSERT_TRUE(v) << offsetSize << ": " << v.error().localizedDescription;
        EXPECT_EQ(*v, Value(Dictionary{{"A", Value("B")}}));
    }
}

struct MalformedCase {
    // The bytes are a std::string because they contain zeros. The reason is a fragment that the
    // error message must contain, not the whole message.
    std::string what, bytes, reason;
};

// Damaged files, each with the reason its error must give.
std::vector<MalformedCase> malformedCases() {
    std::string good = smallDict();
    // The offset size is 26 bytes from the end and the reference size 25, as three 8-byte fields,
    // 24 bytes in total, follow them.
    auto withTrailerByte = [&](std::size_t fromEnd, char byte) {
        std::string s = good;
        s[s.size() - fromEnd] = byte;
        return s;
    };
    auto withTrailerField = [&](std::size_t at, std::uint64_t v) {  // at: 8 count, 16 top, 24 table offset
        std::string s = good;
        // The trailer is the last 32 bytes, and the replacement has the length of the field, so
        // the file keeps its size and the other fields keep their places.
        s.replace(s.size() - 32 + at, 8, bigEndian(v, 8));
        return s;
    };
    // One-byte references and offsets with a correct table and trailer, so that the fault lies in
    // the objects or in the top number given.
    auto single = [](std::vector<std::string> objects, std::uint64_t top = 0) { return buildBinary({std::move(objects), top, 1, 1}); };
    // Many cases sit just past a limit. The good file has objects 0 to 2, so top object 3 is the
    // first one missing. A count of 40 would need the table to run from byte 15 to 55 in a file of
    // 50. The 16-byte integer with a high half of 1 is 2^64, one more than UINT64_MAX. A length of
    // eight FF bytes is -1 when taken as signed, hence "negative length". In "bad length marker"
    // 5F promises an integer for the length, but 23 begins a real.
    return {
        {"other version", "bplist01" + good.substr(8), "unsupported binary property list version"},
        {"header only", "bplist00", "shorter than a header and a trailer"},
        {"offset size 0", withTrailerByte(26, 0), "offset size 0"},
        {"offset size 9", withTrailerByte(26, 9), "offset size 9"},
        {"reference size 0", withTrailerByte(25, 0), "object reference size 0"},
        {"no objects", withTrailerField(8, 0), "no objects"},
        {"huge object count", withTrailerField(8, std::uint64_t{1} << 63), "does not fit"},
        {"object count past the table", withTrailerField(8, 40), "does not fit"},
        {"top object beyond", withTrailerField(16, 3), "top object 3 beyond"},
        {"table offset beyond", withTrailerField(24, 1u << 30), "outside the file"},
        {"table offset in the header", withTrailerField(24, 2), "outside the file"},
        {"offset into the trailer", buildBinary({{"\x09"}, 0, 1, 1}).replace(9, 1, "\x7f"), "outside the object area"},
        {"reference out of range", single({arrayObject({1, 5}), "\x09"}), "reference to object 5 of 2"},
        {"array contains itself", single({arrayObject({0})}), "cyclic reference"},
        {"dictionaries contain each other",
         single({dictObject({2}, {1}), dictObject({2}, {0}), asciiObject("k")}), "cyclic reference"},
        {"huge array count", single({sizedHeader(0xA, std::uint64_t{1} << 40) + "\x00"}), "run past the object area"},
        {"huge dictionary count", single({sizedHeader(0xD, 0xFFFFFFFF)}), "run past the object area"},
        {"huge string length", single({sizedHeader(0x5, std::uint64_t{1} << 62)}), "runs past the object area"},
        {"huge utf16 length", single({sizedHeader(0x6, std::uint64_t{1} << 62)}), "runs past the object area"},
        {"huge data length", single({sizedHeader(0x4, 0xFFFFFFFFFFFFFFFF)}), "negative length"},
        {"data past the end", single({sizedHeader(0x4, 100) + "abc"}), "data runs past the object area"},
        {"bad length marker", single({"\x5F\x23" + std::string(8, '\0')}), "malformed length"},
        {"truncated int", single({"\x13\x01"}), "truncated"},
        {"int of 32 bytes", single({"\x15" + std::string(32, '\0')}), "unknown object marker 0x15"},
        {"16-byte int out of range", single({int16Object(1, 0)}), "integer out of range"},
        {"non-string key", single({dictObject({1}, {1}), intObject(1)}), "is not a string"},
        {"non-ASCII in an ASCII string", single({asciiObject("caf\xE9")}), "non-ASCII byte"},
        {"lone surrogate", single({utf16Object(u"a\xD800z")}), "unpaired UTF-16 surrogate"},
        {"lone low surrogate", single({utf16Object(std::u16string(1, u'\xDC00'))}), "unpaired UTF-16 surrogate"},
        {"null", single({std::string(1, '\0')}), "null objects are not supported"},
        {"fill", single({"\x0F"}), "fill bytes"},
        {"uid", single({"\x80\x07"}), "UID objects are not supported"},
        {"set", single({"\xC1\x00"}), "set objects are not supported"},
        {"unknown marker", single({"\x70"}), "unknown object marker 0x70"},
        {"real of 2 bytes", single({"\x21\x00\x00"}), "unknown object marker 0x21"},
    };
}

// A file with every kind of object the reader accepts.
std::string everyKindFile() {
    // The dictionary's keys are objects 1 to 3 and its values 4 to 6, and the array, object 4,
    // holds 7 to 9. Each object is thus reached from the top, so damage to one of them is met
    // while reading.
    return buildBinary({{dictObject({1, 2, 3}, {4, 5, 6}), asciiObject("a"), utf16Object(u"b\u00E9"), asciiObject("c"),
                         arrayObject({7, 8, 9}), dataObject("xyz"), dateObject(3), intObject(-7), realObject(1.25), "\x09"},
                        0, 1, 1});
}

TEST(BinaryPropertyList, MalformedInputsGiveAReason) {
    for (const auto& c : malformedCases()) {
        auto v = readPropertyList(c.bytes);
        ASSERT_FALSE(v) << c.what;
        EXPECT_EQ(v.error().domain, QuPropertyListErrorDomain) << c.what;
        // Searching for a fragment lets the message carry more context, such as object numbers,
        // while still proving that the intended check refused the file and not an earlier one.
        EXPECT_NE(v.error().localizedDescription.find(c.reason), std::string::npos)
            << c.what << "\n got: " << v.error().localizedDescription;
    }
}

TEST(BinaryPropertyList, EveryTruncationIsAnError) {
    // A file with every kind of object, cut at each length, and with each byte flipped: never a crash.
    std::string full = everyKindFile();
    // The undamaged file must be accepted first, or the failures below would prove nothing about
    // the cuts.
    ASSERT_TRUE(readPropertyList(full));
    // A cut removes the end of the trailer, so the last 32 bytes left are a mix of objects, table
    // and trailer. Lengths start at 0, which covers empty input.
    for (std::size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(readPropertyList(full.substr(0, n))) << n;
    // The eight header bytes are left alone so that the damaged data still goes to the binary
    // reader. The three masks change the lowest bit, the highest bit and the whole byte.
    for (std::size_t i = 8; i < full.size(); ++i) {
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string damaged = full;
            damaged[i] = static_cast<char>(damaged[i] ^ flip);
            (void)readPropertyList(damaged);  // may be accepted; must not crash (the sanitizer build checks)
        }
    }
}

TEST(BinaryPropertyList, DeepNestingIsRejectedWithoutRecursion) {
    auto chain = [](std::size_t depth) {
        std::vector<std::string> objects;
        // Array i holds just array i + 1, and the last one is empty, so chain(3) is three arrays
        // deep. Writing the bound as i + 1 < depth avoids the wrap of depth - 1 at zero.
        for (std::size_t i = 0; i + 1 < depth; ++i) objects.push_back(arrayObject({i + 1}, 2));
        objects.push_back(arrayObject({}, 2));
        // 50000 objects need two-byte references, and at about 3 bytes each they take some 150000
        // bytes, more than two-byte offsets can address.
        return buildBinary({objects, 0, 2, 4});
    };
    // The limit itself is still accepted and one level more is refused, which pins the boundary
    // exactly. The depth of 50000 stands for input far beyond it.
    EXPECT_TRUE(readPropertyList(chain(kMaxNestingDepth)));
    for (std::size_t depth : {kMaxNestingDepth + 1, std::size_t{50000}}) {
        auto v = readPropertyList(chain(depth));
        ASSERT_FALSE(v) << depth;
        EXPECT_NE(v.error().localizedDescription.find("nested deeper than 512"), std::string::npos)
            << v.error().localizedDescription;
    }
}

TEST(BinaryPropertyList, SharedReferencesCannotExpandWithoutBound) {
    // Object i is an array holding object i+1 sixteen times: a file of under 2 KB that describes
    // 16^60 values. The reader must give up quickly instead of exhausting memory.
    std::vector<std::string> objects;
    // References to 16 entries take 19 bytes an array: marker, two bytes of length and 16
    // references. The graph has no cycle and is only 60 arrays deep, so neither the cycle check
    // nor the depth limit would stop it; the expansion itself has to be bounded.
    for (std::uint64_t i = 0; i < 60; ++i) objects.push_back(arrayObject(std::vector<std::uint64_t>(16, i + 1)));
    objects.push_back(asciiObject(std::string(100, 'x')));
    // The objects take about 1250 bytes, so offsets need two bytes.
    std::string bomb = buildBinary({objects, 0, 1, 2});
    auto start = std::chrono::steady_clock::now();
    auto v = readPropertyList(bomb);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().localizedDescription.find("shared references expand"), std::string::npos)
        << v.error().localizedDescription;
    // The bound is loose to allow for slow or instrumented builds; a reader that really expanded
    // the references would not come near finishing.
    EXPECT_LT(elapsed, std::chrono::seconds(30));

    // Moderate sharing, as writers that fold equal objects produce, is read in full.
    objects.clear();
    // Three levels of 16 make 16^3 = 4096 leaves from four stored objects, which must stay below
    // the limit that stops the file above.
    for (std::uint64_t i = 0; i < 3; ++i) objects.push_back(arrayObject(std::vector<std::uint64_t>(16, i + 1)));
    objects.push_back(asciiObject("leaf"));
    auto shared = readPropertyList(buildBinary({objects, 0, 1, 1}));
    ASSERT_TRUE(shared) << shared.error().localizedDescription;
    EXPECT_EQ(shared->array().size(), 16u);
    // The last entry at each level is followed down, so a reader that stopped expanding partway
    // would be caught.
    EXPECT_EQ(shared->array()[15].array()[15].array()[15], Value("leaf"));
}

// Larger than the default window of pieces, so pieces are replaced as it is read, with objects
// across piece boundaries, a data object larger than a piece, keys that every record shares, and
// records that share objects stored far behind them.
std::string largeFile() {
    // Objects 0 to 4 are the top array, the three keys and the large data object. Records start at
    // 5 and take four objects each, so record r begins at 5 + 4 * r.
    constexpr std::uint64_t kRecords = 6000, kFirstRecord = 5;
    std::vector<std::string> objects{"", asciiObject("name"), utf16Object(u"titl\u00E9"), asciiObject("blob"),
                                     dataObject(std::string(100000, 'q'))};
    std::vector<std::uint64_t> top;
    for (std::uint64_t r = 0; r < kRecords; ++r) {
        std::uint64_t at = objects.size();
        top.push_back(at);
        // Records 7, 1007, 2007 and so on use the 100000-byte object. Where r % 97 is 3, from
        // record 197 on, the blob is that of the record 100 before: record 197 refers to object 5
        // + 4 * 97 + 3 = 396. The others use their own, which is stored in either case, so the
        // numbering stays regular.
        std::uint64_t blob = r % 1000 == 7 ? 4 : r % 97 == 3 && r > 100 ? kFirstRecord + 4 * (r - 100) + 3 : at + 3;
        objects.push_back(dictObject({1, 2, 3}, {at + 1, at + 2, blob}, 4));
        // Lengths vary from record to record so that objects start at ever different places within
        // a piece and many straddle a boundary.
        objects.push_back(asciiObject("record " + std::to_string(r) + std::string(150 + r % 111, '.')));
        objects.push_back(utf16Object(u"\u65e5\u672c " + std::u16string(r % 40, u'\u00FC') + u"\U0001F44D"));
        objects.push_back(dataObject(std::string(16 + r % 48, static_cast<char>(r))));
    }
    // The top array can be filled in only now that the record numbers are known; until here an
    // empty string kept its place as object 0.
    objects[0] = arrayObject(top, 4);
    return buildBinary({std::move(objects), 0, 4, 4});
}

// The windowed reader over bytes in memory, as a file would serve them.
Result<Value> readWindowed(const std::string& bytes, ReadWindow window) {
    // It follows the rules of pread: a short count near the end and 0 at or past it. The lambda
    // holds a reference to bytes, so it must not outlive this call.
    ReadAt readAt = [&](std::uint64_t offset, char* buf, std::size_t size) -> ssize_t {
        // This has to come before the subtraction below, which would wrap around for an offset
        // past the end.
        if (offset >= bytes.size()) return 0;
        std::size_t n = std::min<std::size_t>(size, bytes.size() - offset);
        std::memcpy(buf, bytes.data() + offset, n);
        return static_cast<ssize_t>(n);
    };
    return readBinaryPropertyList(bytes.size(), readAt, "/the/file", window);
}

void expectSameResult(const Result<Value>& got, const Result<Value>& expected, const std::string& what) {
    // A failed assertion leaves this helper but not the calling test, so the remaining inputs are
    // still compared. When the outcomes differ, the message shows the error of whichever side
    // failed.
    ASSERT_EQ(got.has_value(), expected.has_value())
        << what << ": " << (got ? expected.error().localizedDescription : got.error().localizedDescription);
    if (expected) {
        EXPECT_EQ(*got, *expected) << what;
        return;
    }
    EXPECT_EQ(got.error().domain, expected.error().domain) << what;
    EXPECT_EQ(got.error().code, expected.error().code) << what;
    // The full text must match, so the windowed reader has to find the same fault first and
    // describe it in the same words.
    EXPECT_EQ(got.error().localizedDescription, expected.error().localizedDescription) << what;
}

TEST(BinaryPropertyList, ReadThroughAWindowAcceptsAndRefusesAsInMemory) {
    // Tiny windows put nearly every object across pieces, in the scratch buffer, or in a piece
    // that is replaced before the object after it is read.
    const ReadWindow tiny[] = {{1, 1}, {4, 2}, {16, 4}, ReadWindow{}};
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& c : malformedCases()) inputs.emplace_back(c.what, c.bytes);
    std::string full = everyKindFile();
    // The bound includes full.size(), so the undamaged file is among the inputs and success is
    // compared as well as failure.
    for (std::size_t n = 0; n <= full.size(); ++n) inputs.emplace_back("cut at " + std::to_string(n), full.substr(0, n));
    for (std::size_t i = 8; i < full.size(); ++i) {
        std::string damaged = full;
        // 0x81 changes the lowest and the highest bit together, a pattern the truncation test
        // above does not use.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x81);
        inputs.emplace_back("byte " + std::to_string(i) + " flipped", damaged);
    }
    for (const auto& [what, bytes] : inputs) {
        // The in-memory reader supplies the expected result, so no input needs a hand-written
        // answer, whether it is accepted or not.
        auto expected = readBinaryPropertyList(bytes);
        for (const ReadWindow& w : tiny)
            expectSameResult(readWindowed(bytes, w), expected, what + ", pieces of " + std::to_string(w.pieceSize));
    }

    std::string large = largeFile();
    auto expected = readBinaryPropertyList(large);
    ASSERT_TRUE(expected) << expected.error().localizedDescription;
    ASSERT_EQ(expected->array().size(), 6000u);
    // Record 7 refers to the large data object, which is longer than 24 pieces of 4096 bytes, so
    // it must be put together from many pieces.
    EXPECT_EQ(expected->array()[7].dictionary().find("blob")->second.data().size(), 100000u);
    for (const ReadWindow& w : {ReadWindow{}, ReadWindow{4096, 2}, ReadWindow{1024, 3}})
        expectSameResult(readWindowed(large, w), expected, "large file, pieces of " + std::to_string(w.pieceSize));
}

// Records that refer to integers stored once, far behind them, as writers store equal values:
// numbers of every width and sign, those a slot of 32 bits cannot hold among them, and objects
// between them that are no integers, each also referred to where an integer was read before.
TEST(BinaryPropertyList, SharedIntegersReadThroughAWindowAreTheSameValues) {
    // The values around INT32_MAX and INT32_MIN lie on both sides of what 32 bits hold: INT32_MAX
    // + 1 and INT32_MIN - 1 are the first that do not fit.
    const std::int64_t numbers[] = {0, 1, -1, 255, 256, -129, 65535, INT32_MAX, INT32_MIN, INT32_MIN + 1,
                                    std::int64_t{INT32_MAX} + 1, std::int64_t{INT32_MIN} - 1, INT64_MAX, INT64_MIN};
    std::vector<std::string> objects{"", asciiObject("n"), asciiObject("u"), asciiObject("r"), asciiObject("text")};
    std::vector<std::uint64_t> pool;
    for (std::int64_t n : numbers) {
        pool.push_back(objects.size());
        objects.push_back(intObject(n));
    }
    pool.push_back(objects.size());
    objects.push_back(int16Object(0, UINT64_MAX));  // above INT64_MAX
    pool.push_back(objects.size());
    // The last of the pool's 16 entries is a real, so the same keys lead sometimes to an integer
    // and sometimes not.
    objects.push_back(realObject(2.5));
    std::vector<std::uint64_t> top;
    for (std::uint64_t r = 0; r < 3000; ++r) {
        std::uint64_t at = objects.size();
        top.push_back(at);
        // A record is three objects: the dictionary, its own number and its text. Ten records are
        // therefore 30 objects, and record 10, at object 51, refers to object 22, the number of
        // record 0.
        std::uint64_t own = at + 1, text = at + 2;
        // From the eleventh record on, "u" is the number of the record ten before.
        std::uint64_t u = r >= 10 ? own - 30 : own;
        // As 7 has no factor in common with the pool size of 16, "r" goes through the whole pool
        // in another order than "n": record 0 has entries 0 and 3, record 1 entries 1 and 10.
        objects.push_back(dictObject({1, 2, 3, 4}, {pool[r % pool.size()], u, pool[(r * 7 + 3) % pool.size()], text}, 4));
        // The numbers are distinct, so reading a wrong one shows up. They start at -7 and exceed
        // INT32_MAX from record 2148 on.
        objects.push_back(intObject(static_cast<std::int64_t>(r) * 1000003 - 7));
        // At 200 bytes or more a record, the text puts some 2000 bytes between a number and the
        // later reference to it, many times the smaller pieces used below.
        objects.push_back(asciiObject(std::string(200 + r % 50, static_cast<char>('a' + r % 26))));
    }
    // The same with one more record whose key is a number read many times before: refused alike.
    std::vector<std::string> withBadKey = objects;
    std::vector<std::uint64_t> badTop = top;
    // The number is taken before the push, so it is that of the dictionary about to be added. Its
    // key is pool[0], the integer 0, which earlier records have read as a value many times.
    badTop.push_back(withBadKey.size());
    withBadKey.push_back(dictObject({pool[0]}, {pool[0]}, 4));
    withBadKey[0] = arrayObject(badTop, 4);
    objects[0] = arrayObject(top, 4);
    std::string file = buildBinary({std::move(objects), 0, 4, 4}), bad = buildBinary({std::move(withBadKey), 0, 4, 4});
    auto expected = readBinaryPropertyList(file), refused = readBinaryPropertyList(bad);
    ASSERT_TRUE(expected) << expected.error().localizedDescription;
    EXPECT_EQ(expected->array()[0].dictionary().at("n"), Value(0));
    // The "n" of record r is pool entry r % 16, so records 13 and 14 have the two extremes,
    // INT64_MIN and UINT64_MAX.
    EXPECT_EQ(expected->array()[13].dictionary().at("n"), Value(INT64_MIN));
    EXPECT_EQ(expected->array()[14].dictionary().at("n"), Value(Integer::fromUnsigned(UINT64_MAX)));
    // Record 2999 takes its "u" from record 2989, a number too large for a signed 32-bit integer.
    EXPECT_EQ(expected->array()[2999].dictionary().at("u"), Value(std::int64_t{2989} * 1000003 - 7));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().localizedDescription.find("is not a string"), std::string::npos);
    for (const ReadWindow& w : {ReadWindow{}, ReadWindow{4096, 2}, ReadWindow{64, 3}, ReadWindow{1, 1}}) {
        expectSameResult(readWindowed(file, w), expected, "pieces of " + std::to_string(w.pieceSize));
        expectSameResult(readWindowed(bad, w), refused, "a number as a key, pieces of " + std::to_string(w.pieceSize));
    }
}

TEST(BinaryPropertyList, AFileThatShrinksOrFailsWhileReadIsAnError) {
    std::string large = largeFile();
    const std::uint64_t size = large.size();
    struct Case {
        const char* what;
        std::size_t keptAfterFirstRead;  // the file's length once the first read (the trailer's) is done
        int error = 0;                   // or every later read fails with this errno
        const char* expected;
    };
    const Case cases[] = {
        {"cut to nothing", 0, 0, "(it changed while being read)"},
        {"cut inside the objects", large.size() / 2, 0, "(it changed while being read)"},
        {"cut inside the offset table", large.size() - 100, 0, "(it changed while being read)"},
        {"a failing disk", large.size(), EIO, "read /the/file: Input/output error"},
    };
    for (const auto& c : cases) {
        std::string content = large;
        int reads = 0;
        ReadAt readAt = [&](std::uint64_t offset, char* buf, std::size_t length) -> ssize_t {
            // The counter is 0 on the first call, which sees the whole file; the second call cuts
            // it before reading. For the failing disk the length kept is the full one, so nothing
            // is cut.
            if (reads++ == 1) content.resize(c.keptAfterFirstRead);
            // The counter has already been raised, so it is 1 during the first call and the
            // failure begins with the second.
            if (reads > 1 && c.error) {
                errno = c.error;
                return -1;
            }
            if (offset >= content.size()) return 0;
            std::size_t n = std::min<std::size_t>(length, content.size() - offset);
            std::memcpy(buf, content.data() + offset, n);
            return static_cast<ssize_t>(n);
        };
        auto v = readBinaryPropertyList(size, readAt, "/the/file");
        ASSERT_FALSE(v) << c.what;
        // A failed read is reported as a POSIX error, while a file that became too short counts as
        // an invalid property list.
        EXPECT_EQ(v.error().domain, c.error ? QuPOSIXErrorDomain : QuPropertyListErrorDomain) << c.what;
        EXPECT_NE(v.error().localizedDescription.find(c.expected), std::string::npos)
            << c.what << "\n got: " << v.error().localizedDescription;
        if (!c.error) {
            EXPECT_TRUE(v.error().localizedDescription.starts_with("invalid binary property list: ")) << c.what;
        }
    }

    // A real file cut after its size was taken (between opening and reading it).
    testsupport::TempDir dir;
    // Even one missing byte must be noticed: size - 1 leaves everything but the last byte of the
    // trailer.
    for (std::uint64_t kept : {std::uint64_t{0}, size / 2, size - 1}) {
        // The file is written again for each length, since the round before cut it.
        testsupport::writeFile(dir / "cut.plist", large);
        int fd = ::open((dir / "cut.plist").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kept)), 0);
        // The old size is passed on purpose, as a caller would have it from before the cut.
        auto v = readBinaryPropertyListFile(fd, size, dir / "cut.plist");
        ::close(fd);
        ASSERT_FALSE(v) << kept;
        EXPECT_EQ(v.error().localizedDescription, "invalid binary property list: the file is shorter than the " +
                                                      std::to_string(size) +
                                                      " bytes it had when opened (it changed while being read)");
    }
}

TEST(BinaryPropertyList, ReadsInterruptedOrShortAreResumed) {
    std::string large = largeFile();
    auto expected = readBinaryPropertyList(large);
    ASSERT_TRUE(expected);
    for (bool interrupt : {false, true}) {
        int calls = 0;
        ReadAt readAt = [&](std::uint64_t offset, char* buf, std::size_t length) -> ssize_t {
            // Even-numbered calls fail with EINTR, so an interruption comes before each successful
            // read. With interrupt false the counter is not touched and only the short reads
            // remain.
            if (interrupt && calls++ % 2 == 0) {
                errno = EINTR;
                return -1;
            }
            // At most 1000 bytes a call, as a read may return fewer than asked for.
            std::size_t n = std::min<std::size_t>({length, large.size() - offset, 1000});
            // Short reads apply in both rounds, so the interrupted one also has to continue a
            // partly filled buffer at the right offset.
            std::memcpy(buf, large.data() + offset, n);
            return static_cast<ssize_t>(n);
        };
        expectSameResult(readBinaryPropertyList(large.size(), readAt, "/the/file"), expected,
                         interrupt ? "interrupted" : "short reads");
    }
}

// A file large enough to be read through the window, a pipe (read whole) and a damaged large file
// all give what the same bytes give in memory, errors naming the file.
TEST(BinaryPropertyList, FilesAreReadAsTheirBytesAre) {
    // When the reader gives up early, the writer thread may still be writing to a pipe with no
    // reader. The default SIGPIPE would end the test process; ignored, the write fails with EPIPE
    // and the loop stops.
    signal(SIGPIPE, SIG_IGN);
    testsupport::TempDir dir;
    std::string large = largeFile();
    // Guards the premise of this test: if largeFile shrank below 2 MiB, the file might no longer
    // go through the window.
    ASSERT_GT(large.size(), std::size_t{1} << 21);
    std::string badTop = large;
    // The top object number is the 8 bytes that begin 16 before the end; 1 << 30 is far above the
    // 24005 objects in the file.
    badTop.replace(badTop.size() - 16, 8, bigEndian(1u << 30, 8));
    const std::pair<const char*, std::string> cases[] = {
        {"large", large},
        {"other version", "bplist01" + large.substr(8)},
        {"top object beyond", badTop},
        {"with a trailing byte", large + "x"},
    };
    for (const auto& [what, bytes] : cases) {
        std::string path = dir / "in.plist";
        testsupport::writeFile(path, bytes);
        auto expected = readPropertyList(bytes);
        // Errors from memory have no path, so it is put in front here to match what the file
        // functions report.
        if (!expected) expected.error().localizedDescription = path + ": " + expected.error().localizedDescription;
        expectSameResult(readPropertyListFile(path), expected, what);

        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        // A pipe holds far less than these 2 MB, so writing from this thread before reading would
        // block for good. The descriptor is copied into the lambda, and closing it there is what
        // gives the reader its end of file.
        std::thread writer([&, fd = fds[1]] {
            // One write may take just part of the data, so the loop goes on from what was
            // accepted.
            for (std::size_t done = 0; done < bytes.size();) {
                ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        auto piped = readPropertyListFromDescriptor(fds[0], path);
        ::close(fds[0]);
        // Joined after the read end is closed: a writer blocked on a full pipe that nobody reads
        // is woken by that close, and in the opposite order the join could wait forever.
        writer.join();
        expectSameResult(piped, expected, std::string(what) + " through a pipe");
    }
}

}  // namespace
