// Daily counts of matching posts.
#include "db/counts.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"
#include "db/database_internal.h"

namespace korvane::db {

// Runs a query as a count per day and source type, and turns the counters into one record per day.
// query_counts has DailyCount fill an unordered map, which group_day_counts copies and sorts by
// key. With the day in the key's high 32 bits, sorting puts days in ascending order and the
// entries of one day side by side, so comparing with the last record is enough to tell when a new
// day starts.
std::vector<DayCount> group_day_counts(const DayCodeCounts& counts) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> entries(counts.begin(), counts.end());
  std::sort(entries.begin(), entries.end());
  std::vector<DayCount> days;
  for (const auto& [key, count] : entries) {
    const auto day = static_cast<std::uint32_t>(key >> 32);
    const auto code = static_cast<std::uint32_t>(key);
    if (days.empty() || days.back().time != day) days.push_back(DayCount{day, 0, 0, 0});
    if (code == static_cast<std::uint32_t>(SourceType::twitter)) days.back().twitter += count;
    if (code == static_cast<std::uint32_t>(SourceType::activitystreams)) {
      days.back().activitystreams += count;
    }
    if (code == static_cast<std::uint32_t>(SourceType::bluesky)) days.back().bluesky += count;
  }
  return days;
}

Result<std::vector<DayCount>> Database::query_counts(std::string_view query_text, std::optional<ItemKind> kind) {
  const auto start = std::chrono::steady_clock::now();
  auto opened = current_searcher(*impl_);
  if (!opened) return std::move(opened).error();
  const scrivel::Searcher searcher = std::move(opened).value();
  // The searcher passed here must be the one searched below: a kind limit may be left out because
  // all of this snapshot's documents meet it.
  auto query = parse_query(query_text, kind, &searcher);
  if (!query) return std::move(query).error();
  KOR_TRACE(kDbTarget, "query_counts: {}", query->debug_string());

  auto counts = searcher.search(*query, DailyCount());
  if (!counts) return index_read_error(*impl_, counts.error(), "failed to query");
  std::vector<DayCount> days = group_day_counts(*counts);

  std::uint64_t entries = 0;
  // Widened to 64 bits before adding, so three large 32-bit counts cannot wrap; the sum is only
  // logged.
  for (const auto& day : days) entries += std::uint64_t{day.twitter} + day.activitystreams + day.bluesky;
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  KOR_DEBUG(kDbTarget, "query_counts: {} days in {:.3f}s for {} entries", days.size(),
            elapsed.count(), entries);
  return days;
}

}  // namespace korvane::db
