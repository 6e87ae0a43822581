// The on-this-day route: GET /on_this_day[?day=MM-DD][&per_year=N][&source=0].
#include <charconv>
#include <mutex>

#include "views/on_this_day.h"
#include "web/api.h"

namespace korvane::web {

// Checks the query, runs the on-this-day lookup under the read lock, and writes the result as JSON
// once the lock is released. Without a day it takes today's date in UTC.
void handle_on_this_day(const httplib::Request& req, httplib::Response& res, const WebState& state) {
  auto source = source_param(req);
  const bool has_day = req.params.count("day") > 0;
  auto day_text = single_param(req, "day");
  auto per_year_text = single_param(req, "per_year");
  const bool has_per_year = req.params.count("per_year") > 0;
  // single_param gives nothing for an absent and for a repeated parameter alike, so the counts
  // tell them apart: no day means today, two days mean 400.
  if (!source || (has_day && !day_text) || (has_per_year && !per_year_text)) {
    return fail(req, res, 400, "bad query string");
  }
  std::optional<views::MonthDay> day = day_text ? views::parse_month_day(*day_text) : views::today_utc();
  if (!day) return fail(req, res, 400, "bad day, want MM-DD");
  std::size_t per_year = views::kDefaultPostsPerYear;
  if (per_year_text) {
    const std::string& t = *per_year_text;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), per_year);
    // The whole text must be a number: "5x" stops from_chars before the end and is refused, as are
    // "-1" and values above kMaxPostsPerYear.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || per_year > views::kMaxPostsPerYear) {
      return fail(req, res, 400, "bad per_year");
    }
  }

  Result<views::OnThisDay> found = Error("");
  {
    std::lock_guard lock(state.database->read_mutex);
    found = views::on_this_day(state.database->db, *day, views::current_year_utc(), per_year);
  }
  if (!found) return send_error_object(res, found.error().message());
  std::string body;
  JsonWriter out(body, kJsonIndent);
  views::write_on_this_day(out, *found, *source);
  send_json_text(res, std::move(body));
}

}  // namespace korvane::web
