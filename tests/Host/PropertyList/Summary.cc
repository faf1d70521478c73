/*
 * Renders a property-list value as one line of JSON-like text, so that two values can be compared
 * as strings. One recursive function walks the value and appends to a single output string,
 * calling helpers for reals, quoted strings and dates. Dates and data have no JSON form, so they
 * become small objects keyed "$date" and "$data". The length limit is applied once, after the
 * whole text is built, so values that differ only beyond the cut give equal summaries.
 */
#include "Summary.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "PropertyList/Base64.h"
#include "PropertyList/DateText.h"

namespace plisttest {

using namespace veyla;

// Without a precision, to_chars yields the fewest digits that read back as the same double. Only
// the layout is decided here, from those digits and the decimal exponent.
std::string reprReal(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string sci(buf, end);
    // sci is [-]d[.ddd]e(+|-)xx: split into sign, digits and the decimal exponent.
    std::string sign;
    // Taken from the text rather than by comparing with zero, so -0.0 keeps its sign.
    if (sci[0] == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    int exponent = std::stoi(sci.substr(e + 1));
    if (auto dot = digits.find('.'); dot != std::string::npos) digits.erase(dot, 1);
    if (exponent >= -4 && exponent < 16) {
        std::string out;
        if (exponent < 0) {
            // 0.0001 has digits "1" and exponent -4: three zeros go between the point and the
            // digit.
            out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            // 10000.0 has digits "1" and exponent 4, so four zeros are added. The ".0" keeps a
            // whole real distinct from an integer.
            out = digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                  digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return sign + out;
    }
    std::string mantissa = digits.size() > 1 ? digits.substr(0, 1) + "." + digits.substr(1) : digits;
    char exp[16];
    // The exponent gets at least two digits: 1.5e-05, but 1e+300.
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return sign + mantissa + exp;
}

namespace {

void appendJSONString(std::string& out, std::string_view s) {
    out += '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up do not count as negative and get escaped as
    // control characters.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// UTC with microseconds rounded half to even, the fraction without trailing zeros.
std::string dateText(const Date& date) {
    long double micros = std::nearbyint(static_cast<long double>(date.secondsSinceReferenceDate) * 1000000.0L);
    auto total = static_cast<long long>(micros);
    // Rounds toward the earlier second, so the fraction is never negative: -0.5 s is -500000
    // microseconds, giving second -1 and fraction 500000.
    long long seconds = total >= 0 ? total / 1000000 : -((-total + 999999) / 1000000);
    long long fraction = total - seconds * 1000000;
    std::string whole = plist::formatISODate(Date{static_cast<double>(seconds)});
    whole.pop_back();  // the "Z"
    if (fraction) {
        char buf[16];
        // Leading zeros matter: 1500 microseconds is ".001500", then ".0015".
        std::snprintf(buf, sizeof buf, ".%06lld", fraction);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        whole += f;
    }
    return whole + "Z";
}

void append(std::string& out, const Value& v) {
    switch (v.kind()) {
    case ValueKind::kString: appendJSONString(out, v.string()); break;
    case ValueKind::kInteger: out += v.integer().toString(); break;
    case ValueKind::kReal: out += reprReal(v.real()); break;
    case ValueKind::kBoolean: out += v.boolean() ? "true" : "false"; break;
    case ValueKind::kDate: out += "{\"$date\":\"" + dateText(v.date()) + "\"}"; break;
    case ValueKind::kData:
        out += "{\"$data\":\"";
        plist::appendBase64(out, v.data().data(), v.data().size());
        out += "\"}";
        break;
    case ValueKind::kArray: {
        out += '[';
        bool first = true;
        for (const Value& e : v.array()) {
            if (!first) out += ',';
            first = false;
            append(out, e);
        }
        out += ']';
        break;
    }
    case ValueKind::kDictionary: {
        // std::map orders UTF-8 bytes, which is code-point order.
        out += '{';
        bool first = true;
        for (const auto& [k, e] : v.dictionary()) {
            if (!first) out += ',';
            first = false;
            appendJSONString(out, k);
            out += ':';
            append(out, e);
        }
        out += '}';
        break;
    }
    }
}

}  // namespace

std::string summary(const Value& value) {
    std::string out;
    append(out, value);
    // Cut at 197 characters (code points, not bytes) and mark the cut.
    std::size_t chars = 0, cut = std::string::npos;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Skips UTF-8 continuation bytes, so the cut never splits a character.
        if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
        if (chars == 197) cut = i;
        ++chars;
    }
    // Texts of 198 to 200 characters stay whole; 201 become 197 plus the dots, again 200.
    if (chars > 200) out = out.substr(0, cut) + "...";
    return out;
}

}  // namespace plisttest
