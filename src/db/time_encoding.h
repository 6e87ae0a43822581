// The time encodings of a post: calendar numbers for the index and RFC 3339 for the web.
#pragma once

#include <cstdint>
#include <string>

#include "db/document.h"

namespace korvane::db {

// DATE = Y*10000 + M*100 + D of the UTC date, e.g. 20231225.
std::uint32_t date_of(Instant t);
// CLOCK = h*10000 + m*100 + s of the UTC time of day, e.g. 143005.
std::uint32_t clock_of(Instant t);
// "timef": DATE + CLOCK / 1e6, e.g. 20231225.143005.
double timef_of(Instant t);
// "timeu": DATE * 1e9 + CLOCK * 1e3 + milliseconds, e.g. 20231225143005123.
std::uint64_t timeu_of(Instant t);
// "2023-12-25T14:30:05+00:00", with 3, 6 or 9 fraction digits only when the fraction is not 0.
std::string rfc3339_utc(Instant t);
// The time as far as it is known: rfc3339_utc, the UTC date alone ("2009-04-24") for a day, and
// nothing for an unknown time.
std::string known_time_text(Instant t, TimePrecision precision);

}  // namespace korvane::db
