// Property-list values: the data model shared by entitlement sets, container metadata, signatures,
// error user information and the reports the tool writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veyla {

class Value;

using Array = std::vector<Value>;
// Keys are kept in ascending byte order: every walk over a dictionary (reports, user information,
// key visits of the entitlement checker) is therefore stable from run to run.
using Dictionary = std::map<std::string, Value, std::less<>>;
using Data = std::vector<std::uint8_t>;

// A property-list integer. Readers accept the whole range from INT64_MIN to UINT64_MAX, so the
// magnitude is kept with a flag saying whether it is above INT64_MAX.
struct Integer {
    std::int64_t value = 0;
    bool isUnsignedBeyondInt64 = false;  // value holds the bits of a uint64 above INT64_MAX

    static Integer fromSigned(std::int64_t v) { return {v, false}; }
    static Integer fromUnsigned(std::uint64_t v) {
        return v > static_cast<std::uint64_t>(INT64_MAX) ? Integer{static_cast<std::int64_t>(v), true}
                                                         : Integer{static_cast<std::int64_t>(v), false};
    }
    std::uint64_t asUnsigned() const { return static_cast<std::uint64_t>(value); }
    long double asLongDouble() const {
        return isUnsignedBeyondInt64 ? static_cast<long double>(asUnsigned()) : static_cast<long double>(value);
    }
    std::string toString() const;
};

// Seconds since 2001-01-01T00:00:00Z, the property-list epoch.
struct Date {
    double secondsSinceReferenceDate = 0;
};

enum class ValueKind { kString, kInteger, kReal, kBoolean, kDate, kData, kArray, kDictionary };

// A value of one of the eight kinds. Copies are deep; equality follows the rules of the data model:
// same kind and same content, except that integers and reals compare by numeric value (1 == 1.0).
// A boolean is a kind of its own and never equals an integer or a real.
class Value {
public:
    Value() : storage_(std::string()) {}
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(Integer i) : storage_(i) {}
    Value(int i) : storage_(Integer::fromSigned(i)) {}
    Value(long i) : storage_(Integer::fromSigned(i)) {}
    Value(long long i) : storage_(Integer::fromSigned(i)) {}
    Value(unsigned long long i) : storage_(Integer::fromUnsigned(i)) {}
    Value(unsigned long i) : storage_(Integer::fromUnsigned(i)) {}
    Value(unsigned i) : storage_(Integer::fromUnsigned(i)) {}
    Value(double d) : storage_(d) {}
    Value(bool b) : storage_(b) {}
    Value(Date d) : storage_(d) {}
    Value(Data d) : storage_(std::move(d)) {}
    Value(Array a) : storage_(std::move(a)) {}
    Value(Dictionary d) : storage_(std::move(d)) {}

    ValueKind kind() const { return static_cast<ValueKind>(storage_.index()); }
    bool isString() const { return kind() == ValueKind::kString; }
    bool isInteger() const { return kind() == ValueKind::kInteger; }
    bool isReal() const { return kind() == ValueKind::kReal; }
    bool isBoolean() const { return kind() == ValueKind::kBoolean; }
    bool isDate() const { return kind() == ValueKind::kDate; }
    bool isData() const { return kind() == ValueKind::kData; }
    bool isArray() const { return kind() == ValueKind::kArray; }
    bool isDictionary() const { return kind() == ValueKind::kDictionary; }
    // Integer, real or boolean.
    bool isNumber() const { return isInteger() || isReal() || isBoolean(); }

    // Accessors; each requires the matching kind.
    const std::string& string() const { return std::get<std::string>(storage_); }
    const Integer& integer() const { return std::get<Integer>(storage_); }
    double real() const { return std::get<double>(storage_); }
    bool boolean() const { return std::get<bool>(storage_); }
    const Date& date() const { return std::get<Date>(storage_); }
    const Data& data() const { return std::get<Data>(storage_); }
    const Array& array() const { return std::get<Array>(storage_); }
    Array& array() { return std::get<Array>(storage_); }
    const Dictionary& dictionary() const { return std::get<Dictionary>(storage_); }
    Dictionary& dictionary() { return std::get<Dictionary>(storage_); }

    // Pointer access that is null when the kind differs.
    const std::string* ifString() const { return std::get_if<std::string>(&storage_); }
    const Array* ifArray() const { return std::get_if<Array>(&storage_); }
    const Dictionary* ifDictionary() const { return std::get_if<Dictionary>(&storage_); }

    // Numeric value of an integer, real or boolean (true is 1); 0 for other kinds.
    long double numericValue() const;

    // The text form used by `%@` and by the entitlement messages: a string as its characters, an
    // integer in decimal, a real in the shortest form that reads back the same, a boolean as YES or
    // NO, a date in ISO 8601 UTC, data as <hex bytes>, arrays and dictionaries in a bracketed,
    // indented multi-line form.
    std::string description() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    std::variant<std::string, Integer, double, bool, Date, Data, Array, Dictionary> storage_;
};

// Looks a path of keys up through nested dictionaries; null when any step is missing or no dictionary.
const Value* lookup(const Dictionary& dict, std::initializer_list<std::string_view> keys);

}  // namespace veyla
