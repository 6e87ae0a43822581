// The post database's own collectors: per-day counts and the inspection walk.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <scrivel/scrivel.h>

namespace korvane::db {

// Key of a count: the day (YYYYMMDD) in the high half, the source type code in the low half.
using DayCodeCounts = std::unordered_map<std::uint64_t, std::uint32_t>;

inline std::uint64_t day_code_key(std::uint32_t day, std::uint32_t code) {
  return (static_cast<std::uint64_t>(day) << 32) | code;
}

// Counts matches per (day, source type) from the "timeu" and "source_type" fast columns;
// matches of unknown time are on no day and left out.
class DailyCount : public scrivel::Collector<DayCodeCounts, DayCodeCounts> {
 public:
  scrivel::Result<std::unique_ptr<scrivel::SegmentCollector<DayCodeCounts>>> for_segment(
      scrivel::SegmentOrdinal ord, const scrivel::SegmentReader& reader) const override;
  scrivel::Result<DayCodeCounts> merge(std::vector<DayCodeCounts> fruits) const override;
};

// Every matching address, in segment order and document order within a segment.
class InspectCollector
    : public scrivel::Collector<std::vector<scrivel::DocAddress>, std::vector<scrivel::DocAddress>> {
 public:
  using Addresses = std::vector<scrivel::DocAddress>;
  scrivel::Result<std::unique_ptr<scrivel::SegmentCollector<Addresses>>> for_segment(
      scrivel::SegmentOrdinal ord, const scrivel::SegmentReader& reader) const override;
  scrivel::Result<Addresses> merge(std::vector<Addresses> fruits) const override;
};

}  // namespace korvane::db
