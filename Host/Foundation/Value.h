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
#include "SharedString.h"

namespace veyla {

class Value;

using Array = CompactVector<Value>;

// A dictionary with unique string keys kept in ascending byte order: every walk over a dictionary
// (reports, user information, key visits of the entitlement checker) is therefore stable from run
// to run. It has the interface of a std::map with heterogeneous lookup, but holds its entries in
// one sorted vector: a tenth of the allocations and half the memory of a tree, and lookups by
// binary search. An entry is a shared key and a value, 24 bytes. Inserting or erasing invalidates
// iterators and references to entries.
class Dictionary {
public:
    using key_type = SharedString;
    using mapped_type = Value;
    using value_type = std::pair<SharedString, Value>;
    using size_type = std::size_t;
    using Entries = CompactVector<value_type>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;
    using reverse_iterator = Entries::reverse_iterator;
    using const_reverse_iterator = Entries::const_reverse_iterator;

    Dictionary() = default;
    Dictionary(const Dictionary&) = default;
    Dictionary(Dictionary&&) noexcept = default;
    Dictionary& operator=(const Dictionary&) = default;
    Dictionary& operator=(Dictionary&&) noexcept = default;
    // A large dictionary's keys, made one by one as a document was read, lie in the order the
    // document gave them, which may be far from the sorted order they are released in: each is
    // fetched some entries ahead rather than waited for.
    ~Dictionary();
    // Of entries with equal keys the first is kept, as with std::map.
    Dictionary(std::initializer_list<value_type> entries);
    // Takes entries in any order; of entries with equal keys the LAST is kept (a reader's rule).
    static Dictionary fromEntriesKeepingLast(Entries entries);

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const_iterator cbegin() const { return entries_.cbegin(); }
    const_iterator cend() const { return entries_.cend(); }
    reverse_iterator rbegin();
    reverse_iterator rend();
    const_reverse_iterator rbegin() const;
    const_reverse_iterator rend() const;

    size_type size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void clear();
    void reserve(size_type n) { entries_.reserve(n); }

    iterator lower_bound(std::string_view key);
    const_iterator lower_bound(std::string_view key) const;
    iterator find(std::string_view key);
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const;
    size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
    // Throws std::out_of_range when the key is missing.
    Value& at(std::string_view key);
    const Value& at(std::string_view key) const;
    // Inserts a default (empty string) value when the key is missing.
    Value& operator[](std::string_view key);

    // Insert only when the key is missing; the bool says whether it was inserted.
    std::pair<iterator, bool> insert(value_type entry);
    template <class K, class... Args>
    std::pair<iterator, bool> emplace(K&& key, Args&&... args);
    template <class... Args>
    std::pair<iterator, bool> try_emplace(std::string_view key, Args&&... args);
    template <class... Args>
    iterator emplace_hint(const_iterator, Args&&... args) { return emplace(std::forward<Args>(args)...).first; }
    // Inserts, or replaces the value of an existing key.
    template <class K, class V>
    std::pair<iterator, bool> insert_or_assign(K&& key, V&& value);

    size_type erase(std::string_view key);
    iterator erase(const_iterator position);
    iterator erase(iterator position);
    iterator erase(const_iterator first, const_iterator last);

    friend bool operator==(const Dictionary& a, const Dictionary& b);

private:
    template <class K, class V>
    std::pair<iterator, bool> place(K&& key, V&& value, bool assign);

    Entries entries_;
};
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

inline Dictionary::Dictionary(std::initializer_list<value_type> entries) {
    entries_.reserve(entries.size());
    for (const auto& e : entries) insert(e);
}

inline void Dictionary::clear() {
    entries_.clearAhead(8, [](const value_type& e) { e.first.prefetch(); });
}
inline Dictionary::~Dictionary() { clear(); }
inline bool Dictionary::contains(std::string_view key) const { return find(key) != end(); }
inline Dictionary::iterator Dictionary::erase(const_iterator position) { return entries_.erase(position); }
inline Dictionary::iterator Dictionary::erase(iterator position) { return entries_.erase(position); }
inline Dictionary::iterator Dictionary::erase(const_iterator first, const_iterator last) {
    return entries_.erase(first, last);
}
inline bool operator==(const Dictionary& a, const Dictionary& b) { return a.entries_ == b.entries_; }
inline Dictionary::reverse_iterator Dictionary::rbegin() { return entries_.rbegin(); }
inline Dictionary::reverse_iterator Dictionary::rend() { return entries_.rend(); }
inline Dictionary::const_reverse_iterator Dictionary::rbegin() const { return entries_.rbegin(); }
inline Dictionary::const_reverse_iterator Dictionary::rend() const { return entries_.rend(); }

inline Dictionary::iterator Dictionary::lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
}
inline Dictionary::const_iterator Dictionary::lower_bound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return std::string_view(e.first) < k; });
}
inline Dictionary::iterator Dictionary::find(std::string_view key) {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
}
inline Dictionary::const_iterator Dictionary::find(std::string_view key) const {
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
}
inline Value& Dictionary::at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("Dictionary::at: no such key");
    return it->second;
}
inline const Value& Dictionary::at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("Dictionary::at: no such key");
    return it->second;
}
inline Value& Dictionary::operator[](std::string_view key) { return try_emplace(key).first->second; }

// Appending in ascending order, as readers and most builders do, costs one comparison.
template <class K, class V>
std::pair<Dictionary::iterator, bool> Dictionary::place(K&& key, V&& value, bool assign) {
    std::string_view k(key);
    iterator it = !entries_.empty() && std::string_view(entries_.back().first) < k ? entries_.end() : lower_bound(k);
    if (it != entries_.end() && it->first == k) {
        if (assign) it->second = Value(std::forward<V>(value));
        return {it, false};
    }
    return {entries_.emplace(it, SharedString(std::forward<K>(key)), Value(std::forward<V>(value))), true};
}

inline std::pair<Dictionary::iterator, bool> Dictionary::insert(value_type entry) {
    return place(std::move(entry.first), std::move(entry.second), false);
}
template <class K, class... Args>
std::pair<Dictionary::iterator, bool> Dictionary::emplace(K&& key, Args&&... args) {
    if constexpr (std::is_convertible_v<K&&, std::string_view>) {
        return place(std::forward<K>(key), Value(std::forward<Args>(args)...), false);
    } else {
        return insert(value_type(std::forward<K>(key), std::forward<Args>(args)...));
    }
}
template <class... Args>
std::pair<Dictionary::iterator, bool> Dictionary::try_emplace(std::string_view key, Args&&... args) {
    iterator it = lower_bound(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    return {entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
}
template <class K, class V>
std::pair<Dictionary::iterator, bool> Dictionary::insert_or_assign(K&& key, V&& value) {
    return place(std::forward<K>(key), std::forward<V>(value), true);
}
inline Dictionary::size_type Dictionary::erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    entries_.erase(it);
    return 1;
}

// Looks a path of keys up through nested dictionaries; null when any step is missing or no dictionary.
const Value* lookup(const Dictionary& dict, std::initializer_list<std::string_view> keys);

}  // namespace veyla
