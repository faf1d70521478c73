#include "DateText.h"

#include "DecimalText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace veyla::plist {

namespace {

// Unix time of the property-list epoch, 2001-01-01T00:00:00Z.
constexpr double kReferenceDateUnixSeconds = 978307200.0;

bool isLeapYear(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(long long y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

}  // namespace

// The algorithms of the proleptic Gregorian calendar in eras of 400 years.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& year, unsigned& month, unsigned& day) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<long long>(yoe) + era * 400 + (month <= 2);
}

std::optional<Date> parseISODate(std::string_view t) {
    unsigned year, month, day, hour, minute, second;
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || t[10] != 'T' || !digits(t, 11, 2, hour) || t[13] != ':' ||
        !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    double fraction = 0;
    if (t[at] == '.') {
        std::size_t start = ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        if (at == start) return std::nullopt;
        // Read as one decimal number (".ddd"), so the shortest text of a fraction reads back exactly.
        fraction = decimalToDouble(t.substr(start - 1, at - start + 1), true).value_or(0);
    }
    if (at + 1 != t.size() || t[at] != 'Z') return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return std::nullopt;
    long long days = daysFromCivil(year, month, day);
    // Whole seconds from the reference date first, exactly, then the fraction: one rounding only.
    long long whole = days * 86400 + hour * 3600 + minute * 60 + second - static_cast<long long>(kReferenceDateUnixSeconds);
    return Date{static_cast<double>(whole) + fraction};
}

namespace {
constexpr double kFirst = -62135596800.0;  // 0001-01-01T00:00:00Z, Unix time
constexpr double kLast = 253402300799.0;   // 9999-12-31T23:59:59Z
}  // namespace

std::optional<std::string> formatISODateExactly(const Date& date) {
    double seconds = date.secondsSinceReferenceDate;
    double whole = std::floor(seconds);
    if (!(whole + kReferenceDateUnixSeconds >= kFirst && whole + kReferenceDateUnixSeconds <= kLast)) return std::nullopt;
    std::string text = formatISODate(Date{whole});
    // Exact, except for a date a hair below a whole second (say -1e-20): its fraction rounds up to
    // one, and no text of whole seconds and a fraction reads back as that date.
    double fraction = seconds - whole;
    if (whole + fraction != seconds || fraction >= 1) return std::nullopt;
    if (fraction > 0) {
        char buf[1200];  // the fixed form of the smallest double has 1,076 characters
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, fraction, std::chars_format::fixed);
        if (ec != std::errc()) return std::nullopt;
        text.insert(text.size() - 1, std::string_view(buf + 1, end));  // ".ddd" before the "Z"
    }
    return text;
}

std::string formatISODate(const Date& date) {
    double unixSeconds = date.secondsSinceReferenceDate + kReferenceDateUnixSeconds;
    if (std::isnan(unixSeconds)) unixSeconds = kReferenceDateUnixSeconds;
    unixSeconds = std::floor(std::fmin(std::fmax(unixSeconds, kFirst), kLast));
    auto total = static_cast<long long>(unixSeconds);
    long long days = total >= 0 ? total / 86400 : -((-total + 86399) / 86400);
    long long secondsOfDay = total - days * 86400;
    long long year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", year, month, day, secondsOfDay / 3600,
                  secondsOfDay / 60 % 60, secondsOfDay % 60);
    return buf;
}

}  // namespace veyla::plist
