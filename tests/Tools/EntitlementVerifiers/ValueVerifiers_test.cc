// The rules of the verifier classes, on verifiers made for the test (not registered in the table),
// with partners and bases wired by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <typeindex>

#include "EntitlementVerifiers/ValueVerifiers.h"
#include "support/TestRecords.h"

namespace {

using namespace nolt;
using entitlementtest::describe;
using entitlementtest::elementError;
using entitlementtest::error;
using entitlementtest::Records;
using entitlementtest::warning;
using veyla::Array;
using veyla::Value;

using Optional = std::optional<Value>;

const std::string kKey = "com.zarvo.security.test.key";
const std::string kReadOnly = "com.zarvo.security.test.thing.read-only";
const std::string kReadWrite = "com.zarvo.security.test.thing.read-write";

// Sets the key and value and nothing else. A test whose rule compares with another verifier has to
// call setReadPartner or setBase itself before it asks for diagnostics. Those setters get plain
// pointers from get(), so the other verifier's shared_ptr must stay in scope for as long as the
// pointer is used.
template <class Verifier>
std::shared_ptr<Verifier> make(const std::string& key, Optional value) {
    auto verifier = std::make_shared<Verifier>();
    verifier->setKey(key);
    verifier->setValue(std::move(value));
    return verifier;
}

// NaN compares unequal to 0 and to 1. It therefore reads as yes in ValueReadsAsYes, yet
// BooleanRule rejects it and shows it as nan.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// A date of 0 is shown as 2001-01-01T00:00:00Z, the text BooleanRule expects in its message.
const Value kDate = veyla::Date{0};
// Five bytes, one more than a full group, so the text form has to show its grouping: <deadbeef
// 01>.
const Value kData = veyla::Data{0xde, 0xad, 0xbe, 0xef, 0x01};

// A value of every kind, for rules that must reject or accept each without fault.
std::vector<Value> everyKind() {
    // Integer, real and boolean are listed apart because the rules can tell them apart. The array
    // has a number before its string, so a rule that wants strings stops at its first element. The
    // dictionary holds an empty array, which the dictionary of arrays rule accepts.
    return {Value("text"), Value(7), Value(2.5), Value(true), kDate, kData, Value(Array{Value(1), Value("x")}),
            Value(veyla::Dictionary{{"k", Value(Array{})}})};
}

// Numbers read as yes when they are not zero, and dates, data, containers and an absent value read
// as no. The string rows fit one reading: skip leading white space, at most one sign and any
// zeros, then let the next character decide. Y or T in either case or a digit 1 to 9 means yes. So
// "-0007" is yes by its 7, "00y" by its y, while "+-1" stops at the second sign and "0x1" at the
// x.
TEST(ValueReadsAsYes, FollowsTheBooleanReadingOfEachKind) {
    struct Case {
        Optional value;
        bool yes;
    };
    const Case cases[] = {
        {Value(true), true}, {Value(false), false}, {Value(1), true}, {Value(0), false}, {Value(-3), true},
        {Value(0.0), false}, {Value(-0.0), false}, {Value(0.25), true}, {Value(kNaN), true},
        {Value(veyla::Integer::fromUnsigned(UINT64_MAX)), true},
        {Value("YES"), true}, {Value("yes"), true}, {Value("y"), true}, {Value("True"), true}, {Value("t"), true},
        {Value("1"), true}, {Value("9"), true}, {Value("  \t\n+0001"), true}, {Value("-0007"), true},
        {Value("00y"), true}, {Value("Yikes"), true}, {Value(" 5 apples"), true},
        {Value("NO"), false}, {Value("no"), false}, {Value("0"), false}, {Value("000"), false}, {Value(""), false},
        {Value("   "), false}, {Value("+"), false}, {Value("+-1"), false}, {Value("0x1"), false}, {Value("false"), false},
        {Value("x1"), false},
        {std::nullopt, false}, {kDate, false}, {kData, false}, {Value(Array{Value(true)}), false},
        {Value(veyla::Dictionary{{"a", Value(true)}}), false},
    };
    for (const auto& c : cases) {
        // The absent value has to be tested before its description is asked for, since using an
        // empty optional is undefined behaviour.
        EXPECT_EQ(valueReadsAsYes(c.value), c.yes) << (c.value ? c.value->description() : std::string("(absent)"));
    }
}

// This rule is stricter than valueReadsAsYes: the strings "YES" and "1" and the number 2 all read
// as yes but are errors here. What counts for numbers is the numeric value, so 1.0 and -0.0 pass
// while 1.0000001 does not. An absent value is an error too, shown as (null).
TEST(BooleanRule, AcceptsOnlyZeroAndOneOfTheNumberKinds) {
    struct Case {
        Optional value;
        const char* shown;  // the value as the message shows it; null when it passes
    };
    const Case cases[] = {
        {Value(true), nullptr}, {Value(false), nullptr}, {Value(0), nullptr}, {Value(1), nullptr}, {Value(1.0), nullptr},
        {Value(-0.0), nullptr}, {Value(0.0), nullptr},
        {Value(2), "2"}, {Value(-1), "-1"}, {Value(0.5), "0.5"}, {Value(1.0000001), "1.0000001"}, {Value(kNaN), "nan"},
        {Value(veyla::Integer::fromUnsigned(UINT64_MAX)), "18446744073709551615"},
        {Value("YES"), "YES"}, {Value("1"), "1"}, {Value(""), ""}, {kDate, "2001-01-01T00:00:00Z"}, {kData, "<deadbeef 01>"},
        {Value(Array{Value(true)}), "(\n    YES\n)"}, {Value(veyla::Dictionary{}), "{}"}, {std::nullopt, "(null)"},
    };
    for (const auto& c : cases) {
        auto verifier = make<EntitlementValueVerifierTypeBoolean>(kKey, c.value);
        Records expected;
        // The pointer is tested, not the text. The empty string row has a non-null pointer to ""
        // and so still expects an error, with nothing after the colon.
        if (c.shown) expected.push_back(error(kKey, kKey + " needs to be a boolean (YES or NO), not: " + c.shown));
        auto records = verifier->diagnosticsForValue();
        EXPECT_EQ(records, expected) << describe(records);
    }
}

// The read-write verifier first checks whether its own value and its partner's both read as yes,
// and in that case gives the warning alone. Otherwise its own value goes through the boolean rule.
// With the partner at false, 2 gets the boolean error; with the partner at true, the same 2 gets
// only the warning.
TEST(PairOfBooleansRule, WarnsOnTheReadWriteKeyWhenBothReadAsYes) {
    const std::string both = "No need to set " + kReadOnly + " to YES when " + kReadWrite + " is set to YES";
    struct Case {
        Optional readOnly;
        Optional readWrite;
        Records expected;  // records of the read-write verifier
    };
    const Case cases[] = {
        {Value(true), Value(true), {warning(kReadWrite, both, kReadOnly)}},
        {Value(1), Value(true), {warning(kReadWrite, both, kReadOnly)}},
        // The warning replaces the boolean rule: no error for a value that is no proper boolean.
        {Value(true), Value(2), {warning(kReadWrite, both, kReadOnly)}},
        {Value("yes"), Value(" +01"), {warning(kReadWrite, both, kReadOnly)}},
        {std::nullopt, Value(true), {}},
        {Value(false), Value(true), {}},
        {Value(true), Value(false), {}},
        {Value(true), Value(0.0), {}},
        {Value(false), Value(2), {error(kReadWrite, kReadWrite + " needs to be a boolean (YES or NO), not: 2")}},
        // A kind that reads as NO gets the boolean rule.
        {Value(true), Value(Array{Value(true)}), {error(kReadWrite, kReadWrite + " needs to be a boolean (YES or NO), not: (\n    YES\n)")}},
        {Value(true), kData, {error(kReadWrite, kReadWrite + " needs to be a boolean (YES or NO), not: <deadbeef 01>")}},
    };
    for (const auto& c : cases) {
        auto readOnly = make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadOnly, c.readOnly);
        auto readWrite = make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadWrite, c.readWrite);
        // Both verifiers are of the same class, and only this call makes one of them the
        // read-write side. Without it the overlap rows would have no second value to compare with.
        readWrite->setReadPartner(readOnly.get());
        auto records = readWrite->diagnosticsForValue();
        EXPECT_EQ(records, c.expected) << describe(records);
    }
}

// No partner is set, so the string "yes" is judged by the boolean rule alone and fails, although
// it reads as yes.
TEST(PairOfBooleansRule, TheReadOnlyKeyHasOnlyTheBooleanRule) {
    auto readOnly = make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadOnly, Value("yes"));
    EXPECT_EQ(readOnly->diagnosticsForValue(), Records{error(kReadOnly, kReadOnly + " needs to be a boolean (YES or NO), not: yes")});
    // The same verifier is used again, which shows that the diagnostics follow the current value
    // and not the one judged before.
    readOnly->setValue(Value(true));
    EXPECT_TRUE(readOnly->diagnosticsForValue().empty());
}

TEST(UnsupportedKeyRule, ReportsEveryValue) {
    auto values = everyKind();
    // The list of kinds has only true for a boolean. False is added because switching an
    // unsupported key off must be reported like any other setting.
    values.push_back(Value(false));
    for (const auto& value : values) {
        auto verifier = make<EntitlementValueVerifierUnknownKey>(kKey, value);
        EXPECT_EQ(verifier->diagnosticsForValue(), Records{error(kKey, "Unsupported entitlement: " + kKey)});
    }
    // An absent value gives the same record, so the rule depends on the key alone.
    EXPECT_EQ(make<EntitlementValueVerifierUnknownKey>(kKey, std::nullopt)->diagnosticsForValue(), Records{error(kKey, "Unsupported entitlement: " + kKey)});
}

// Only kinds are checked, not contents, so an empty string and an empty array both pass. A wrong
// value as a whole gets the plain message, while a wrong member of an array gets the message with
// that element named. Arrays are not flattened: an array inside the array is itself the offending
// element, even when it holds only strings.
TEST(StringOrStringsRule, WantsAStringOrAnArrayOfStrings) {
    const std::string wrongKind = kKey + " needs to be set to a string, or an array of strings";
    // The offending element is expected twice, as text inside the summary and as the value itself,
    // so a record with the right text but another element would fail.
    auto element = [&](const Value& v, const std::string& shown) {
        return elementError(kKey, wrongKind + " (element " + shown + " isn't a string)", v);
    };
    struct Case {
        Optional value;
        Records expected;
    };
    const Case cases[] = {
        {Value("group.one"), {}},
        {Value(""), {}},
        {Value(Array{}), {}},
        {Value(Array{Value("a"), Value("b")}), {}},
        {Value(7), {error(kKey, wrongKind)}},
        {Value(true), {error(kKey, wrongKind)}},
        {kDate, {error(kKey, wrongKind)}},
        {kData, {error(kKey, wrongKind)}},
        {Value(veyla::Dictionary{{"a", Value("b")}}), {error(kKey, wrongKind)}},
        {std::nullopt, {error(kKey, wrongKind)}},
        // Only the first offending element is named.
        {Value(Array{Value("a"), Value(7), Value(true)}), {element(Value(7), "7")}},
        {Value(Array{Value(2.5)}), {element(Value(2.5), "2.5")}},
        {Value(Array{Value(Array{Value("x")})}), {element(Value(Array{Value("x")}), "(\n    x\n)")}},
        {Value(Array{kData}), {element(kData, "<deadbeef 01>")}},
    };
    for (const auto& c : cases) {
        auto verifier = make<EntitlementValueVerifierTypeStringOrStrings>(kKey, c.value);
        auto records = verifier->diagnosticsForValue();
        EXPECT_EQ(records, c.expected) << describe(records);
    }
}

// The rule checks on two levels. An entry that is no array is reported as "isn't an array", and an
// entry that is an array has its members checked for strings. The message names the element but
// not the dictionary key it was found under. In the last row the entry under a is visited before
// the one under b, although b is written first, so NO is reported and the 5 is not.
TEST(DictionaryOfArraysOfStringsRule, WantsArraysOfStringsAsValues) {
    const std::string wrongKind = kKey + " needs to be set to a dictionary of arrays of strings";
    using D = veyla::Dictionary;
    struct Case {
        Optional value;
        Records expected;
    };
    const Case cases[] = {
        {Value(D{}), {}},
        {Value(D{{"com.zarvo.Scrivlo", Value(Array{})}}), {}},
        {Value(D{{"com.zarvo.Scrivlo", Value(Array{Value("open"), Value("print")})}, {"x", Value(Array{Value("y")})}}), {}},
        {Value("text"), {error(kKey, wrongKind)}},
        {Value(Array{Value(Array{Value("a")})}), {error(kKey, wrongKind)}},
        {Value(1), {error(kKey, wrongKind)}},
        {std::nullopt, {error(kKey, wrongKind)}},
        {Value(D{{"only", Value("text")}}), {elementError(kKey, wrongKind + " (element text isn't an array)", Value("text"))}},
        {Value(D{{"a", Value(Array{Value("ok"), Value(3)})}}), {elementError(kKey, wrongKind + " (element 3 isn't a string)", Value(3))}},
        {Value(D{{"a", Value(Array{Value("ok")})}, {"b", Value(D{})}}), {elementError(kKey, wrongKind + " (element {} isn't an array)", Value(D{}))}},
        // Values are visited in ascending key order: the first problem found is reported.
        {Value(D{{"b", Value(5)}, {"a", Value(Array{Value(false)})}}), {elementError(kKey, wrongKind + " (element NO isn't a string)", Value(false))}},
    };
    for (const auto& c : cases) {
        auto verifier = make<EntitlementValueVerifierTypeDictionaryOfArraysOfStrings>(kKey, c.value);
        auto records = verifier->diagnosticsForValue();
        EXPECT_EQ(records, c.expected) << describe(records);
    }
}

// The set is not limited to strings: a lone value of another kind becomes its single member, and
// array members keep their kinds. Equality decides what is a duplicate. From 1, 1.0, "1", true, 1
// the result is 1, "1", true, because 1.0 equals 1 but the string and the boolean do not. Paths
// are not normalised, so "/b" and "/b/" both stay.
TEST(PathListsRule, ValueAsStringSetKeepsEachEqualMemberOnceInFirstAppearanceOrder) {
    struct Case {
        Optional value;
        std::vector<Value> members;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {Value("/tmp/a"), {Value("/tmp/a")}},
        {Value(5), {Value(5)}},
        {Value(Array{}), {}},
        {Value(Array{Value("/b"), Value("/a"), Value("/b"), Value("/B"), Value("/b/")}), {Value("/b"), Value("/a"), Value("/B"), Value("/b/")}},
        {Value(Array{Value(1), Value(1.0), Value("1"), Value(true), Value(1)}), {Value(1), Value("1"), Value(true)}},
        {Value(Array{Value(Array{Value("x")}), Value(Array{Value("x")})}), {Value(Array{Value("x")})}},
    };
    for (const auto& c : cases) {
        auto verifier = make<EntitlementValueVerifierFSPaths>(kKey, c.value);
        EXPECT_EQ(verifier->valueAsStringSet().members(), c.members);
    }
}

// The read-write value must first pass the string or strings rule; only then are its paths looked
// up among the partner's. The result follows the read-write order. With /b, /x, /b, /c, /7 against
// a partner of /c, 7, /b, /a, the paths found are /b and /c: the second /b is dropped, and the
// number 7 does not match the string "/7".
TEST(PathListsRule, WarnsAboutPathsBothKeysList) {
    const std::string wrongKind = kReadWrite + " needs to be set to a string, or an array of strings";
    auto overlap = [&](const std::string& shown, Array paths) {
        auto record = warning(kReadWrite,
                              kReadOnly + " contains paths that are also specified in " + kReadWrite + ", they should be removed from " + kReadOnly +
                                  ".   The paths that should be removed are: " + shown,
                              kReadOnly);
        // The overlap is one element that is itself an array, so two shared paths give [[/b, /c]]
        // and not [/b, /c].
        record.emplace("elements", Value(Array{Value(std::move(paths))}));
        return record;
    };
    struct Case {
        Optional readOnly;
        Optional readWrite;
        Records expected;
    };
    const Case cases[] = {
        {Value("/tmp/a"), Value(Array{Value("/tmp/a"), Value("/tmp/b")}), {overlap("/tmp/a", {Value("/tmp/a")})}},
        {Value("/tmp/a"), Value("/tmp/a"), {overlap("/tmp/a", {Value("/tmp/a")})}},
        // Paths are compared as they are written.
        {Value("/tmp/a"), Value(Array{Value("/tmp/a/")}), {}},
        {Value("/tmp/a/"), Value("/tmp/a"), {}},
        {Value("/TMP/a"), Value("/tmp/a"), {}},
        // Own order of first appearance, each path once; the partner's other kinds match nothing.
        {Value(Array{Value("/c"), Value(7), Value("/b"), Value("/a")}), Value(Array{Value("/b"), Value("/x"), Value("/b"), Value("/c"), Value("/7")}),
         {overlap("/b, /c", {Value("/b"), Value("/c")})}},
        {Value(7), Value(Array{Value("7")}), {}},
        {Value(veyla::Dictionary{{"/tmp/a", Value("/tmp/a")}}), Value("/tmp/a"), {}},
        {std::nullopt, Value("/tmp/a"), {}},
        {Value("/tmp/a"), Value(Array{}), {}},
        // A value of the wrong kind is reported and no overlap is looked for.
        {Value("/tmp/a"), Value(5), {error(kReadWrite, wrongKind)}},
        {Value(Array{Value("/tmp/a")}), Value(Array{Value("/tmp/a"), Value(false)}),
         {elementError(kReadWrite, wrongKind + " (element NO isn't a string)", Value(false))}},
    };
    for (const auto& c : cases) {
        auto readOnly = make<EntitlementValueVerifierFSPaths>(kReadOnly, c.readOnly);
        auto readWrite = make<EntitlementValueVerifierFSPaths>(kReadWrite, c.readWrite);
        // The partner is wired in one direction only, so the read-only verifier knows nothing of
        // the read-write one and cannot report the same overlap a second time.
        readWrite->setReadPartner(readOnly.get());
        auto records = readWrite->diagnosticsForValue();
        EXPECT_EQ(records, c.expected) << describe(records);
        // The read-only side looks at its own kind only.
        auto own = readOnly->diagnosticsForValue();
        // An empty list is not demanded, because some rows give the read-only key a wrong kind,
        // such as 7 or a dictionary, which is an error of its own. The test for empty comes first
        // since front() needs at least one record.
        EXPECT_TRUE(own.empty() || !own.front().contains("warning")) << describe(own);
    }
}

TEST(CopyWithZone, MakesAnUnregisteredVerifierOfTheSameClassSharingItsReferences) {
    auto partner = make<EntitlementValueVerifierFSPaths>(kReadOnly, Value("/p"));
    auto paths = make<EntitlementValueVerifierFSPaths>(kReadWrite, Value(Array{Value("/p")}));
    paths->setReadPartner(partner.get());
    auto pairPartner = make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadOnly, Value(true));
    auto pair = make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadWrite, Value(true));
    pair->setReadPartner(pairPartner.get());
    // The value 1 differs from the base's array, so this verifier goes on to the base's rule and
    // its diagnostics depend on the base reference.
    auto versioned = make<EntitlementValueVerifierBeforeKey>(kKey + ":before:10.7", Value(1));
    versioned->setBase(paths.get());

    // The wired verifiers make the comparison of diagnostics meaningful. Paths and pair each give
    // an overlap warning that exists only through their partner, so a copy that lost the reference
    // would return different records.
    std::vector<std::shared_ptr<EntitlementValueVerifier>> originals = {
        make<EntitlementValueVerifier>(kKey, Value(1)),
        make<EntitlementValueVerifierTypeBoolean>(kKey, Value(2)),
        make<EntitlementValueVerifierUnknownKey>(kKey, std::nullopt),
        make<EntitlementValueVerifierTypeStringOrStrings>(kKey, Value("s")),
        make<EntitlementValueVerifierTypeDictionaryOfArraysOfStrings>(kKey, Value(veyla::Dictionary{})),
        paths, pair, versioned,
    };
    for (const auto& original : originals) {
        SCOPED_TRACE(typeid(*original).name());
        auto copy = original->copyWithZone(nullptr);
        // The lines below dereference the copy, so a null result has to end the test here.
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy.get(), original.get());
        // Applied to a dereferenced pointer, typeid gives the dynamic class. A subclass that left
        // copyWithZone to its parent, and so returned a parent object, would fail here even if key
        // and value agreed.
        EXPECT_EQ(std::type_index(typeid(*copy)), std::type_index(typeid(*original)));
        EXPECT_EQ(copy->key(), original->key());
        EXPECT_EQ(copy->value(), original->value());
        EXPECT_EQ(copy->diagnosticsForValue(), original->diagnosticsForValue());
        EXPECT_EQ(copy.use_count(), 1) << "the copy belongs to the caller alone";
    }
    auto pathsCopy = std::dynamic_pointer_cast<EntitlementValueVerifierFSPaths>(paths->copyWithZone(nullptr));
    auto pairCopy = std::dynamic_pointer_cast<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(pair->copyWithZone(nullptr));
    auto versionedCopy = std::dynamic_pointer_cast<EntitlementValueVerifierBeforeKey>(versioned->copyWithZone(nullptr));
    // The casts give null for a copy of another class, so this stops the test before the pointers
    // are used.
    ASSERT_TRUE(pathsCopy && pairCopy && versionedCopy);
    // Addresses are compared: the copy points to the same partner, not to a copy of it. The same
    // holds for the base of a versioned key, so those verifiers must outlive the copies as well as
    // the originals.
    EXPECT_EQ(pathsCopy->readPartner(), partner.get());
    EXPECT_EQ(pairCopy->readPartner(), pairPartner.get());
    EXPECT_EQ(versionedCopy->base(), paths.get());
}

// The own value is compared with the base's first, and when they are equal the warning is the only
// record. Otherwise the own value is judged by the base's rule, with the versioned key in the
// message. An absent base value never equals a set one, so 2 over an absent base gets the boolean
// error, while 2 over 2 gets the warning. Equality is numeric for 1 and 1.0, but the string "1"
// differs from true.
TEST(VersionedKeyRule, WarnsOnARepeatedValueAndOtherwiseJudgesByTheBaseRule) {
    const std::string base = "com.zarvo.security.network.client";
    const std::string key = base + ":before:10.7";
    const std::string same = "'" + key + "' and '" + base + "' are both set to the same value, you only need to set " + base;
    struct Case {
        Optional baseValue;
        Optional ownValue;
        Records expected;
    };
    const Case cases[] = {
        {Value(true), Value(true), {warning(key, same, base)}},
        {Value(1), Value(1.0), {warning(key, same, base)}},
        {Value(2), Value(2), {warning(key, same, base)}},  // the warning alone, though 2 is no boolean
        {std::nullopt, Value(2), {error(key, key + " needs to be a boolean (YES or NO), not: 2")}},
        {Value(true), Value(2), {error(key, key + " needs to be a boolean (YES or NO), not: 2")}},
        {Value(true), Value(false), {}},
        {std::nullopt, Value(false), {}},
        {Value(true), Value("1"), {error(key, key + " needs to be a boolean (YES or NO), not: 1")}},
    };
    for (const auto& c : cases) {
        // The base is declared before the versioned verifier that points to it, so it is destroyed
        // after it.
        auto baseVerifier = make<EntitlementValueVerifierTypeBoolean>(base, c.baseValue);
        auto versioned = make<EntitlementValueVerifierBeforeKey>(key, c.ownValue);
        versioned->setBase(baseVerifier.get());
        auto records = versioned->diagnosticsForValue();
        EXPECT_EQ(records, c.expected) << describe(records);
        // The base is judged through a copy: it keeps its own key and value.
        EXPECT_EQ(baseVerifier->key(), base);
        EXPECT_EQ(baseVerifier->value(), c.baseValue);
    }
}

TEST(VersionedKeyRule, ACopyOfAPairBaseComparesWithTheBasesReadPartner) {
    // The versioned read-write key is true, the plain read-write key absent, the read-only key true.
    auto readOnly = make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadOnly, Value(true));
    // The value has to differ from the versioned true. With true here as well, the warning about a
    // repeated value would come first and the partner would not be consulted.
    auto readWrite = make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadWrite, std::nullopt);
    readWrite->setReadPartner(readOnly.get());
    const std::string key = kReadWrite + ":before:10.9";
    auto versioned = make<EntitlementValueVerifierBeforeKey>(key, Value(true));
    versioned->setBase(readWrite.get());
    // The copy of the base takes on the versioned key and value and keeps the read partner. Both
    // values then read as yes, and the warning names the versioned key where the plain read-write
    // key would normally stand.
    EXPECT_EQ(versioned->diagnosticsForValue(),
              Records{warning(key, "No need to set " + kReadOnly + " to YES when " + key + " is set to YES", kReadOnly)});

    // Path keys alike: the overlap is named under the versioned key.
    auto pathsReadOnly = make<EntitlementValueVerifierFSPaths>(kReadOnly, Value("/p"));
    // The path /q is not in the read-only list, so the /p in the expected overlap can only come
    // from the versioned value.
    auto pathsReadWrite = make<EntitlementValueVerifierFSPaths>(kReadWrite, Value("/q"));
    pathsReadWrite->setReadPartner(pathsReadOnly.get());
    auto versionedPaths = make<EntitlementValueVerifierBeforeKey>(key, Value(Array{Value("/p")}));
    versionedPaths->setBase(pathsReadWrite.get());
    auto expected = warning(key,
                            kReadOnly + " contains paths that are also specified in " + key + ", they should be removed from " + kReadOnly +
                                ".   The paths that should be removed are: /p",
                            kReadOnly);
    expected.emplace("elements", Value(Array{Value(Array{Value("/p")})}));
    EXPECT_EQ(versionedPaths->diagnosticsForValue(), Records{expected});
}

// The error names the versioned key, not the base, because the base's rule runs under the key
// being judged. Once the values agree, the repeated value warning replaces even this error.
TEST(VersionedKeyRule, OverAnUnsupportedBase) {
    const std::string base = "com.zarvo.security.test.unknown-base";
    const std::string key = base + ":before:10.7";
    auto unknown = make<EntitlementValueVerifierUnknownKey>(base, Value("a"));
    auto versioned = make<EntitlementValueVerifierBeforeKey>(key, Value("b"));
    versioned->setBase(unknown.get());
    EXPECT_EQ(versioned->diagnosticsForValue(), Records{error(key, "Unsupported entitlement: " + key)});
    versioned->setValue(Value("a"));
    EXPECT_EQ(versioned->diagnosticsForValue(),
              Records{warning(key, "'" + key + "' and '" + base + "' are both set to the same value, you only need to set " + base, base)});
}

// Runs each verifier over each value to check what holds for records in general: at most one per
// call, a string as summary, and the verifier's own key as the primary one. Which record comes out
// is left to the tests above.
TEST(Rules, EveryKindReachesEveryRuleWithAtMostOneRecord) {
    auto readOnly = make<EntitlementValueVerifierFSPaths>(kReadOnly, Value("text"));
    auto pairReadOnly = make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadOnly, Value(true));
    // The order matters, since the pair, path and versioned verifiers are fetched below by their
    // positions 2, 6 and 7. Put a new entry at the end, or change those indexes too.
    std::vector<std::shared_ptr<EntitlementValueVerifier>> verifiers = {
        make<EntitlementValueVerifier>(kKey, std::nullopt),
        make<EntitlementValueVerifierTypeBoolean>(kKey, std::nullopt),
        make<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(kReadWrite, std::nullopt),
        make<EntitlementValueVerifierUnknownKey>(kKey, std::nullopt),
        make<EntitlementValueVerifierTypeStringOrStrings>(kKey, std::nullopt),
        make<EntitlementValueVerifierTypeDictionaryOfArraysOfStrings>(kKey, std::nullopt),
        make<EntitlementValueVerifierFSPaths>(kReadWrite, std::nullopt),
        make<EntitlementValueVerifierBeforeKey>(kKey + ":before:10.7", std::nullopt),
    };
    auto pairReadWrite = std::dynamic_pointer_cast<EntitlementValueVerifierReadOnlyOrReadWriteButNotBoth>(verifiers[2]);
    auto pathsReadWrite = std::dynamic_pointer_cast<EntitlementValueVerifierFSPaths>(verifiers[6]);
    auto versioned = std::dynamic_pointer_cast<EntitlementValueVerifierBeforeKey>(verifiers[7]);
    ASSERT_TRUE(pairReadWrite && pathsReadWrite && versioned);
    pairReadWrite->setReadPartner(pairReadOnly.get());
    pathsReadWrite->setReadPartner(readOnly.get());
    // The base is also an entry of the list and is visited earlier, so at the versioned verifier's
    // turn it still holds the last value, the deep array. The values before that differ from it
    // and reach the base's rule; the deep one equals it and takes the repeated value path.
    versioned->setBase(pathsReadWrite.get());
    // Deep nesting reaches the messages' text form too.
    Value deep("leaf");
    // Each pass wraps the previous value in a new array of one, which ends as 200 arrays around
    // "leaf". This exercises the recursion in comparing and describing values.
    for (int i = 0; i < 200; ++i) deep = Value(Array{deep});
    auto values = everyKind();
    values.push_back(deep);
    for (const auto& verifier : verifiers) {
        for (const auto& value : values) {
            verifier->setValue(value);
            // The partners get the same value as the verifier, so the comparing rules meet a match
            // whenever the value allows one: "text" overlaps with itself as a path, and true with
            // true as a pair.
            readOnly->setValue(value);
            pairReadOnly->setValue(value);
            auto records = verifier->diagnosticsForValue();
            ASSERT_LE(records.size(), 1u);
            for (const auto& record : records) {
                EXPECT_TRUE(record.at("summary").isString());
                EXPECT_EQ(record.at("primaryEntitlement"), Value(verifier->key()));
                if (record.contains("elements")) {
                    // Several shared paths still count as one entry, because they are held in an
                    // inner array.
                    EXPECT_EQ(record.at("elements").array().size(), 1u);
                }
                if (record.contains("warning")) {
                    // The mark is either missing or true. PathListsRule relies on this when it
                    // tells a warning from an error by the mere presence of the key.
                    EXPECT_EQ(record.at("warning"), Value(true));
                }
            }
        }
    }
}

}  // namespace
