// The stats command.
#include "cli/stats_command.h"

#include <algorithm>
#include <iostream>
#include <mutex>

#include <fmt/format.h>

#include "common/terminal_text.h"
#include "db/time_encoding.h"

namespace korvane::cli {
namespace {

// Turns a set of statistics into a plain-text report or indented JSON. cli_stats computes the
// figures from the shared database under its read mutex, then releases it and formats the finished
// result. The text writer works on any stream and prints its sections in a fixed order, leaving
// out the streak, busiest days and monthly charts when they have no data. Names, search queries
// and post URLs pass through terminal_safe on their way into the text report.
constexpr const char* kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Width of the longest bar of the monthly chart.
constexpr std::uint64_t kBarWidth = 40;

// The day is one decimal number, YYYYMMDD: 20240305 gives 2024, then 202403 % 100 = 3, then 5,
// printed as "2024-03-05".
std::string day_text(std::uint32_t d) { return fmt::format("{:04}-{:02}-{:02}", d / 10000, d / 100 % 100, d % 100); }

// With no posts the division would be 0/0 and print as nan, hence the early answer. Otherwise one
// decimal is kept: 1 of 3 gives "33.3%".
std::string percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "0%";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

void write_top(std::ostream& out, std::string_view title, const std::vector<views::NamedCount>& entries) {
  out << '\n' << title << ":\n";
  if (entries.empty()) out << "  none\n";
  for (const auto& e : entries) out << fmt::format("  {:>7}  {:<32}  search: {}\n", e.count, terminal_safe(e.name), terminal_safe(e.query));
}

}  // namespace

void write_stats_text(const views::Stats& s, std::ostream& out) {
  out << fmt::format("Posts: {} (Twitter {}, Mastodon {}, Bluesky {})\n", s.posts, s.twitter, s.activitystreams,
                     s.bluesky);
  out << "Items:";
  if (s.item_types.empty()) out << " none";
  for (std::size_t i = 0; i < s.item_types.size(); ++i) {
    out << (i == 0 ? " " : ", ") << terminal_safe(s.item_types[i].name) << ' ' << s.item_types[i].count;
  }
  out << '\n';
  out << fmt::format("Originals: {} ({})  Replies: {} ({})  Boosts: {} ({})  With media: {} ({})\n", s.originals,
                     percent(s.originals, s.posts), s.replies, percent(s.replies, s.posts), s.boosts,
                     percent(s.boosts, s.posts), s.with_media, percent(s.with_media, s.posts));
  // A date alone is shown without a clock.
  for (const auto& [name, moment] : {std::pair{"First post", &s.first}, std::pair{"Latest post", &s.latest}}) {
    // An unset moment has no post to show, so its line is dropped.
    if (!*moment) continue;
    out << name << ": " << db::known_time_text((*moment)->time, (*moment)->precision) << "  "
        << terminal_safe((*moment)->url) << '\n';
  }
  if (s.streak.days > 0) {
    out << fmt::format("Longest streak: {} day{} ({} to {})\n", s.streak.days, s.streak.days == 1 ? "" : "s",
                       day_text(s.streak.first), day_text(s.streak.last));
  }
  if (!s.busiest_days.empty()) {
    out << "Busiest days:";
    for (std::size_t i = 0; i < s.busiest_days.size(); ++i) {
      out << (i == 0 ? " " : ", ") << day_text(s.busiest_days[i].day) << " (" << s.busiest_days[i].count << ')';
    }
    out << '\n';
  }

  if (!s.months.empty()) {
    // Starting at 1 keeps the divisions below valid even if each month's total is zero.
    std::uint64_t most = 1;
    for (const auto& m : s.months) most = std::max(most, m.twitter + m.activitystreams + m.bluesky);
    out << "\nPosts per month (T Twitter, M Mastodon, B Bluesky):\n";
    for (const auto& m : s.months) {
      // Rounding up gives even a single post a letter: with most = 100, a count of 1 gives (40 +
      // 99) / 100 = 1, and 50 gives 20. The three parts round separately, so a bar can run up to
      // two letters past kBarWidth.
      const std::uint64_t t = (m.twitter * kBarWidth + most - 1) / most;
      const std::uint64_t a = (m.activitystreams * kBarWidth + most - 1) / most;
      const std::uint64_t b = (m.bluesky * kBarWidth + most - 1) / most;
      out << fmt::format("  {:04}-{:02} {:>6}  {}{}{}\n", m.month / 100, m.month % 100,
                         m.twitter + m.activitystreams + m.bluesky, std::string(t, 'T'), std::string(a, 'M'),
                         std::string(b, 'B'));
    }
    out << "\nPosts per weekday and hour:\n     ";
    // The inner format makes "00h" to "23h"; the outer one pads it to the five columns that the
    // counts below use.
    for (int h = 0; h < 24; ++h) out << fmt::format("{:>5}", fmt::format("{:02}h", h));
    out << '\n';
    // Row 0 of week_hours is printed as Monday, so its order must match kWeekdays.
    for (std::size_t d = 0; d < 7; ++d) {
      out << "  " << kWeekdays[d];
      for (auto n : s.week_hours[d]) out << fmt::format("{:>5}", n);
      out << '\n';
    }
    if (s.hours_unknown > 0) {
      out << fmt::format("  Left out: {} post{} with a date alone (the archive gives no time of day).\n",
                         s.hours_unknown, s.hours_unknown == 1 ? "" : "s");
    }
  }
  write_top(out, "Most used hashtags", s.tags);
  write_top(out, "Most mentioned accounts", s.mentions);
  write_top(out, "Most linked sites", s.sites);
  out << "\nDays and hours are UTC.\n";
}

Result<void> cli_stats(db::SharedDatabase db, const StatsCommand& command) {
  // A placeholder that lets the result outlive the lock's scope; the computation overwrites it.
  Result<views::Stats> stats = Error("");
  {
    // Held for the computation alone, so a slow terminal or pipe does not keep the mutex locked.
    std::lock_guard lock(db->read_mutex);
    stats = views::compute_stats(db->db);
  }
  if (!stats) return std::move(stats).error();
  if (command.format == StatsFormat::Json) {
    // The replace handler substitutes U+FFFD for invalid UTF-8, where the default handler would
    // throw.
    std::cout << views::to_json(*stats).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n'
              << std::flush;
  } else {
    write_stats_text(*stats, std::cout);
    std::cout << std::flush;
  }
  return {};
}

}  // namespace korvane::cli
