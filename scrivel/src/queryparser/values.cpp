// Reading typed values (u64, f64, RFC 3339 dates) out of query text.
#include "queryparser/values.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace scrivel::queryparser {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at `pos`.
bool read_fixed(std::string_view text, std::size_t& pos, std::size_t width, int& out) {
  // Needs pos <= text.size(), or the unsigned subtraction would wrap. On failure neither pos nor
  // out is changed.
  if (text.size() - pos < width) return false;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  out = value;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, as it indexes the table; callers test it earlier in
// the same condition or before the call.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // January and February count towards the previous year, so the year starts in March and a leap
  // day falls at its end.
  y -= m <= 2;
  // Rounds down for negative years too: January of year 0 gives y = -1, era -1 and year 399 of
  // that era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the March-based year. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

Parsed<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  // Checking each character first refuses signs and trailing text, so from_chars can only fail by
  // overflow and its end pointer is not needed.
  for (char c : text) {
    if (!is_digit(c)) return {std::nullopt, "invalid digit found in string"};
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)ptr;
  if (ec != std::errc()) return {std::nullopt, "number too large to fit in target type"};
  return {value, {}};
}

// The shape is checked by hand before the conversion, because from_chars would also accept words
// such as "inf" and "nan".
Parsed<double> parse_f64(std::string_view text) {
  const Parsed<double> invalid{std::nullopt, "invalid float literal"};
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  // from_chars does not take a leading plus, so conversion starts after the sign, and a minus is
  // applied to the result.
  const std::size_t number_start = pos;
  std::size_t digits = 0;
  while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos, ++digits;
  }
  // Digits on both sides of the point are counted together: ".5" and "5." pass, a lone "." does
  // not.
  if (digits == 0) return invalid;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    const std::size_t exponent_start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    // An exponent mark needs digits; from_chars alone would read "1e" as 1 and stop before the
    // "e".
    if (pos == exponent_start) return invalid;
  }
  if (pos != text.size()) return invalid;

  double value = 0;
  const auto [ptr, ec] =
      std::from_chars(text.data() + number_start, text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return {std::nullopt, "number out of range"};
  if (ec != std::errc() || ptr != text.data() + text.size()) return invalid;
  if (text[0] == '-') value = -value;
  // "-0" has become negative zero by now; it compares equal to 0 and is replaced by the positive
  // one.
  if (value == 0) value = 0;  // no negative zero
  return {value, {}};
}

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  // The reads run left to right and stop at the first mismatch, each moving pos on, so their order
  // is the date format itself.
  if (!read_fixed(text, pos, 4, year) || !expect(text, pos, '-') ||
      !read_fixed(text, pos, 2, month) || !expect(text, pos, '-') ||
      !read_fixed(text, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) {
    return std::nullopt;
  }
  ++pos;
  if (!read_fixed(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !read_fixed(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !read_fixed(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::int64_t fraction_nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first digit is worth 100,000,000 nanoseconds: ".25" adds 200,000,000 and 50,000,000.
    // After nine digits the scale is 0, so longer fractions are cut, not rounded.
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      fraction_nanos += (text[pos] - '0') * scale;  // digits past nanoseconds add 0
      scale /= 10;
      ++pos;
    }
    // A point without digits after it is refused.
    if (pos == start) return std::nullopt;
  }
  int offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hours, offset_minutes;
    if (!read_fixed(text, pos, 2, offset_hours) || !expect(text, pos, ':') ||
        !read_fixed(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
  } else {
    // The offset is mandatory: a time without "Z" or a signed offset names no definite moment.
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }

  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z.
  const std::int64_t seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 +
                               minute * 60 + second - offset_seconds;
  // Whole seconds, so truncating to any precision stays in range.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // Equality clamps as well, because 9223372036 seconds plus a large fraction would overflow
  // 64-bit nanoseconds. The lower test can be strict, since a fraction only moves the value up.
  if (seconds >= kMaxSeconds) return DateTime{kMaxSeconds * 1'000'000'000};
  if (seconds < -kMaxSeconds) return DateTime{-kMaxSeconds * 1'000'000'000};
  return DateTime{seconds * 1'000'000'000 + fraction_nanos};
}

std::optional<DatePeriod> parse_date_period(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0;
  if (!read_fixed(text, pos, 4, year)) return std::nullopt;
  // The end is the first day after the period. This default serves a bare year: "2024" runs from
  // 2024-01-01 to 2025-01-01; a month or day overwrites it below.
  int end_year = year + 1, end_month = 1, end_day = 1;
  if (pos < text.size()) {
    if (!expect(text, pos, '-') || !read_fixed(text, pos, 2, month) || month < 1 || month > 12) {
      return std::nullopt;
    }
    // December rolls over into January of the next year.
    end_year = month == 12 ? year + 1 : year;
    end_month = month == 12 ? 1 : month + 1;
    if (pos < text.size()) {
      if (!expect(text, pos, '-') || !read_fixed(text, pos, 2, day) || day < 1 ||
          day > days_in_month(year, month)) {
        return std::nullopt;
      }
      end_year = year;
      end_month = month;
      end_day = day + 1;
      // Past the last day of the month the end moves to the first of the next: "2023-12-31" gives
      // day 32, which becomes 2024-01-01.
      if (end_day > days_in_month(year, month)) {
        end_day = 1;
        end_month = month == 12 ? 1 : month + 1;
        end_year = month == 12 ? year + 1 : year;
      }
    }
  }
  if (pos != text.size()) return std::nullopt;
  // A month or day still at 0 was not written, and the period starts at the first one.
  const std::int64_t start = days_from_civil(year, month == 0 ? 1 : month, day == 0 ? 1 : day) * 86400;
  const std::int64_t end = days_from_civil(end_year, end_month, end_day) * 86400;
  // Four-digit years always fit 64-bit nanoseconds only from 1678 to 2261; clamp the rest.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  auto clamp = [&](std::int64_t s) {
    // Clamping comes before the multiplication, which would otherwise overflow for a year such as
    // 9999.
    return DateTime{std::clamp(s, -kMaxSeconds, kMaxSeconds) * 1'000'000'000};
  };
  return DatePeriod{clamp(start), clamp(end)};
}

}  // namespace scrivel::queryparser
