// The vector behind arrays and dictionaries, checked against std::vector doing the same steps.
// Its elements are strings long enough to live on the heap, so that a lost, doubled or
// use-after-move element shows (and the sanitizer build sees every block freed once).
#include "Foundation/CompactVector.h"

#include <gtest/gtest.h>

// g++ 12 at -O3 sees a null path inside std::vector's own insert (the model's, not ours).
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include <functional>
#include <string>
#include <vector>

namespace {

using veyla::CompactVector;

// The number at the end keeps items apart once the letter repeats: item(1) and item(27) both start
// with 24 letters b, but end in "1" and "27".
std::string item(int i) { return std::string(24, static_cast<char>('a' + i % 26)).append(std::to_string(i)); }

// Copying either vector into the same type lets one comparison serve both, and reads CompactVector
// through its iterators alone.
template <class V>
std::vector<std::string> contents(const V& v) {
    return std::vector<std::string>(v.begin(), v.end());
}

struct Step {
    const char* name;
    std::function<void(std::vector<std::string>&)> onModel;
    std::function<void(CompactVector<std::string>&)> onVector;
};

// The same step on both, through the interface they share.
template <class F>
Step both(const char* name, F f) {
    // The generic lambda is copied into two closures and compiled once for each vector type, so a
    // step may use only what both types offer.
    return {name, [f](std::vector<std::string>& v) { f(v); }, [f](CompactVector<std::string>& v) { f(v); }};
}

TEST(CompactVector, EveryEditMatchesStdVector) {
    std::vector<Step> steps = {
        both("push_back past several capacities", [](auto& v) { for (int i = 0; i < 40; ++i) v.push_back(item(i)); }),
        both("push_back of its own element while full", [](auto& v) {
            while (v.size() != v.capacity()) v.push_back(item(99));
            // The loop above has used up the spare capacity, so this push has to reallocate while
            // its argument still refers to the old block. The loop adds as many items as there is
            // room for, so the contents match only if both capacities are equal here.
            v.push_back(v[0]);
        }),
        both("emplace_back of its own last element", [](auto& v) { v.emplace_back(v.back()); }),
        both("insert at the front, the middle and the end", [](auto& v) {
            v.insert(v.begin(), item(100));
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), item(101));
            v.insert(v.end(), item(102));
        }),
        both("insert of its own element", [](auto& v) { v.insert(v.begin() + 1, v[3]); }),
        both("insert of a range", [](auto& v) {
            std::vector<std::string> more = {item(200), item(201), item(202)};
            v.insert(v.begin() + 2, more.begin(), more.end());
        }),
        both("erase one, a range, and an empty range", [](auto& v) {
            v.erase(v.begin());
            // With the first element already gone, this removes the four elements at positions 3
            // to 6; the empty range that follows must remove nothing.
            v.erase(v.begin() + 3, v.begin() + 7);
            v.erase(v.begin() + 2, v.begin() + 2);
        }),
        both("erase to the end", [](auto& v) { v.erase(v.begin() + static_cast<std::ptrdiff_t>(v.size() - 5), v.end()); }),
        both("pop_back", [](auto& v) { v.pop_back(); }),
        both("resize down and up", [](auto& v) {
            v.resize(10);
            // Growing from 10 to 14 adds four empty strings, which the model adds as well.
            v.resize(14);
        }),
        both("copy, then edit the copy only", [](auto& v) {
            auto copy = v;
            copy.push_back(item(300));
            copy[0] = item(301);
            // The copy's last element is item(300), so v must gain that one and must not show
            // item(301), which was written to the copy alone.
            v.push_back(copy.back());
        }),
        both("move out and back", [](auto& v) {
            auto taken = std::move(v);
            v = std::move(taken);
        }),
        both("shrink, reserve, and self-assignment", [](auto& v) {
            v.shrink_to_fit();
            v.reserve(v.size() + 100);
            auto& alias = v;
            v = alias;
        }),
        both("grow into a block of its own mapping and shrink back", [](auto& v) {
            for (int i = 0; i < 60000; ++i) v.push_back(item(i));  // 60,000 strings of 32 bytes
            v.insert(v.begin() + 1000, item(500));
            // The vector holds 15 + 60,000 + 1 elements here; the first ten and the last ten stay,
            // so the shrink below goes from 60,016 places to 20.
            v.erase(v.begin() + 10, v.end() - 10);
            v.shrink_to_fit();
        }),
        both("clear, then grow again", [](auto& v) {
            v.clear();
            v.push_back(item(400));
        }),
    };
    std::vector<std::string> model;
    CompactVector<std::string> vector;
    // Both vectors carry their contents from step to step, so the order matters: the erasing steps
    // need the elements added before them. The first difference ends the test, since later steps
    // would only repeat it.
    for (const Step& step : steps) {
        step.onModel(model);
        step.onVector(vector);
        ASSERT_EQ(contents(vector), model) << "after: " << step.name;
        ASSERT_EQ(vector.size(), model.size()) << "after: " << step.name;
    }
}

TEST(CompactVector, EmptyVectorsHoldNoBlockAndCompareEqual) {
    CompactVector<std::string> a, b;
    EXPECT_EQ(sizeof(a), sizeof(void*));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.begin(), a.end());
    // An empty vector still gives a pointer that is not null, even with no element behind it.
    EXPECT_NE(a.begin(), nullptr);
    EXPECT_EQ(a, b);
    EXPECT_THROW(a.at(0), std::out_of_range);
    a.erase(a.begin(), a.end());
    CompactVector<std::string> c{item(1), item(2)};
    EXPECT_NE(a, c);
    // The outer parentheses keep the macro from taking the comma inside the braces as the end of
    // its argument.
    EXPECT_EQ(c, (CompactVector<std::string>{item(1), item(2)}));
    EXPECT_EQ(c.at(1), item(2));
}

}  // namespace
