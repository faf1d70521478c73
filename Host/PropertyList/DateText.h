// The ISO 8601 form of property-list dates: "YYYY-MM-DDTHH:MM:SSZ", always in UTC.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Value.h"

namespace veyla::plist {

// Parses "YYYY-MM-DDTHH:MM:SSZ", optionally with a fraction of a second before the "Z"; fields out
// of their calendar range (month 13, February 30, hour 24) make it nullopt.
std::optional<Date> parseISODate(std::string_view text);

// Formats whole seconds (a fraction is dropped, rounding down). Dates outside the years 1 to 9999,
// and a NaN, are clamped to the nearest end of that range (a NaN to the reference date).
std::string formatISODate(const Date& date);
// The text that reads back as exactly this date: whole seconds, and the shortest fraction that
// reads back when there is one. nullopt outside the years 1 to 9999 and for a NaN.
std::optional<std::string> formatISODateExactly(const Date& date);

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar, and back.
long long daysFromCivil(long long year, unsigned month, unsigned day);
void civilFromDays(long long days, long long& year, unsigned& month, unsigned& day);

}  // namespace veyla::plist
