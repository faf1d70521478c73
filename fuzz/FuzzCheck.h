// What the fuzz targets share: an exact comparison of values (no numeric cross-kind equality, reals
// by bits) and the way a property that does not hold is reported (an abort, which libFuzzer turns
// into a saved crash input).
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "Foundation/Value.h"

namespace fuzz {

// Same kind and the same content, recursively. Reals compare by bits (so -0 and 0 differ), except
// that every NaN equals every other NaN (a writer need not keep a NaN's payload). Dates are instants
// and compare by value: -0 s and 0 s are the same moment, and no date text tells them apart.
inline bool sameBits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool sameInstant(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

inline bool identical(const veyla::Value& a, const veyla::Value& b) {
    using veyla::ValueKind;
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case ValueKind::kString: return a.string() == b.string();
    case ValueKind::kInteger:
        return a.integer().value == b.integer().value && a.integer().isUnsignedBeyondInt64 == b.integer().isUnsignedBeyondInt64;
    case ValueKind::kReal: return sameBits(a.real(), b.real());
    case ValueKind::kBoolean: return a.boolean() == b.boolean();
    case ValueKind::kDate: return sameInstant(a.date().secondsSinceReferenceDate, b.date().secondsSinceReferenceDate);
    case ValueKind::kData: return a.data() == b.data();
    case ValueKind::kArray: {
        const auto &x = a.array(), &y = b.array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!identical(x[i], y[i])) return false;
        return true;
    }
    case ValueKind::kDictionary: {
        const auto &x = a.dictionary(), &y = b.dictionary();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !identical(i->second, j->second)) return false;
        return true;
    }
    }
    return false;
}

// Where two values first differ, with numbers in full, for the report of a finding.
inline std::string firstDifference(const veyla::Value& a, const veyla::Value& b, const std::string& at = "root") {
    using veyla::ValueKind;
    auto number = [](double d) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", d);
        return std::string(buf);
    };
    if (a.kind() == b.kind()) {
        if (a.isArray() && a.array().size() == b.array().size()) {
            for (std::size_t i = 0; i < a.array().size(); ++i)
                if (!identical(a.array()[i], b.array()[i])) return firstDifference(a.array()[i], b.array()[i], at + "[" + std::to_string(i) + "]");
        }
        if (a.isDictionary() && a.dictionary().size() == b.dictionary().size()) {
            for (auto i = a.dictionary().begin(), j = b.dictionary().begin(); i != a.dictionary().end(); ++i, ++j)
                if (i->first == j->first && !identical(i->second, j->second)) return firstDifference(i->second, j->second, at + "." + i->first);
        }
        if (a.isDate()) return at + ": date " + number(a.date().secondsSinceReferenceDate) + " became " + number(b.date().secondsSinceReferenceDate);
        if (a.isReal()) return at + ": real " + number(a.real()) + " became " + number(b.real());
    }
    return at + ": " + a.description() + " became " + b.description();
}

// Reports a broken property and aborts; libFuzzer saves the input that caused it.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "FUZZ FINDING: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        std::string shown(detail.substr(0, 4096));
        std::fprintf(stderr, "%s\n", shown.c_str());
    }
    std::abort();
}

}  // namespace fuzz
