// On this day: the user's own posts of one month and day in every earlier year.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"
#include "db/database.h"
#include "db/document.h"

namespace korvane::views {

// Posts listed per year by default, and at most: a busy day of a big archive has hundreds,
// and each listed post is read from the store. The totals count them all.
inline constexpr std::size_t kDefaultPostsPerYear = 10;
inline constexpr std::size_t kMaxPostsPerYear = 200;

// A calendar day without its year, in UTC (the day the histogram puts a post on).
struct MonthDay {
  unsigned month = 1;
  unsigned day = 1;
  bool operator==(const MonthDay&) const = default;
};

// "MM-DD" (or "M-D"); nothing for text that names no day of a leap year.
std::optional<MonthDay> parse_month_day(std::string_view text);
// "MM-DD".
std::string month_day_text(MonthDay day);
// Today in UTC, and its year.
MonthDay today_utc();
int current_year_utc();

struct YearOfDay {
  int year = 0;
  std::uint64_t total = 0;  // own posts that day
  std::vector<db::IndexedPost> posts;  // the first of them, oldest first
  std::vector<std::uint32_t> replies;  // per listed post
};

struct OnThisDay {
  MonthDay day;
  int before_year = 0;
  std::uint64_t total = 0;
  std::vector<YearOfDay> years;  // newest first; years without a post left out
};

// Posts and boosts (not other kinds of item) dated `day` in each year before `before_year`,
// found with one time-range query per year the index spans. Callers hold the read lock.
Result<OnThisDay> on_this_day(db::Database& db, MonthDay day, int before_year,
                              std::size_t per_year = kDefaultPostsPerYear);

// {"day": "MM-DD", "before_year": Y, "total": N, "years": [{"year", "date": "YYYY-MM-DD",
//  "total", "posts": [P...]}]}, each P a post's web representation (see db/web_repr.h).
void write_on_this_day(JsonWriter& out, const OnThisDay& found, bool with_source);

}  // namespace korvane::views
