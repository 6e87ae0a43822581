// The post database's own collectors.
#include "db/collectors.h"

namespace korvane::db {
namespace {

// Gathers the matches of a search segment by segment, either as counters per day and source type
// or as a plain list of document addresses. For each of the two, for_segment makes a collector
// with its own state, collect or collect_block feeds it, harvest moves its result out, and merge
// joins the results of the segments. A segment collector is spent after harvest and must not be
// fed again.
constexpr std::uint64_t kTimeuPerDay = 1'000'000'000;

class SegmentCountCollector : public scrivel::SegmentCollector<DayCodeCounts> {
 public:
  SegmentCountCollector(scrivel::U64Column timeu, scrivel::U64Column source_type)
      : timeu_(std::move(timeu)), source_type_(std::move(source_type)) {}

  void collect(scrivel::DocId doc, scrivel::Score) override {
    const std::uint64_t timeu = timeu_.first_or_zero(doc);
    // A post of unknown time has none: it is on no day.
    if (timeu == 0) return;
    // The division drops the last nine decimal digits and leaves the date: 20240315123456789
    // becomes 20240315.
    const auto day = static_cast<std::uint32_t>(timeu / kTimeuPerDay);
    const auto code = static_cast<std::uint32_t>(source_type_.first_or_zero(doc));
    const std::uint64_t key = day_code_key(day, code);
    // Matches come in insertion order, which is mostly time order: consecutive documents
    // usually share a day, so the last counter is remembered.
    if (last_ == nullptr || key != last_key_) {
      // Key and pointer must change together. A new key's counter starts at zero through
      // operator[], and the increment below then counts this document.
      last_key_ = key;
      last_ = &counts_[key];
    }
    ++*last_;
  }

  void collect_block(std::span<const scrivel::DocId> docs) override {
    // The score is a dummy, as collect ignores it.
    for (scrivel::DocId doc : docs) collect(doc, 0);
  }

  // The map's nodes move out with it, so last_ now points into the returned map.
  DayCodeCounts harvest() override { return std::move(counts_); }

 private:
  scrivel::U64Column timeu_;
  scrivel::U64Column source_type_;
  DayCodeCounts counts_;
  std::uint64_t last_key_ = 0;
  std::uint32_t* last_ = nullptr;  // points into counts_; node addresses are stable
};

// Pairs each document with the segment's ordinal, since the addresses of several segments end up
// in one list.
class SegmentInspectCollector : public scrivel::SegmentCollector<InspectCollector::Addresses> {
 public:
  explicit SegmentInspectCollector(scrivel::SegmentOrdinal ord) : ord_(ord) {}
  void collect(scrivel::DocId doc, scrivel::Score) override { addresses_.push_back({ord_, doc}); }
  void collect_block(std::span<const scrivel::DocId> docs) override {
    for (scrivel::DocId doc : docs) addresses_.push_back({ord_, doc});
  }
  InspectCollector::Addresses harvest() override { return std::move(addresses_); }

 private:
  scrivel::SegmentOrdinal ord_;
  InspectCollector::Addresses addresses_;
};

}  // namespace

scrivel::Result<std::unique_ptr<scrivel::SegmentCollector<DayCodeCounts>>> DailyCount::for_segment(
    scrivel::SegmentOrdinal, const scrivel::SegmentReader& reader) const {
  // Both columns are needed: if either cannot be opened, no collector is made and the error is
  // returned.
  auto timeu = reader.fast_u64("timeu");
  if (!timeu) return std::move(timeu).error();
  auto source_type = reader.fast_u64("source_type");
  if (!source_type) return std::move(source_type).error();
  return std::unique_ptr<scrivel::SegmentCollector<DayCodeCounts>>(
      std::make_unique<SegmentCountCollector>(std::move(timeu).value(),
                                              std::move(source_type).value()));
}

scrivel::Result<DayCodeCounts> DailyCount::merge(std::vector<DayCodeCounts> fruits) const {
  DayCodeCounts total;
  for (auto& fruit : fruits) {
    // The first map with entries is taken over whole instead of copied; later ones are added key
    // by key, so counts of 2 and 3 for one key give 5.
    if (total.empty()) {
      total = std::move(fruit);
      continue;
    }
    for (const auto& [key, count] : fruit) total[key] += count;
  }
  return total;
}

scrivel::Result<std::unique_ptr<scrivel::SegmentCollector<InspectCollector::Addresses>>>
InspectCollector::for_segment(scrivel::SegmentOrdinal ord, const scrivel::SegmentReader&) const {
  return std::unique_ptr<scrivel::SegmentCollector<Addresses>>(
      std::make_unique<SegmentInspectCollector>(ord));
}

scrivel::Result<InspectCollector::Addresses> InspectCollector::merge(
    std::vector<Addresses> fruits) const {
  Addresses all;
  // Joined in the order the fruits are given, without sorting.
  for (auto& fruit : fruits) all.insert(all.end(), fruit.begin(), fruit.end());
  return all;
}

}  // namespace korvane::db
