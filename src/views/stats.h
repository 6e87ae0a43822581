// Statistics of the user's history: figures read from the index's columns and term
// dictionaries, never from the stored records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "db/database.h"
#include "db/document.h"

namespace korvane::views {

// How many entries each top list holds, and how many busiest days are named.
inline constexpr std::size_t kStatsTopEntries = 20;
inline constexpr std::size_t kStatsBusiestDays = 10;

// A named figure; `query` is the search that lists the posts counted (empty where none does).
struct NamedCount {
  std::string name;
  std::uint64_t count = 0;
  std::string query;
  bool operator==(const NamedCount&) const = default;
};

// Posts of one month (YYYYMM) per source type.
struct MonthCount {
  std::uint32_t month = 0;
  std::uint64_t twitter = 0;
  std::uint64_t activitystreams = 0;
  std::uint64_t bluesky = 0;
  bool operator==(const MonthCount&) const = default;
};

struct DayTotal {
  std::uint32_t day = 0;  // YYYYMMDD
  std::uint64_t count = 0;
  bool operator==(const DayTotal&) const = default;
};

// The longest run of consecutive days with at least one post (the earliest of equal runs).
struct Streak {
  std::uint32_t days = 0;
  std::uint32_t first = 0;  // YYYYMMDD; 0 when there is no post
  std::uint32_t last = 0;
  bool operator==(const Streak&) const = default;
};

struct PostMoment {
  db::Instant time{};
  db::TimePrecision precision = db::TimePrecision::second;  // a day's time is its midnight
  std::string url;
};

// Every figure is of the user's own posts (item types post and boost) unless said otherwise.
// Days, months and hours are those of UTC, as everywhere in the program.
struct Stats {
  std::uint64_t posts = 0;
  // Every item type present in the index, own or not, by name; in code order.
  std::vector<NamedCount> item_types;
  std::uint64_t twitter = 0;
  std::uint64_t activitystreams = 0;
  std::uint64_t bluesky = 0;
  // originals + replies + boosts == posts; with_media overlaps them.
  std::uint64_t originals = 0;
  std::uint64_t replies = 0;
  std::uint64_t boosts = 0;
  std::uint64_t with_media = 0;
  std::optional<PostMoment> first;
  std::optional<PostMoment> latest;
  // Every month from the first post's to the latest's, empty ones included.
  std::vector<MonthCount> months;
  // week_hours[weekday][hour], Monday first. Posts whose clock is unknown (a date alone) are
  // on no hour: they are counted in hours_unknown instead, and in every figure by day.
  std::array<std::array<std::uint64_t, 24>, 7> week_hours{};
  std::uint64_t hours_unknown = 0;
  std::vector<DayTotal> busiest_days;  // most posts first, then the earlier day
  Streak streak;
  // Most posts first, then by name; at most kStatsTopEntries each.
  std::vector<NamedCount> tags;
  std::vector<NamedCount> mentions;
  std::vector<NamedCount> sites;
};

// The name of an item type code ("post", "boost", "like", "bookmark"), or "type N".
std::string item_type_name(std::uint64_t code);

// Reads the statistics from the index as last committed. Requires the database's read lock.
Result<Stats> compute_stats(db::Database& db);

// The statistics as the API and `korvane stats --format json` write them.
nlohmann::ordered_json to_json(const Stats& stats);
// The statistics read back from to_json's form (as another korvane's API answers them).
// Fails when the JSON is not of that shape.
Result<Stats> stats_from_json(const nlohmann::ordered_json& json);

}  // namespace korvane::views
