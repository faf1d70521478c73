// The sorted-vector dictionary must behave as the map it replaced, and the compact value must keep
// deep-copy semantics.
#include "Foundation/Value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

using veyla::Array;
using veyla::Dictionary;
using veyla::Integer;
using veyla::Value;

std::vector<std::string> keysOf(const Dictionary& d) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : d) keys.push_back(key.str());
    return keys;
}

TEST(Dictionary, KeepsKeysInByteOrderWithMapSemantics) {
    Dictionary d;
    EXPECT_TRUE(d.emplace("m", Value(1)).second);
    EXPECT_TRUE(d.insert({"\xC3\xA9", Value(2)}).second);  // above every ASCII byte
    EXPECT_TRUE(d.try_emplace("B", Value(3)).second);
    d["a"] = Value(4);
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"B", "a", "m", "\xC3\xA9"}));

    // Only insert_or_assign and operator[] replace an existing value.
    EXPECT_FALSE(d.emplace("m", Value(10)).second);
    EXPECT_FALSE(d.insert({"m", Value(11)}).second);
    EXPECT_FALSE(d.try_emplace("m", Value(12)).second);
    EXPECT_EQ(d.at("m"), Value(1));
    EXPECT_FALSE(d.insert_or_assign("m", Value(13)).second);
    EXPECT_EQ(d.at("m"), Value(13));
    d[std::string("m")] = Value(14);
    EXPECT_EQ(d.at("m"), Value(14));
    EXPECT_EQ(d["new"], Value(""));  // operator[] adds an empty string
    EXPECT_EQ(d.size(), 5u);

    std::string_view key = "a";
    EXPECT_TRUE(d.contains(key));
    EXPECT_EQ(d.count("zz"), 0u);
    EXPECT_EQ(d.find("zz"), d.end());
    EXPECT_THROW((void)d.at("zz"), std::out_of_range);
    EXPECT_EQ(d.erase("a"), 1u);
    EXPECT_EQ(d.erase("a"), 0u);
    auto next = d.erase(d.find("B"));
    EXPECT_EQ(next->first, "m");
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"m", "new", "\xC3\xA9"}));
    EXPECT_EQ(d.rbegin()->first, "\xC3\xA9");
}

TEST(Dictionary, BuildingFromEntries) {
    // A list in braces keeps the first of equal keys, as std::map does.
    Dictionary listed{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};
    EXPECT_EQ(keysOf(listed), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listed.at("b"), Value(1));

    // A reader's entries, in document order: the last of equal keys wins, in sorted input or not.
    Dictionary::Entries unsorted{{"k", Value(1)}, {"c", Value(2)}, {"k", Value(3)}, {"a", Value(4)}, {"k", Value(5)}};
    Dictionary d = Dictionary::fromEntriesKeepingLast(unsorted);
    EXPECT_EQ(keysOf(d), (std::vector<std::string>{"a", "c", "k"}));
    EXPECT_EQ(d.at("k"), Value(5));
    Dictionary::Entries sorted{{"a", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};
    Dictionary s = Dictionary::fromEntriesKeepingLast(sorted);
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.at("a"), Value(2));

    EXPECT_EQ(d, Dictionary::fromEntriesKeepingLast({{"a", Value(4)}, {"c", Value(2.0)}, {"k", Value(5)}}));
    EXPECT_NE(d, s);
}

// Against a std::map filled in the same order (the last of equal keys assigned), for keys that share
// long prefixes, differ only past eight bytes, hold NULs or bytes above 0x7F, are prefixes of each
// other or empty, in ascending, descending and shuffled orders.
TEST(Dictionary, FromEntriesInAnyOrderMatchesAMapThatKeepsTheLast) {
    const std::vector<std::string> alphabets[] = {
        {"", "a", "b", "ab", "abc", "b\x80", "b\xFF", std::string("a\0", 2), std::string("a\0\0", 3)},
        {"com.zarvo.security.a", "com.zarvo.security.b", "com.zarvo.security.ab", "com.zarvo.security.",
         "com.zarvo.security.network.client", "com.zarvo.security.network.server", "com.zarvo.security.network.clienT"},
        {"k-00000001", "k-00000002", "k-00000010", "k-00000100", "k-000000010000000000", "k-000000010000000001"},
    };
    std::mt19937 rng(7);
    for (const auto& alphabet : alphabets) {
        for (int round = 0; round < 300; ++round) {
            Dictionary::Entries entries;
            std::map<std::string, Value> reference;
            // Small dictionaries, and some large enough for the radix sort.
            std::size_t count = round % 10 == 9 ? 600 + rng() % 400 : 1 + rng() % 12;
            for (std::size_t i = 0; i < count; ++i) {
                const std::string& key = alphabet[rng() % alphabet.size()];
                entries.emplace_back(key, Value(static_cast<int>(i)));
                reference[key] = Value(static_cast<int>(i));
            }
            if (round % 3 == 1) std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first > b.first; });
            if (round % 3 == 2) std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.first < b.first; });
            // Sorting changed which of equal keys comes last: the reference follows the new order.
            reference.clear();
            for (const auto& [key, value] : entries) reference[key.str()] = value;
            Dictionary d = Dictionary::fromEntriesKeepingLast(entries);
            ASSERT_EQ(d.size(), reference.size());
            auto it = d.begin();
            for (const auto& [key, value] : reference) {
                EXPECT_EQ(it->first, key);
                EXPECT_EQ(it->second, value) << key;
                ++it;
            }
        }
    }
}

TEST(Value, CopiesAreDeepAndMovesLeaveAnEmptyString) {
    Value original(Dictionary{{"list", Value(Array{Value("a long string that is not stored in place"), Value(1)})}});
    Value copy = original;
    copy.dictionary().at("list").array().push_back(Value(true));
    EXPECT_EQ(original.dictionary().at("list").array().size(), 2u);
    EXPECT_EQ(copy.dictionary().at("list").array().size(), 3u);

    Value moved = std::move(copy);
    EXPECT_TRUE(copy.isString());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(copy.string(), "");
    EXPECT_EQ(moved.dictionary().at("list").array().size(), 3u);

    // Assigning a value its own element: the element must survive the release of the container.
    Value nested(Array{Value(Array{Value("inner value, long enough to live on the heap")})});
    nested = std::move(nested.array()[0]);
    nested = nested.array()[0];
    EXPECT_EQ(nested, Value("inner value, long enough to live on the heap"));

    Value big(Integer::fromUnsigned(UINT64_MAX));
    EXPECT_TRUE(big.integer().isUnsignedBeyondInt64);
    EXPECT_EQ(big.integer().asUnsigned(), UINT64_MAX);
    EXPECT_NE(big, Value(-1));
    EXPECT_THROW((void)big.string(), std::bad_variant_access);
    EXPECT_EQ(Value().ifString()->size(), 0u);
    EXPECT_EQ(sizeof(Value), 16u);
}

}  // namespace
