// Reading typed values (u64, f64, RFC 3339 dates) out of query text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "scrivel/document.h"

namespace scrivel::queryparser {

// A value, or a short description of why the text is not one.
template <class T>
struct Parsed {
  std::optional<T> value;
  std::string problem;  // set when value is empty
};

// Decimal digits only; no sign, no spaces.
Parsed<std::uint64_t> parse_u64(std::string_view text);

// An optional sign, digits with an optional decimal point, an optional
// exponent. No infinities or NaN; -0 reads as 0 so that it finds 0.
Parsed<double> parse_f64(std::string_view text);

// YYYY-MM-DD, 'T' (or 't' or a space), hh:mm:ss, optional fraction, then 'Z'
// or a +hh:mm / -hh:mm offset. Instants outside what 64-bit nanoseconds can
// hold are clamped to the nearest whole second that fits, so far-off range
// bounds still work.
std::optional<DateTime> parse_rfc3339(std::string_view text);

// A whole calendar period in UTC: [start, end).
struct DatePeriod {
  DateTime start;
  DateTime end;
};

// YYYY, YYYY-MM or YYYY-MM-DD: that year, month or day in UTC.
std::optional<DatePeriod> parse_date_period(std::string_view text);

}  // namespace scrivel::queryparser
