/*
 * Keeps distinct property-list values in order of arrival, with a multimap from each value's hash
 * to its index in that list, so that a lookup compares only members whose hashes match. Insertion
 * and lookup both rest on hashValue giving equal values equal hashes: if that failed, duplicates
 * would get in and contains would miss members.
 */
#include "ValueSet.h"

#include <cmath>
#include <functional>
#include <string_view>

namespace nolt {

namespace {

std::size_t combine(std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); }

// Integers and reals that are equal have the same exact numeric value, which a long double holds
// for every int64, uint64 and double; hashing that value keeps 1 and 1.0 together.
std::size_t hashNumber(long double n) {
    if (n == 0) n = 0;  // -0.0 equals 0
    if (std::isnan(n)) return 0x7ff8;
    return std::hash<long double>{}(n);
}

}  // namespace

std::size_t hashValue(const veyla::Value& value) {
    using veyla::ValueKind;
    // Reals start from the integer kind's seed; otherwise 1 and 1.0 would part here although
    // hashNumber gives both the same result.
    std::size_t h = static_cast<std::size_t>(value.kind() == ValueKind::kReal ? ValueKind::kInteger : value.kind());
    switch (value.kind()) {
    case ValueKind::kString: return combine(h, std::hash<std::string_view>{}(value.string()));
    case ValueKind::kInteger:
    case ValueKind::kReal: return combine(h, hashNumber(value.numericValue()));
    case ValueKind::kBoolean: return combine(h, value.boolean() ? 1 : 0);
    case ValueKind::kDate: return combine(h, hashNumber(value.date().secondsSinceReferenceDate));
    case ValueKind::kData: {
        const auto& d = value.data();
        return combine(h, std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())));
    }
    case ValueKind::kArray:
        for (const auto& element : value.array()) h = combine(h, hashValue(element));
        return h;
    case ValueKind::kDictionary:
        for (const auto& [key, element] : value.dictionary()) h = combine(combine(h, std::hash<std::string_view>{}(key)), hashValue(element));
        return h;
    }
    return h;
}

bool ValueSet::insert(const veyla::Value& value) {
    std::size_t h = hashValue(value);
    auto [first, last] = index_.equal_range(h);
    for (auto it = first; it != last; ++it) {
        // Different values may share a hash, so equality decides. With 1 stored, inserting 1.0
        // returns false and the 1 stays.
        if (members_[it->second] == value) return false;
    }
    // The size before the push is the index the new member is about to take, so this step comes
    // first.
    index_.emplace(h, members_.size());
    members_.push_back(value);
    return true;
}

bool ValueSet::contains(const veyla::Value& value) const {
    auto [first, last] = index_.equal_range(hashValue(value));
    for (auto it = first; it != last; ++it) {
        if (members_[it->second] == value) return true;
    }
    return false;
}

}  // namespace nolt
