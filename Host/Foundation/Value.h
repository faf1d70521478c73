// Property-list values: the data model shared by entitlement sets, container metadata, signatures,
// error user information and the reports the tool writes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CompactVector.h"
#include "Dictionary.h"
#include "SharedString.h"

namespace veyla {

class Value;

using Array = CompactVector<Value>;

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
//
// A value takes 16 bytes: numbers, booleans and dates are held in place, data through one owned
// pointer, arrays and dictionaries as the one pointer of their CompactVector, strings as a
// SharedString (copies of a string share its characters; an empty string holds nothing). A
// moved-from value is an empty string.
class Value {
public:
    Value() noexcept { new (&p_.string) SharedString(); }
    Value(SharedString s) noexcept { new (&p_.string) SharedString(std::move(s)); }
    Value(const std::string& s) { new (&p_.string) SharedString(s); }
    Value(std::string_view s) { new (&p_.string) SharedString(s); }
    Value(const char* s) { new (&p_.string) SharedString(s); }
    Value(Integer i) noexcept : kind_(ValueKind::kInteger), beyondInt64_(i.isUnsignedBeyondInt64) { p_.integer = i.value; }
    Value(int i) noexcept : Value(Integer::fromSigned(i)) {}
    Value(long i) noexcept : Value(Integer::fromSigned(i)) {}
    Value(long long i) noexcept : Value(Integer::fromSigned(i)) {}
    Value(unsigned long long i) noexcept : Value(Integer::fromUnsigned(i)) {}
    Value(unsigned long i) noexcept : Value(Integer::fromUnsigned(i)) {}
    Value(unsigned i) noexcept : Value(Integer::fromUnsigned(i)) {}
    Value(double d) noexcept : kind_(ValueKind::kReal) { p_.real = d; }
    Value(bool b) noexcept : kind_(ValueKind::kBoolean) { p_.boolean = b; }
    Value(Date d) noexcept : kind_(ValueKind::kDate) { p_.real = d.secondsSinceReferenceDate; }
    Value(Data d) : kind_(ValueKind::kData) { p_.data = new Data(std::move(d)); }
    Value(Array a) noexcept : kind_(ValueKind::kArray) { new (&p_.array) Array(std::move(a)); }
    Value(Dictionary d) noexcept : kind_(ValueKind::kDictionary) { new (&p_.dictionary) Dictionary(std::move(d)); }

    Value(const Value& other);
    Value(Value&& other) noexcept { take(other); }
    Value& operator=(const Value& other) {
        Value copy(other);
        swap(copy);
        return *this;
    }
    // Safe when other lives inside this value (v = std::move(v.array()[0])).
    Value& operator=(Value&& other) noexcept {
        Value taken(std::move(other));
        release();
        take(taken);
        return *this;
    }
    ~Value() { release(); }
    void swap(Value& other) noexcept {
        Value taken(std::move(other));
        other.take(*this);
        take(taken);
    }

    ValueKind kind() const { return kind_; }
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

    // Accessors; each requires the matching kind (std::bad_variant_access otherwise).
    const SharedString& string() const {
        require(ValueKind::kString);
        return p_.string;
    }
    Integer integer() const {
        require(ValueKind::kInteger);
        return Integer{p_.integer, beyondInt64_};
    }
    double real() const {
        require(ValueKind::kReal);
        return p_.real;
    }
    bool boolean() const {
        require(ValueKind::kBoolean);
        return p_.boolean;
    }
    Date date() const {
        require(ValueKind::kDate);
        return Date{p_.real};
    }
    const Data& data() const {
        require(ValueKind::kData);
        return *p_.data;
    }
    const Array& array() const {
        require(ValueKind::kArray);
        return p_.array;
    }
    Array& array() {
        require(ValueKind::kArray);
        return p_.array;
    }
    const Dictionary& dictionary() const {
        require(ValueKind::kDictionary);
        return p_.dictionary;
    }
    Dictionary& dictionary() {
        require(ValueKind::kDictionary);
        return p_.dictionary;
    }

    // Pointer access that is null when the kind differs.
    const SharedString* ifString() const { return isString() ? &p_.string : nullptr; }
    const Array* ifArray() const { return isArray() ? &p_.array : nullptr; }
    const Dictionary* ifDictionary() const { return isDictionary() ? &p_.dictionary : nullptr; }

    // Numeric value of an integer, real or boolean (true is 1); 0 for other kinds.
    long double numericValue() const;

    // The text form used by `%@` and by the entitlement messages: a string as its characters, an
    // integer in decimal, a real in the shortest form that reads back the same, a boolean as YES or
    // NO, a date in ISO 8601 UTC, data as <hex bytes>, arrays and dictionaries in a bracketed,
    // indented multi-line form.
    std::string description() const;

    friend bool operator==(const Value& a, const Value& b);

private:
    union Payload {
        Payload() noexcept : integer(0) {}
        ~Payload() {}
        std::int64_t integer;
        double real;  // also a date
        bool boolean;
        SharedString string;
        Data* data;
        Array array;
        Dictionary dictionary;
    };

    void require(ValueKind k) const {
        if (kind_ != k) throw std::bad_variant_access();
    }
    // Moves other's content into this value, which holds nothing (released, or an empty string);
    // other is left an empty string.
    void take(Value& other) noexcept {
        kind_ = other.kind_;
        beyondInt64_ = other.beyondInt64_;
        switch (kind_) {
        case ValueKind::kString: new (&p_.string) SharedString(std::move(other.p_.string)); return;
        case ValueKind::kData: p_.data = other.p_.data; break;
        case ValueKind::kArray:
            new (&p_.array) Array(std::move(other.p_.array));
            other.p_.array.~Array();
            break;
        case ValueKind::kDictionary:
            new (&p_.dictionary) Dictionary(std::move(other.p_.dictionary));
            other.p_.dictionary.~Dictionary();
            break;
        default: p_.integer = other.p_.integer; break;
        }
        other.kind_ = ValueKind::kString;
        new (&other.p_.string) SharedString();
    }
    // Frees the content; the value must then be given new content before use.
    void release() noexcept {
        switch (kind_) {
        case ValueKind::kString: p_.string.~SharedString(); break;
        case ValueKind::kData: delete p_.data; break;
        case ValueKind::kArray: p_.array.~Array(); break;
        case ValueKind::kDictionary: p_.dictionary.~Dictionary(); break;
        default: break;
        }
    }

    Payload p_;
    ValueKind kind_ = ValueKind::kString;
    bool beyondInt64_ = false;  // for an integer: Integer::isUnsignedBeyondInt64
};

inline Value::Value(const Value& other) : kind_(other.kind_), beyondInt64_(other.beyondInt64_) {
    switch (kind_) {
    case ValueKind::kString: new (&p_.string) SharedString(other.p_.string); break;
    case ValueKind::kData: p_.data = new Data(*other.p_.data); break;
    case ValueKind::kArray: new (&p_.array) Array(other.p_.array); break;
    case ValueKind::kDictionary: new (&p_.dictionary) Dictionary(other.p_.dictionary); break;
    default: p_.integer = other.p_.integer; break;
    }
}

}  // namespace veyla

// Value is complete: the dictionary's members, which hold values, follow.
#define VEYLA_FOUNDATION_VALUE_COMPLETE
#include "Dictionary.h"

namespace veyla {

// Looks a path of keys up through nested dictionaries; null when any step is missing or no dictionary.
const Value* lookup(const Dictionary& dict, std::initializer_list<std::string_view> keys);

}  // namespace veyla
