// The time encodings of a post: calendar numbers for the index and RFC 3339 for the web.
#include "db/time_encoding.h"

#include <date/date.h>
#include <fmt/format.h>

namespace korvane::db {

namespace {

struct Parts {
  std::uint32_t date;
  std::uint32_t clock;
  std::int64_t subsec_ns;  // 0 to 999'999'999
};

Parts parts_of(Instant t) {
  using namespace std::chrono;
  // Rounds down, not toward zero, so an instant before 1970 still gets a time of day from 0 up to
  // 24 hours; a negative one would wrap in the unsigned casts below.
  auto day = floor<days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<nanoseconds> hms{t - day};
  Parts p;
  p.date = static_cast<std::uint32_t>(static_cast<int>(ymd.year()) * 10000 +
                                      static_cast<int>(static_cast<unsigned>(ymd.month())) * 100 +
                                      static_cast<int>(static_cast<unsigned>(ymd.day())));
  // Leading zeros vanish in the number: 00:05:09 gives 509.
  p.clock = static_cast<std::uint32_t>(hms.hours().count() * 10000 + hms.minutes().count() * 100 +
                                       hms.seconds().count());
  p.subsec_ns = hms.subseconds().count();
  return p;
}

}  // namespace

std::uint32_t date_of(Instant t) { return parts_of(t).date; }
std::uint32_t clock_of(Instant t) { return parts_of(t).clock; }

double timef_of(Instant t) {
  // The subsecond part is left out, so posts within the same second get equal values.
  Parts p = parts_of(t);
  // DATE * 1e6 + CLOCK is an exact integer below 2^53, so one division gives the double
  // nearest to the decimal DATE.CLOCK.
  return static_cast<double>(std::uint64_t{p.date} * 1'000'000 + p.clock) / 1e6;
}

std::uint64_t timeu_of(Instant t) {
  Parts p = parts_of(t);
  // CLOCK * 1e3 stays below 1e9, so the clock never spills into the date digits. The division
  // truncates: 999'999'999 ns gives 999, never a 1000 that would carry into the seconds.
  return std::uint64_t{p.date} * 1'000'000'000 + std::uint64_t{p.clock} * 1'000 +
         static_cast<std::uint64_t>(p.subsec_ns / 1'000'000);
}

std::string rfc3339_utc(Instant t) {
  using namespace std::chrono;
  auto day = floor<days>(t);
  date::year_month_day ymd{day};
  date::hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  std::int64_t ns = hms.subseconds().count();
  if (ns != 0) {
    // Picks the shortest width that loses nothing: 120'000'000 ns gives ".120", 5'000 ns
    // ".000005". Multiples of a million also divide by a thousand, so this test must come first.
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}

std::string known_time_text(Instant t, TimePrecision precision) {
  switch (precision) {
    case TimePrecision::unknown:
      return {};
    case TimePrecision::day: {
      // Unpacks the decimal digits: 20090424 / 100 is 200904, and % 100 leaves month 4, padded to
      // "04".
      const std::uint32_t d = date_of(t);
      return fmt::format("{:04}-{:02}-{:02}", d / 10000, d / 100 % 100, d % 100);
    }
    case TimePrecision::second:
    case TimePrecision::subsecond:
      break;
  }
  return rfc3339_utc(t);
}

}  // namespace korvane::db
