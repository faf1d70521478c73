// The property-list dictionary: unique string keys to values, in ascending key order.
//
// Value holds dictionaries and a dictionary's entries hold values, so this header comes in two
// parts: the class, which Value.h includes before it defines Value, and the members, which need
// Value complete and follow once Value.h has defined it. Including either header gives both.
#ifndef VEYLA_FOUNDATION_DICTIONARY_CLASS
#define VEYLA_FOUNDATION_DICTIONARY_CLASS

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "CompactVector.h"
#include "SharedString.h"

namespace veyla {

class Value;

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
}  // namespace veyla

#endif  // VEYLA_FOUNDATION_DICTIONARY_CLASS

#if defined(VEYLA_FOUNDATION_VALUE_COMPLETE) && !defined(VEYLA_FOUNDATION_DICTIONARY_MEMBERS)
#define VEYLA_FOUNDATION_DICTIONARY_MEMBERS

namespace veyla {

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

}  // namespace veyla

#endif  // VEYLA_FOUNDATION_DICTIONARY_MEMBERS

#include "Value.h"
