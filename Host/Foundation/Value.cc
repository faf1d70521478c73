#include "Value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace veyla {

std::string Integer::toString() const {
    return isUnsignedBeyondInt64 ? std::to_string(asUnsigned()) : std::to_string(value);
}

long double Value::numericValue() const {
    switch (kind()) {
    case ValueKind::kInteger: return integer().asLongDouble();
    case ValueKind::kReal: return real();
    case ValueKind::kBoolean: return boolean() ? 1 : 0;
    default: return 0;
    }
}

namespace {

bool integersEqual(const Integer& a, const Integer& b) {
    return a.isUnsignedBeyondInt64 == b.isUnsignedBeyondInt64 && a.value == b.value;
}

bool integerEqualsReal(const Integer& i, double d) {
    if (std::isnan(d) || std::trunc(d) != d) return false;
    // Compare exactly: a double that is integral and in range converts without loss.
    if (i.isUnsignedBeyondInt64) {
        return d >= 9223372036854775808.0 && d < 18446744073709551616.0 &&
               static_cast<std::uint64_t>(d) == i.asUnsigned();
    }
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i.value;
}

std::string formatReal(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buf[64];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
}

std::string formatDate(const Date& date) {
    // 978307200 is the Unix time of the property-list epoch.
    double unixSeconds = date.secondsSinceReferenceDate + 978307200.0;
    if (!std::isfinite(unixSeconds) || unixSeconds < -6.2e10 || unixSeconds > 2.5e11) return formatReal(date.secondsSinceReferenceDate);
    auto whole = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void describe(const Value& v, std::string& out, int indent) {
    auto pad = [&](int n) { out.append(static_cast<std::size_t>(n) * 4, ' '); };
    switch (v.kind()) {
    case ValueKind::kString: out += v.string(); break;
    case ValueKind::kInteger: out += v.integer().toString(); break;
    case ValueKind::kReal: out += formatReal(v.real()); break;
    case ValueKind::kBoolean: out += v.boolean() ? "YES" : "NO"; break;
    case ValueKind::kDate: out += formatDate(v.date()); break;
    case ValueKind::kData: {
        static const char* hex = "0123456789abcdef";
        out += '<';
        const auto& d = v.data();
        for (std::size_t i = 0; i < d.size(); ++i) {
            if (i && i % 4 == 0) out += ' ';
            out += hex[d[i] >> 4];
            out += hex[d[i] & 15];
        }
        out += '>';
        break;
    }
    case ValueKind::kArray: {
        const auto& a = v.array();
        if (a.empty()) { out += "()"; break; }
        out += "(\n";
        for (std::size_t i = 0; i < a.size(); ++i) {
            pad(indent + 1);
            describe(a[i], out, indent + 1);
            out += i + 1 < a.size() ? ",\n" : "\n";
        }
        pad(indent);
        out += ')';
        break;
    }
    case ValueKind::kDictionary: {
        const auto& d = v.dictionary();
        if (d.empty()) { out += "{}"; break; }
        out += "{\n";
        for (const auto& [key, value] : d) {
            pad(indent + 1);
            out += key;
            out += " = ";
            describe(value, out, indent + 1);
            out += ";\n";
        }
        pad(indent);
        out += '}';
        break;
    }
    }
}

}  // namespace

std::string Value::description() const {
    std::string out;
    describe(*this, out, 0);
    return out;
}

bool operator==(const Value& a, const Value& b) {
    auto ka = a.kind(), kb = b.kind();
    if (ka == ValueKind::kInteger && kb == ValueKind::kReal) return integerEqualsReal(a.integer(), b.real());
    if (ka == ValueKind::kReal && kb == ValueKind::kInteger) return integerEqualsReal(b.integer(), a.real());
    if (ka != kb) return false;
    switch (ka) {
    case ValueKind::kString: return a.string() == b.string();
    case ValueKind::kInteger: return integersEqual(a.integer(), b.integer());
    case ValueKind::kReal: return a.real() == b.real();
    case ValueKind::kBoolean: return a.boolean() == b.boolean();
    case ValueKind::kDate: return a.date().secondsSinceReferenceDate == b.date().secondsSinceReferenceDate;
    case ValueKind::kData: return a.data() == b.data();
    case ValueKind::kArray: return a.array() == b.array();
    case ValueKind::kDictionary: return a.dictionary() == b.dictionary();
    }
    return false;
}

namespace {

// Eight bytes of key from offset `from`, big-endian, zero-padded: comparing these numbers orders
// keys as their bytes do, except that equal numbers may still be different keys.
std::uint64_t keyPrefix(std::string_view key, std::size_t from) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i)
        v = v << 8 | (from + i < key.size() ? static_cast<unsigned char>(key[from + i]) : 0u);
    return v;
}

}  // namespace

// Readers build every dictionary through here. Keys in ascending order (as writers store them) and
// in descending order cost one pass. Any other order is sorted as (eight bytes of each key beyond
// the prefix all keys share, index) pairs, by radix when there are many, with full comparisons only
// between keys whose bytes there tie: integers in one small array instead of string comparisons and
// moves of entries.
Dictionary Dictionary::fromEntriesKeepingLast(Entries entries) {
    Dictionary d;
    auto ascending = [&] {
        for (std::size_t i = 1; i < entries.size(); ++i)
            if (!(entries[i - 1].first < entries[i].first)) return false;
        return true;
    };
    auto descending = [&] {
        for (std::size_t i = 1; i < entries.size(); ++i)
            if (!(entries[i].first < entries[i - 1].first)) return false;
        return true;
    };
    if (ascending()) {
        d.entries_ = std::move(entries);
        return d;
    }
    if (descending()) {
        std::reverse(entries.begin(), entries.end());
        d.entries_ = std::move(entries);
        return d;
    }

    std::string_view first = entries.front().first;
    std::size_t common = first.size();
    for (const auto& e : entries) {
        std::string_view key = e.first;
        std::size_t n = std::min(common, key.size()), i = 0;
        while (i < n && key[i] == first[i]) ++i;
        common = i;
    }
    struct Slot {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    std::vector<Slot> order(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
        order[i] = {keyPrefix(entries[i].first, common), static_cast<std::uint32_t>(i)};
    if (order.size() < 512) {
        std::sort(order.begin(), order.end(),
                  [](const Slot& a, const Slot& b) { return a.prefix != b.prefix ? a.prefix < b.prefix : a.index < b.index; });
    } else {
        // Large: a stable radix sort, a byte at a time from the last, over the bytes that vary.
        std::uint64_t varying = 0;
        for (const Slot& slot : order) varying |= slot.prefix ^ order.front().prefix;
        std::vector<Slot> buffer(order.size());  // freed at the end of this block, before the moves
        for (int shift = 0; shift < 64; shift += 8) {
            if (((varying >> shift) & 0xFF) == 0) continue;
            std::size_t start[257] = {};
            for (const Slot& slot : order) ++start[((slot.prefix >> shift) & 0xFF) + 1];
            for (std::size_t b = 1; b < 257; ++b) start[b] += start[b - 1];
            for (const Slot& slot : order) buffer[start[(slot.prefix >> shift) & 0xFF]++] = slot;
            order.swap(buffer);
        }
    }
    // Runs of equal prefixes: by the whole key, and among equal keys in their original order.
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && order[j].prefix == order[i].prefix) ++j;
        if (j - i > 1)
            std::sort(order.begin() + static_cast<std::ptrdiff_t>(i), order.begin() + static_cast<std::ptrdiff_t>(j),
                      [&](const Slot& a, const Slot& b) {
                          int c = std::string_view(entries[a.index].first).substr(common).compare(
                              std::string_view(entries[b.index].first).substr(common));
                          return c != 0 ? c < 0 : a.index < b.index;
                      });
        i = j;
    }
    // Moved into a new vector in that order, each entry fetched some steps ahead: the reads go all
    // over the entries, and waiting for each in turn would cost most of the sort. Of equal keys, now
    // adjacent in their original order, the last is kept.
    constexpr std::size_t kAhead = 48;
    d.entries_.reserve(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i + kAhead < order.size()) __builtin_prefetch(&entries[order[i + kAhead].index], 1);
        auto& e = entries[order[i].index];
        if (i + 1 < order.size() && order[i + 1].prefix == order[i].prefix && entries[order[i + 1].index].first == e.first)
            continue;
        d.entries_.push_back(std::move(e));
    }
    return d;
}

const Value* lookup(const Dictionary& dict, std::initializer_list<std::string_view> keys) {
    const Dictionary* current = &dict;
    const Value* found = nullptr;
    for (auto key : keys) {
        if (!current) return nullptr;
        auto it = current->find(key);
        if (it == current->end()) return nullptr;
        found = &it->second;
        current = found->ifDictionary();
    }
    return found;
}

}  // namespace veyla
