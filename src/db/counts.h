// Daily counts: matches per day and source type, for the histogram.
#pragma once

#include <vector>

#include "db/collectors.h"
#include "db/database.h"

namespace korvane::db {

// One record per day present, ascending; codes other than the three source types add nothing.
std::vector<DayCount> group_day_counts(const DayCodeCounts& counts);

}  // namespace korvane::db
