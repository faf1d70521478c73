#include "Value.h"

#include "KeySort.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace veyla {

// The flag decides how the same 64 bits are read: value -1 with the flag set prints as
// 18446744073709551615.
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

// The flag must match too, because -1 and 18446744073709551615 have identical bits.
bool integersEqual(const Integer& a, const Integer& b) {
    return a.isUnsignedBeyondInt64 == b.isUnsignedBeyondInt64 && a.value == b.value;
}

// NaN and fractions never equal an integer; infinities pass the truncation test but fail the range
// tests below.
bool integerEqualsReal(const Integer& i, double d) {
    if (std::isnan(d) || std::trunc(d) != d) return false;
    // Compare exactly: a double that is integral and in range converts without loss.
    if (i.isUnsignedBeyondInt64) {
        // The range is checked before the cast, since converting an out-of-range double is
        // undefined. The limits are 2^63 and 2^64, both exact as doubles; the upper one is
        // excluded because it no longer fits.
        return d >= 9223372036854775808.0 && d < 18446744073709551616.0 &&
               static_cast<std::uint64_t>(d) == i.asUnsigned();
    }
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && static_cast<std::int64_t>(d) == i.value;
}

// Tries rising precision until the text reads back as the same double: 0.1 stops at one digit,
// 0.30000000000000004 needs 17, which is enough for a double.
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
    // 978307200 is the Unix time of the property-list epoch. The years 1 to 9999, those a property
    // list writes as dates, are written as dates (to the second, four-digit years); any other time
    // as its seconds from the epoch.
    constexpr double kFirstSecond = -62135596800.0;  // 0001-01-01T00:00:00Z
    constexpr double kPastLast = 253402300800.0;     // 10000-01-01T00:00:00Z
    double unixSeconds = date.secondsSinceReferenceDate + 978307200.0;
    if (!std::isfinite(unixSeconds) || unixSeconds < kFirstSecond || unixSeconds >= kPastLast)
        return formatReal(date.secondsSinceReferenceDate);
    auto whole = static_cast<std::time_t>(std::floor(unixSeconds));
    std::tm tm{};
    gmtime_r(&whole, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return buf;
}

// Appends v at the current position; indent is the nesting level, four spaces each. The caller has
// already padded the first line, so only inner lines and the closing bracket are padded here.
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
            // A space goes between groups of four bytes: 01 02 03 04 05 gives <01020304 05>.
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
    // The mixed numeric pairs must come before the kind test, which would call them unequal.
    if (ka == ValueKind::kInteger && kb == ValueKind::kReal) return integerEqualsReal(a.integer(), b.real());
    if (ka == ValueKind::kReal && kb == ValueKind::kInteger) return integerEqualsReal(b.integer(), a.real());
    if (ka != kb) return false;
    switch (ka) {
    case ValueKind::kString: return a.string() == b.string();
    case ValueKind::kInteger: return integersEqual(a.integer(), b.integer());
    // By floating-point rules a NaN is unequal even to itself, so a value holding one does not
    // equal its own copy.
    case ValueKind::kReal: return a.real() == b.real();
    case ValueKind::kBoolean: return a.boolean() == b.boolean();
    case ValueKind::kDate: return a.date().secondsSinceReferenceDate == b.date().secondsSinceReferenceDate;
    case ValueKind::kData: return a.data() == b.data();
    case ValueKind::kArray: return a.array() == b.array();
    case ValueKind::kDictionary: return a.dictionary() == b.dictionary();
    }
    return false;
}

// Readers build every dictionary through here. Keys in ascending order (as writers store them) and
// in descending order cost one pass; any other order is sorted.
Dictionary Dictionary::fromEntriesKeepingLast(Entries entries) {
    Dictionary d;
    // Strict comparison matters: a repeated key fails both this test and the descending one, so
    // entries with duplicates reach the sort, which drops the earlier ones. No entries or a single
    // one count as ascending.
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
    } else if (descending()) {
        // Strictly descending keys hold no duplicates, so reversing alone gives the required
        // order.
        std::reverse(entries.begin(), entries.end());
        d.entries_ = std::move(entries);
    } else {
        d.entries_ = sortEntriesKeepingLast(std::move(entries));
    }
    return d;
}

// The result points into dict and lasts only until the dictionary holding it is changed. An empty
// key list gives null.
const Value* lookup(const Dictionary& dict, std::initializer_list<std::string_view> keys) {
    const Dictionary* current = &dict;
    const Value* found = nullptr;
    for (auto key : keys) {
        if (!current) return nullptr;
        auto it = current->find(key);
        if (it == current->end()) return nullptr;
        found = &it->second;
        // Null when the value is no dictionary. That ends the search only if another key follows,
        // so the last key may lead to a value of a different kind.
        current = found->ifDictionary();
    }
    return found;
}

}  // namespace veyla
