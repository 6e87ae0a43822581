// On this day: one time-range query per year the index spans.
#include "views/on_this_day.h"

#include <charconv>
#include <chrono>

#include <date/date.h>
#include <fmt/format.h>
#include <scrivel/query.h>

#include "db/document.h"
#include "db/lookup.h"
#include "db/schema.h"
#include "db/web_repr.h"

namespace korvane::views {
namespace {

// Collects the posts of one calendar day across the years before a given one. The day comes from
// parse_month_day or today_utc; on_this_day reads the time span of the index, queries its years
// from the newest down and leaves out those without a match, and write_on_this_day prints the
// result. Times are numbers made of decimal date and time digits, so a day is a plain numeric
// range and the year comes out by division.
std::optional<unsigned> small_number(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 2) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: 1x stops early and is refused, and a sign is not accepted.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The "timeu" range of one UTC day: DATE * 1e9 up to the last millisecond.
scrivel::Query day_query(int year, MonthDay day) {
  // February 29, 2024 gives 20240229, so the range runs from 20240229000000000 to
  // 20240229235959999, both ends included.
  const std::uint64_t date = static_cast<std::uint64_t>(year) * 10000 + day.month * 100 + day.day;
  scrivel::RangeQuery range{db::field::timeu, scrivel::Bound::included(date * 1'000'000'000ull),
                            scrivel::Bound::included(date * 1'000'000'000ull + 235'959'999ull)};
  scrivel::SetQuery own{db::field::item_type,
                        {static_cast<std::uint64_t>(db::ItemType::post), static_cast<std::uint64_t>(db::ItemType::boost)}};
  // Both clauses must hold: the time lies in the day, and the type is post or boost.
  return scrivel::BooleanQuery{{{scrivel::Occur::Must, range}, {scrivel::Occur::Must, own}}};
}

}  // namespace

std::optional<MonthDay> parse_month_day(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  // One or two digits on each side of the first dash: 2-29 and 02-29 both pass, while 02-30 fails
  // the calendar check below.
  auto month = small_number(text.substr(0, dash));
  auto day = small_number(text.substr(dash + 1));
  if (!month || !day) return std::nullopt;
  // 2000 was a leap year: February 29 is a day that some years have.
  const date::year_month_day ymd{date::year{2000}, date::month{*month}, date::day{*day}};
  if (!ymd.ok()) return std::nullopt;
  return MonthDay{*month, *day};
}

std::string month_day_text(MonthDay day) { return fmt::format("{:02}-{:02}", day.month, day.day); }

MonthDay today_utc() {
  // Floors the clock to whole days; system_clock counts in UTC, so no time zone comes in.
  const date::year_month_day ymd{date::floor<date::days>(std::chrono::system_clock::now())};
  return MonthDay{static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

int current_year_utc() {
  const date::year_month_day ymd{date::floor<date::days>(std::chrono::system_clock::now())};
  return static_cast<int>(ymd.year());
}

Result<OnThisDay> on_this_day(db::Database& db, MonthDay day, int before_year, std::size_t per_year) {
  OnThisDay out;
  out.day = day;
  out.before_year = before_year;
  auto span = db::timeu_span(db);
  if (!span) return std::move(span).error();
  // Without a span there is nothing to query; the result carries the day and the year bound, with
  // a total of 0.
  if (!*span) return out;
  // Dropping the lower 13 digits leaves the year: 20240229235959999 becomes 2024. before_year
  // itself is excluded, and the loop does not run when the span begins in that year or later.
  const int first = static_cast<int>((*span)->first / 10'000'000'000'000ull);
  const int last = std::min(static_cast<int>((*span)->last / 10'000'000'000'000ull), before_year - 1);
  for (int year = last; year >= first; --year) {
    // February 29 is passed over in years that lack it.
    if (!date::year_month_day{date::year{year}, date::month{day.month}, date::day{day.day}}.ok()) continue;
    YearOfDay found;
    found.year = year;
    // A limit of 0 asks for totals only: matches are counted, and the lists of posts and replies
    // stay empty.
    if (per_year == 0) {
      auto n = db::count_posts(db, day_query(year, day));
      if (!n) return std::move(n).error();
      found.total = *n;
    } else {
      auto posts = db::find_posts(db, day_query(year, day), per_year, true);
      if (!posts) return std::move(posts).error();
      // Counts the matches beyond per_year too, so it can exceed the number of posts listed.
      found.total = posts->total;
      found.posts = std::move(posts->posts);
      auto replies = db::reply_counts(db, found.posts);
      if (!replies) return std::move(replies).error();
      found.replies = std::move(replies).value();
    }
    if (found.total == 0) continue;
    out.total += found.total;
    out.years.push_back(std::move(found));
  }
  return out;
}

void write_on_this_day(JsonWriter& out, const OnThisDay& found, bool with_source) {
  out.begin_object();
  out.key("day");
  out.string(month_day_text(found.day));
  out.key("before_year");
  out.number(static_cast<std::int64_t>(found.before_year));
  out.key("total");
  out.number(found.total);
  out.key("years");
  out.begin_array();
  for (const auto& year : found.years) {
    out.begin_object();
    out.key("year");
    out.number(static_cast<std::int64_t>(year.year));
    out.key("date");
    out.string(fmt::format("{:04}-{}", year.year, month_day_text(found.day)));
    out.key("total");
    out.number(year.total);
    out.key("posts");
    out.begin_array();
    for (std::size_t i = 0; i < year.posts.size(); ++i) {
      // Counts are paired with posts by position; a post without one is written with 0 replies.
      db::write_web_repr(out, year.posts[i], with_source, nullptr, i < year.replies.size() ? year.replies[i] : 0);
    }
    out.end_array();
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace korvane::views
