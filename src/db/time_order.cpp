// Time order of matches.
#include "db/time_order.h"

#include <scrivel/query.h>

#include "db/document.h"
#include "db/schema.h"
#include "db/search.h"

namespace korvane::db {

namespace {

// Whether the snapshot holds a post whose time is unknown (see TimePrecision). A snapshot that
// cannot say is taken to hold one: the order then only costs more.
bool holds_unknown_times(const scrivel::Searcher& snapshot) {
  const scrivel::Query unknown = scrivel::TermQuery{
      field::time_precision, scrivel::Value(static_cast<std::uint64_t>(TimePrecision::unknown))};
  auto n = snapshot.search(unknown, scrivel::Count());
  return !n || *n > 0;
}

}  // namespace

void order_by_time(scrivel::TopDocs& top, bool ascending, const scrivel::Searcher& snapshot) {
  // Newest first ranks a missing "timeu" as 0, last, already.
  if (!ascending || !holds_unknown_times(snapshot)) {
    top.order_by_u64_field("timeu", ascending ? scrivel::Order::Asc : scrivel::Order::Desc);
    return;
  }
  top.custom_score([](const scrivel::SegmentReader& segment) -> scrivel::Result<scrivel::TopDocs::SegmentScorer> {
    auto column = segment.fast_u64("timeu");
    if (!column) return std::move(column).error();
    return scrivel::TopDocs::SegmentScorer([column = std::move(column).value()](scrivel::DocId doc) -> scrivel::Score {
      const auto timeu = column.first(doc);
      return timeu ? rank_score(*timeu, 0, false, true) : 0;
    });
  });
}

}  // namespace korvane::db
