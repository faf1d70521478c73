// The binary reader's integers already read, by object number. Internal to Host/PropertyList.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "Foundation/Value.h"

namespace veyla::plist::binary {

// Integers already read from a windowed file, by object number. Writers store equal values once,
// where they first appear, so a number that many records share is referred to from all over the
// file; without this each such reference would bring a piece from far back into the window again
// (7.5 times the file read, for a file of 20 MB of records, instead of once). It holds a number of
// 32 bits (the shared ones are small) for every object: 4 bytes an object, kept only where that is
// at most a quarter of the file.
class IntegerObjects {
public:
    static bool worthwhile(std::uint64_t objects, std::uint64_t fileSize) { return objects <= fileSize / 16; }
    explicit IntegerObjects(std::uint64_t objects)
        : values_(std::make_unique_for_overwrite<std::int32_t[]>(static_cast<std::size_t>(objects))) {
        std::fill_n(values_.get(), objects, kNone);
    }

    std::optional<Value> find(std::uint64_t object) const {
        std::int32_t v = values_[object];
        if (v == kNone) return std::nullopt;
        return Value(Integer::fromSigned(v));
    }
    void put(std::uint64_t object, const Value& v) {
        const Integer& i = v.integer();
        if (!i.isUnsignedBeyondInt64 && i.value > kNone && i.value <= INT32_MAX)
            values_[object] = static_cast<std::int32_t>(i.value);
    }

private:
    static constexpr std::int32_t kNone = INT32_MIN;  // not read yet, or not held
    std::unique_ptr<std::int32_t[]> values_;
};

}  // namespace veyla::plist::binary
