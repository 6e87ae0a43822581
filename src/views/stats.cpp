// Statistics of the user's history, from the "timeu", "time_precision", "source_type" and
// "attachment_count" columns and the term dictionaries of "item_type", "tag", "mention" and
// "site".
#include "views/stats.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <date/date.h>
#include <fmt/format.h>
#include <scrivel/scrivel.h>

#include "common/log.h"
#include "db/lookup.h"
#include "db/schema.h"
#include "db/time_encoding.h"
#include "indexers/activitystreams.h"

namespace korvane::views {
namespace {

using db::Database;
using db::SourceType;
using db::TimePrecision;
namespace field = db::field;

// Computes figures of the user's own posts from the index and turns them into JSON and back.
// compute_stats takes one searcher, counts the item types from their dictionary, then runs
// StatsCollector over the own posts: a SegmentStats per segment fills day buckets, merge joins
// them, and add_calendar derives months, week hours, busiest days and the streak. Replies, the
// first and latest post and the top lists come from further queries on that same searcher. Whether
// the index holds own posts alone is settled early, because the later queries and the way terms
// are counted depend on it. to_json and stats_from_json must agree on their keys.
constexpr const char* kTarget = "korvane::views::stats";

// A "timeu" value is a decimal number YYYYMMDDHHMMSSmmm, so dividing by this leaves the date and
// the remainder is the clock: 20240131123456789 gives 20240131 and 123456789.
constexpr std::uint64_t kTimeuPerDay = 1'000'000'000;

// The names of the item types, by code: the one table every count by item type goes through.
struct ItemTypeName {
  std::uint64_t code;
  std::string_view name;
};
constexpr ItemTypeName kItemTypeNames[] = {{0, "post"}, {1, "boost"}, {2, "like"}, {3, "bookmark"}};
constexpr std::uint64_t kPostCode = 0;
constexpr std::uint64_t kBoostCode = 1;

// Must name the same codes as own_posts_query: compute_stats compares the sum of these types with
// that of all types to decide whether the filter can be dropped.
bool is_own(std::uint64_t item_type) { return item_type == kPostCode || item_type == kBoostCode; }

// Posts of one day: per hour of the day (those whose clock is known), those of the day whose
// clock is not, and per source type (twitter, activitystreams, bluesky).
struct DayBucket {
  // For a dated post exactly one of these hours or without_clock goes up, so their sum is the
  // day's number of posts. In the undated bucket both stay zero and the sources alone are filled.
  std::array<std::uint32_t, 24> hours{};
  std::uint32_t without_clock = 0;
  std::array<std::uint32_t, 3> sources{};
};

// Serves both as the result of one segment and as the merged total. with_media stands outside the
// buckets, as it is wanted for the whole history and not by day.
struct ColumnFigures {
  std::unordered_map<std::uint32_t, DayBucket> days;  // by YYYYMMDD
  // Posts of unknown time: on no day, counted by source alone.
  DayBucket undated;
  std::uint64_t with_media = 0;
};

// Gathers the figures of one segment. The four columns belong to that segment and are read by its
// own document ids.
class SegmentStats : public scrivel::SegmentCollector<ColumnFigures> {
 public:
  SegmentStats(scrivel::U64Column timeu, scrivel::U64Column precision, scrivel::U64Column source_type,
               scrivel::U64Column attachments)
      : timeu_(std::move(timeu)),
        precision_(std::move(precision)),
        source_type_(std::move(source_type)),
        attachments_(std::move(attachments)) {}

  // Picks the bucket first, undated or the day's, then counts the source and the media for both
  // cases alike, so a post of unknown time still enters those totals.
  void collect(scrivel::DocId doc, scrivel::Score) override {
    // A document without a time reads as 0 here, which is why 0 is taken as "unknown" and not as a
    // date.
    const std::uint64_t timeu = timeu_.first_or_zero(doc);
    DayBucket* bucket = &figures_.undated;
    if (timeu != 0) {
      const auto day = static_cast<std::uint32_t>(timeu / kTimeuPerDay);
      // Documents come in insertion order, mostly time order: the last day is usually the next.
      if (last_ == nullptr || day != last_day_) {
        last_day_ = day;
        // Creates a zeroed bucket when the day is new. The pointer is kept so that a run of posts
        // of one day costs a single hash lookup.
        last_ = &figures_.days[day];
      }
      bucket = last_;
      // A date alone is written as its midnight: counting it there would make midnight the
      // busiest hour of an old archive.
      if (precision_.first_or_zero(doc) == static_cast<std::uint64_t>(TimePrecision::day)) {
        ++bucket->without_clock;
      } else {
        // Dividing by 10'000'000 cuts minutes, seconds and milliseconds: 20240131123456789 becomes
        // 2024013112, whose last two digits are hour 12. The final % 24 keeps the index inside the
        // array whatever the column holds.
        ++bucket->hours[(timeu / 10'000'000) % 100 % 24];
      }
    }
    // A code that matches none of the three sources is counted under none, so the source figures
    // may add up to less than the number of posts.
    const std::uint64_t code = source_type_.first_or_zero(doc);
    if (code == source_type_code(SourceType::twitter)) ++bucket->sources[0];
    if (code == source_type_code(SourceType::activitystreams)) ++bucket->sources[1];
    if (code == source_type_code(SourceType::bluesky)) ++bucket->sources[2];
    if (attachments_.first_or_zero(doc) > 0) ++figures_.with_media;
  }

  // Blocks carry no scores; the 0 passed on is harmless because collect ignores its score.
  void collect_block(std::span<const scrivel::DocId> docs) override {
    for (scrivel::DocId doc : docs) collect(doc, 0);
  }

  // Gives the figures away, so it has to be the last call on this collector: last_ would otherwise
  // still point at a bucket that now belongs to the result.
  ColumnFigures harvest() override { return std::move(figures_); }

 private:
  scrivel::U64Column timeu_, precision_, source_type_, attachments_;
  ColumnFigures figures_;
  // Means something only while last_ is set; collect tests the pointer first, so the initial 0 is
  // not mistaken for a day already seen.
  std::uint32_t last_day_ = 0;
  DayBucket* last_ = nullptr;  // into figures_.days; node addresses are stable
};

// Adds field by field. A new counter in DayBucket has to be added here too, or it would be lost
// whenever a day is spread over several segments.
void add_bucket(const DayBucket& from, DayBucket& into) {
  for (std::size_t h = 0; h < 24; ++h) into.hours[h] += from.hours[h];
  into.without_clock += from.without_clock;
  for (std::size_t s = 0; s < into.sources.size(); ++s) into.sources[s] += from.sources[s];
}

// Ties the per-segment work together: for_segment opens the columns and merge sums the results. It
// holds no state of its own.
class StatsCollector : public scrivel::Collector<ColumnFigures, ColumnFigures> {
 public:
  // A column that cannot be opened fails the whole search, rather than yielding figures that
  // silently lack a part.
  scrivel::Result<std::unique_ptr<scrivel::SegmentCollector<ColumnFigures>>> for_segment(
      scrivel::SegmentOrdinal, const scrivel::SegmentReader& reader) const override {
    auto timeu = reader.fast_u64("timeu");
    if (!timeu) return std::move(timeu).error();
    auto precision = reader.fast_u64("time_precision");
    if (!precision) return std::move(precision).error();
    auto source_type = reader.fast_u64("source_type");
    if (!source_type) return std::move(source_type).error();
    auto attachments = reader.fast_u64("attachment_count");
    if (!attachments) return std::move(attachments).error();
    return std::unique_ptr<scrivel::SegmentCollector<ColumnFigures>>(
        std::make_unique<SegmentStats>(std::move(timeu).value(), std::move(precision).value(),
                                       std::move(source_type).value(), std::move(attachments).value()));
  }

  // Sums the segments' results. One day can occur in several segments, so buckets of the same day
  // are added and not replaced.
  scrivel::Result<ColumnFigures> merge(std::vector<ColumnFigures> fruits) const override {
    ColumnFigures total;
    for (auto& fruit : fruits) {
      total.with_media += fruit.with_media;
      add_bucket(fruit.undated, total.undated);
      // While nothing has been gathered by day, the segment's map is taken over whole instead of
      // being copied bucket by bucket. The undated bucket and with_media are added before this, as
      // the continue skips the rest of the loop.
      if (total.days.empty()) {
        total.days = std::move(fruit.days);
        continue;
      }
      // Indexing creates a zeroed bucket for a day the total has not met, so adding works for new
      // and known days alike.
      for (const auto& [day, bucket] : fruit.days) add_bucket(bucket, total.days[day]);
    }
    return total;
  }
};

// Splits the digits, 20240131 into 2024, 1 and 31, and converts them to a count of days.
// Subtracting such counts is right across month ends, where the plain numbers 20240131 and
// 20240201 differ by 70.
date::sys_days sys_day_of(std::uint32_t yyyymmdd) {
  return date::sys_days(date::year_month_day(date::year(static_cast<int>(yyyymmdd / 10000)),
                                             date::month(yyyymmdd / 100 % 100), date::day(yyyymmdd % 100)));
}

// Fills months, week hours, busiest days and the streak from the per-day buckets.
void add_calendar(const ColumnFigures& figures, Stats& stats) {
  // The map has no order, while the month cursor and the streak below both need the days
  // ascending. The pointers refer to buckets in `figures`, which stays unchanged throughout.
  std::vector<std::pair<std::uint32_t, const DayBucket*>> days;
  days.reserve(figures.days.size());
  for (const auto& [day, bucket] : figures.days) days.emplace_back(day, &bucket);
  std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Without a dated post there is no first or last month to read; months, busiest days and the
  // streak keep their empty defaults.
  if (days.empty()) return;

  std::vector<DayTotal> totals;
  totals.reserve(days.size());
  const std::uint32_t first_month = days.front().first / 100;
  const std::uint32_t last_month = days.back().first / 100;
  // Lists the months without gaps so that a chart shows the quiet ones too. After month 12 the
  // number jumps to January of the next year: 202412 gives (2024 + 1) * 100 + 1 = 202501.
  for (std::uint32_t m = first_month; m <= last_month; m = (m % 100 == 12) ? (m / 100 + 1) * 100 + 1 : m + 1) {
    stats.months.push_back(MonthCount{m, 0, 0, 0});
  }
  // Moves forward only. That suffices because the days are ascending and the list above has an
  // entry for each month between the first and the last.
  std::size_t month_index = 0;
  date::sys_days previous{};
  Streak run;
  for (const auto& [day, bucket] : days) {
    while (stats.months[month_index].month != day / 100) ++month_index;
    stats.months[month_index].twitter += bucket->sources[0];
    stats.months[month_index].activitystreams += bucket->sources[1];
    stats.months[month_index].bluesky += bucket->sources[2];
    // The posts of the day are those with a known hour plus those without; leaving out the latter
    // would make old days look emptier than they are.
    std::uint64_t total = bucket->without_clock;
    for (auto n : bucket->hours) total += n;
    totals.push_back(DayTotal{day, total});
    stats.hours_unknown += bucket->without_clock;

    const date::sys_days today = sys_day_of(day);
    // ISO weekday: Monday 1 .. Sunday 7.
    const unsigned weekday = date::weekday(today).iso_encoding() - 1;
    for (std::size_t h = 0; h < 24; ++h) stats.week_hours[weekday][h] += bucket->hours[h];

    // The test on run.days keeps the very first day from being compared with the default
    // `previous`. 20240229 followed by 20240301 continues a run, as the day counts differ by one.
    if (run.days > 0 && today - previous == date::days(1)) {
      ++run.days;
      run.last = day;
    } else {
      run = Streak{1, day, day};
    }
    // Strictly greater, so a later run of equal length does not replace the earlier one. Checking
    // on each day means the last run needs no handling after the loop.
    if (run.days > stats.streak.days) stats.streak = run;
    previous = today;
  }
  // An archive with fewer days than the limit keeps them all, and the end of the sorted range
  // stays within the vector.
  const std::size_t keep = std::min(kStatsBusiestDays, totals.size());
  // Only the kept front is put in order. The tie on the earlier day makes the result independent
  // of the order the days arrived in.
  std::partial_sort(totals.begin(), totals.begin() + static_cast<std::ptrdiff_t>(keep), totals.end(),
                    [](const DayTotal& a, const DayTotal& b) { return a.count != b.count ? a.count > b.count : a.day < b.day; });
  totals.resize(keep);
  stats.busiest_days = std::move(totals);
}

// The query that finds the user's own posts: every document while the index holds nothing
// else, which lets the engine skip the item type's postings.
scrivel::Query own_posts_query(bool only_own) {
  if (only_own) return scrivel::all_query();
  // The set has to match is_own; a type added to one but not the other would make the totals and
  // the column figures disagree.
  return scrivel::SetQuery{field::item_type, {scrivel::Value(kPostCode), scrivel::Value(kBoostCode)}};
}

// Drops the terms no list should show: account addresses, and a bare name whose "name@host"
// form is present (the index adds it beside each full handle, so it would count those twice).
std::vector<scrivel::TermFrequency> mention_terms(std::vector<scrivel::TermFrequency> terms) {
  std::unordered_set<std::string_view> full_names;
  for (const auto& t : terms) {
    if (t.term.find("://") != std::string::npos) continue;
    // Records the part before the first '@' of a full handle: "bob@host" gives "bob".
    if (const auto at = t.term.find('@'); at != std::string::npos) full_names.insert(std::string_view(t.term).substr(0, at));
  }
  std::vector<scrivel::TermFrequency> out;
  for (auto& t : terms) {
    if (t.term.find("://") != std::string::npos) continue;
    if (t.term.find('@') == std::string::npos && full_names.count(t.term) > 0) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The top entries of a field's terms by the number of own posts that hold them. While the
// index holds only own posts, a term's document frequency is that number; otherwise it is an
// upper bound, and exact counts are taken in descending order of it until no term left can
// enter the list.
// The search for one term: the short form ("#cat", "site:example.com") when the term holds
// only characters the query syntax reads as part of a word, else the quoted field form.
std::string term_search(std::string_view prefix, std::string_view field_name, std::string_view term) {
  // An empty term is not plain: the bare prefix would be no search for it.
  bool plain = !term.empty();
  for (std::size_t i = 0; i < term.size() && plain; ++i) {
    const auto u = static_cast<unsigned char>(term[i]);
    // A dash inside a word joins it; at the start it would exclude.
    plain = u >= 0x80 || std::isalnum(u) || u == '_' || u == '.' || u == '@' || (u == '-' && i > 0);
  }
  // The term "rock-n-roll" with prefix "#" gives "#rock-n-roll", while "c++" fails the test at its
  // first '+' and becomes tag:"c++".
  if (plain) return std::string(prefix) + std::string(term);
  std::string quoted = std::string(field_name) + ":\"";
  for (char c : term) {
    // Quotes and backslashes are escaped, since a bare quote would end the phrase early.
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + '"';
}

// Lists the whole dictionary of the field, picks the top entries in one of two ways, and builds
// the searches last, for the survivors alone.
Result<std::vector<NamedCount>> top_terms(Database& db, const scrivel::Searcher& searcher,
                                          scrivel::Field field, bool only_own, std::string_view query_prefix) {
  auto listed = searcher.term_frequencies(field);
  if (!listed) return db::index_error(db, listed.error(), "failed to list terms");
  std::vector<scrivel::TermFrequency> terms = std::move(listed).value();
  // Mentions need this before ranking: addresses and doubled names would otherwise take places in
  // the list.
  if (field == field::mention) terms = mention_terms(std::move(terms));
  // Higher count first, then the name, so equal counts come out in a fixed order.
  auto better = [](const NamedCount& a, const NamedCount& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  };
  std::vector<NamedCount> candidates;
  candidates.reserve(terms.size());
  for (auto& t : terms) candidates.push_back(NamedCount{std::move(t.term), t.doc_freq, {}});

  std::vector<NamedCount> top;
  // The frequencies are already the figures wanted here, so ordering the front of the list is
  // enough and no query is run.
  if (only_own) {
    const std::size_t keep = std::min(candidates.size(), kStatsTopEntries);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(keep), candidates.end(), better);
    candidates.resize(keep);
    top = std::move(candidates);
  } else {
    std::sort(candidates.begin(), candidates.end(), better);
    for (auto& c : candidates) {
      // The candidates' frequencies descend and bound the exact counts from above. With a full
      // list whose last entry has 40 and a next candidate at 38, neither it nor a later one can
      // exceed 40, so counting stops.
      if (top.size() >= kStatsTopEntries && top[kStatsTopEntries - 1].count >= c.count) break;
      scrivel::BooleanQuery both;
      both.clauses.push_back({scrivel::Occur::Must, scrivel::TermQuery{field, scrivel::Value(c.name)}});
      both.clauses.push_back({scrivel::Occur::Must, own_posts_query(false)});
      auto exact = searcher.search(scrivel::Query(std::move(both)), scrivel::Count());
      if (!exact) return db::index_error(db, exact.error(), "failed to count");
      // The term occurs solely in items that are not the user's own, such as likes, and has no
      // place in the list.
      if (*exact == 0) continue;
      c.count = *exact;
      // Inserting at the upper bound keeps `top` sorted by exact count, which the stop test above
      // relies on when it reads the last entry.
      top.insert(std::upper_bound(top.begin(), top.end(), c, better), std::move(c));
      if (top.size() > kStatsTopEntries) top.pop_back();
    }
  }
  const std::string_view field_name = db::kFieldNames[field.id];
  for (auto& entry : top) entry.query = term_search(query_prefix, field_name, entry.name);
  return top;
}

// Takes the decimal time apart: 20240131123456789 has the day 20240131, the clock 123456, hence
// 12:34:56, and 789 milliseconds.
db::Instant instant_of_timeu(std::uint64_t timeu) {
  const auto day = static_cast<std::uint32_t>(timeu / kTimeuPerDay);
  const std::uint64_t clock = timeu % kTimeuPerDay / 1000;
  const std::uint64_t millis = timeu % 1000;
  using namespace std::chrono;
  return db::Instant(sys_day_of(day)) + hours(clock / 10000) + minutes(clock / 100 % 100) + seconds(clock % 100) +
         milliseconds(millis);
}

// The oldest or newest own post of known time, by the "timeu" column, with its address.
Result<std::optional<PostMoment>> edge_post(Database& db, const scrivel::Searcher& searcher,
                                            const scrivel::Query& own, scrivel::Order order) {
  // One result is enough: ordering by the column puts the oldest or the newest first, as `order`
  // says.
  auto top = scrivel::TopDocs::with_limit(1);
  top.order_by_u64_field("timeu", order);
  scrivel::BooleanQuery dated;
  dated.clauses.push_back({scrivel::Occur::Must, own});
  // Posts of unknown time have no "timeu": they are neither first nor latest.
  dated.clauses.push_back({scrivel::Occur::Must, scrivel::RangeQuery{field::timeu,
                                                                     scrivel::Bound::included(std::uint64_t{1}),
                                                                     scrivel::Bound::unbounded()}});
  auto found = searcher.search(scrivel::Query(std::move(dated)), top);
  if (!found) return db::index_error(db, found.error(), "failed to query");
  // No own post has a known time. That is a valid answer and not an error, so the optional is
  // returned empty.
  if (found->empty()) return std::optional<PostMoment>();
  const scrivel::DocAddress address = found->front().address;
  auto doc = searcher.doc(address);
  if (!doc) return db::index_error(db, doc.error(), "failed to get doc");
  // Columns are kept per segment, so they are read from the segment of the address found, with the
  // document id inside it.
  const scrivel::SegmentReader segment = searcher.segment_reader(address.segment_ord);
  auto timeu = segment.fast_u64("timeu");
  if (!timeu) return db::index_error(db, timeu.error(), "failed to read a column");
  auto precision = segment.fast_u64("time_precision");
  if (!precision) return db::index_error(db, precision.error(), "failed to read a column");
  PostMoment moment;
  moment.time = instant_of_timeu(timeu->first_or_zero(address.doc_id));
  // A code this program does not know is treated as a time to the second.
  moment.precision =
      db::time_precision_from_code(precision->first_or_zero(address.doc_id)).value_or(TimePrecision::second);
  moment.url = std::string(doc->first_text(field::url).value_or(""));
  return std::optional<PostMoment>(std::move(moment));
}

std::string day_text(std::uint32_t yyyymmdd) {
  return fmt::format("{:04}-{:02}-{:02}", yyyymmdd / 10000, yyyymmdd / 100 % 100, yyyymmdd % 100);
}

std::string month_text(std::uint32_t yyyymm) { return fmt::format("{:04}-{:02}", yyyymm / 100, yyyymm % 100); }

}  // namespace

std::string item_type_name(std::uint64_t code) {
  for (const auto& entry : kItemTypeNames) {
    if (entry.code == code) return std::string(entry.name);
  }
  // A code outside the table still gets a label, 7 becoming "type 7", so such items show up in the
  // list instead of vanishing.
  return fmt::format("type {}", code);
}

// The item types come first because they decide only_own, and with it the query of the column pass
// and the counting of terms. The first failing step ends the function with its error, so no
// half-filled statistics are returned.
Result<Stats> compute_stats(Database& db) {
  const auto start = std::chrono::steady_clock::now();
  auto opened = db::index_snapshot(db);
  if (!opened) return std::move(opened).error();
  // Every query below goes through this one searcher, so the figures describe the same state of
  // the index and can be subtracted from one another.
  const scrivel::Searcher searcher = std::move(opened).value();
  Stats stats;

  auto item_types = searcher.term_frequencies(field::item_type);
  if (!item_types) return db::index_error(db, item_types.error(), "failed to list item types");
  std::uint64_t own_posts = 0, originals_and_replies = 0, all_items = 0;
  for (const auto& t : *item_types) {
    const std::optional<std::uint64_t> code = scrivel::u64_of_term(t.term);
    // A term that does not decode to a number names no item type and is left out of the totals as
    // well.
    if (!code) continue;
    const std::string name = item_type_name(*code);
    stats.item_types.push_back(NamedCount{name, t.doc_freq, "item_type:" + name});
    all_items += t.doc_freq;
    if (is_own(*code)) own_posts += t.doc_freq;
    if (*code == kPostCode) originals_and_replies = t.doc_freq;
    if (*code == kBoostCode) stats.boosts = t.doc_freq;
  }
  stats.posts = own_posts;
  // Also true for an empty index, where both sums are 0; the query for all documents then simply
  // finds none.
  const bool only_own = own_posts == all_items;
  const scrivel::Query own = own_posts_query(only_own);

  auto columns = searcher.search(own, StatsCollector());
  if (!columns) return db::index_error(db, columns.error(), "failed to read the columns");
  stats.with_media = columns->with_media;
  // Posts of unknown time are in no day bucket, so the totals by source start from the undated
  // ones and the loop adds the days.
  stats.twitter = columns->undated.sources[0];
  stats.activitystreams = columns->undated.sources[1];
  stats.bluesky = columns->undated.sources[2];
  for (const auto& [day, bucket] : columns->days) {
    stats.twitter += bucket.sources[0];
    stats.activitystreams += bucket.sources[1];
    stats.bluesky += bucket.sources[2];
  }
  add_calendar(*columns, stats);

  scrivel::BooleanQuery replies;
  replies.clauses.push_back({scrivel::Occur::Must, scrivel::TermQuery{field::flags, scrivel::Value(std::string("reply"))}});
  // Limits the count to posts proper, so the replies are a part of originals_and_replies and the
  // unsigned subtraction below cannot wrap.
  replies.clauses.push_back({scrivel::Occur::Must, scrivel::TermQuery{field::item_type, scrivel::Value(kPostCode)}});
  auto reply_count = searcher.search(scrivel::Query(std::move(replies)), scrivel::Count());
  if (!reply_count) return db::index_error(db, reply_count.error(), "failed to count");
  stats.replies = *reply_count;
  stats.originals = originals_and_replies - stats.replies;

  auto first = edge_post(db, searcher, own, scrivel::Order::Asc);
  if (!first) return std::move(first).error();
  stats.first = std::move(first).value();
  auto latest = edge_post(db, searcher, own, scrivel::Order::Desc);
  if (!latest) return std::move(latest).error();
  stats.latest = std::move(latest).value();

  // Pairs each field with the prefix of its short search form and the member that receives the
  // list, so the three lists share one loop.
  const struct {
    scrivel::Field field;
    std::string_view prefix;
    std::vector<NamedCount>* out;
  } lists[] = {{field::tag, "#", &stats.tags}, {field::mention, "@", &stats.mentions}, {field::site, "site:", &stats.sites}};
  for (const auto& list : lists) {
    auto top = top_terms(db, searcher, list.field, only_own, list.prefix);
    if (!top) return std::move(top).error();
    *list.out = std::move(top).value();
  }

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  KOR_DEBUG(kTarget, "stats: {} posts in {:.3f}s", stats.posts, elapsed.count());
  return stats;
}

nlohmann::ordered_json to_json(const Stats& stats) {
  using json = nlohmann::ordered_json;
  // Starts from an explicit array so that an empty list is written as [] and not as null.
  auto named = [](const std::vector<NamedCount>& entries) {
    json out = json::array();
    for (const auto& e : entries) out.push_back({{"name", e.name}, {"count", e.count}, {"query", e.query}});
    return out;
  };
  auto moment = [](const std::optional<PostMoment>& m) -> json {
    // With no dated post the value is null, which stats_from_json reads back as an empty optional.
    if (!m) return nullptr;
    return {{"time", db::rfc3339_utc(m->time)},
            {"url", m->url},
            {"time_precision", db::time_precision_name(m->precision)}};
  };
  json months = json::array();
  for (const auto& m : stats.months) {
    months.push_back({{"month", month_text(m.month)},
                      {"twitter", m.twitter},
                      {"activitystreams", m.activitystreams},
                      {"bluesky", m.bluesky}});
  }
  json busiest = json::array();
  for (const auto& d : stats.busiest_days) busiest.push_back({{"day", day_text(d.day)}, {"count", d.count}});
  // The dates start as null and are filled in only for a real streak, as 0 is no day that day_text
  // could write. Setting them here also fixes their place in the ordered output.
  json streak = {{"days", stats.streak.days}, {"first", nullptr}, {"last", nullptr}};
  if (stats.streak.days > 0) {
    streak["first"] = day_text(stats.streak.first);
    streak["last"] = day_text(stats.streak.last);
  }
  return {
      {"time_zone", "UTC"},
      {"posts", stats.posts},
      {"item_types", named(stats.item_types)},
      {"sources", {{"twitter", stats.twitter}, {"activitystreams", stats.activitystreams}, {"bluesky", stats.bluesky}}},
      {"kinds",
       {{"originals", stats.originals},
        {"replies", stats.replies},
        {"boosts", stats.boosts},
        {"with_media", stats.with_media}}},
      {"first", moment(stats.first)},
      {"latest", moment(stats.latest)},
      {"months", months},
      {"week_hours", stats.week_hours},
      {"hours_unknown", stats.hours_unknown},
      {"busiest_days", busiest},
      {"streak", streak},
      {"tags", named(stats.tags)},
      {"mentions", named(stats.mentions)},
      {"sites", named(stats.sites)},
  };
}

namespace {

// YYYYMMDD or YYYYMM from "2024-01-31" or "2024-01"; throws on any other text.
std::uint32_t calendar_number(const nlohmann::ordered_json& text) {
  const std::string s = text.get<std::string>();
  std::uint32_t n = 0;
  for (char c : s) {
    // Dashes are skipped and the digits run together, so "2024-01-31" gives 20240131 and "2024-01"
    // gives 202401, the reverse of day_text and month_text.
    if (c == '-') continue;
    if (c < '0' || c > '9') throw std::invalid_argument("not a date");
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

}  // namespace

// Missing keys, wrong types and bad dates throw inside the try block and become one "not
// statistics" error. Optional fields are read with a default; the others with at(), which throws
// when the key is absent.
Result<Stats> stats_from_json(const nlohmann::ordered_json& j) {
  try {
    Stats s;
    auto named = [](const nlohmann::ordered_json& list) {
      std::vector<NamedCount> out;
      for (const auto& e : list) {
        out.push_back({e.at("name").get<std::string>(), e.at("count").get<std::uint64_t>(), e.at("query").get<std::string>()});
      }
      return out;
    };
    auto moment = [](const nlohmann::ordered_json& m) -> Result<std::optional<PostMoment>> {
      if (m.is_null()) return std::optional<PostMoment>();
      auto time = indexers::activitystreams::parse_rfc3339(m.at("time").get<std::string>());
      // A time that does not parse comes back as a Result and not as an exception, so its error is
      // handed on by the checks on `first` and `latest` below.
      if (!time) return std::move(time).error();
      // Figures of a korvane from before precisions were kept have none: seconds, as then.
      TimePrecision precision = TimePrecision::second;
      if (m.contains("time_precision")) {
        const std::string name = m.at("time_precision").get<std::string>();
        if (name == "day") precision = TimePrecision::day;
        else if (name == "subsecond") precision = TimePrecision::subsecond;
        else if (name != "second") throw std::invalid_argument("unknown time precision " + name);
      }
      return std::optional<PostMoment>(PostMoment{*time, precision, m.at("url").get<std::string>()});
    };
    s.posts = j.at("posts").get<std::uint64_t>();
    s.item_types = named(j.at("item_types"));
    s.twitter = j.at("sources").at("twitter").get<std::uint64_t>();
    s.activitystreams = j.at("sources").at("activitystreams").get<std::uint64_t>();
    // Figures kept from before Bluesky have none.
    s.bluesky = j.at("sources").value("bluesky", std::uint64_t{0});
    const auto& kinds = j.at("kinds");
    s.originals = kinds.at("originals").get<std::uint64_t>();
    s.replies = kinds.at("replies").get<std::uint64_t>();
    s.boosts = kinds.at("boosts").get<std::uint64_t>();
    s.with_media = kinds.at("with_media").get<std::uint64_t>();
    auto first = moment(j.at("first"));
    if (!first) return std::move(first).error();
    s.first = std::move(first).value();
    auto latest = moment(j.at("latest"));
    if (!latest) return std::move(latest).error();
    s.latest = std::move(latest).value();
    for (const auto& m : j.at("months")) {
      s.months.push_back({calendar_number(m.at("month")), m.at("twitter").get<std::uint64_t>(),
                          m.at("activitystreams").get<std::uint64_t>(), m.value("bluesky", std::uint64_t{0})});
    }
    // The fixed sizes are part of the shape: a weekday or an hour missing from the JSON throws.
    s.week_hours = j.at("week_hours").get<std::array<std::array<std::uint64_t, 24>, 7>>();
    // Absent in figures that do not report it; 0 then stands in, as for Bluesky.
    s.hours_unknown = j.value("hours_unknown", std::uint64_t{0});
    for (const auto& d : j.at("busiest_days")) s.busiest_days.push_back({calendar_number(d.at("day")), d.at("count").get<std::uint64_t>()});
    const auto& streak = j.at("streak");
    s.streak.days = streak.at("days").get<std::uint32_t>();
    // With 0 days to_json writes null for both dates, and reading those as text would throw, so
    // the defaults of 0 stay.
    if (s.streak.days > 0) {
      s.streak.first = calendar_number(streak.at("first"));
      s.streak.last = calendar_number(streak.at("last"));
    }
    s.tags = named(j.at("tags"));
    s.mentions = named(j.at("mentions"));
    s.sites = named(j.at("sites"));
    return s;
  } catch (const std::exception& e) {
    return Error(std::string("not statistics: ") + e.what());
  }
}

}  // namespace korvane::views
