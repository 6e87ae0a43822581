// The stats command: the user's history in numbers, as text or JSON on standard output.
#pragma once

#include <iosfwd>

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"
#include "views/stats.h"

namespace korvane::cli {

// The statistics as text: totals, kinds, first and latest post, streak, busiest days, posts
// per month, posts per weekday and hour, and the top lists with the search each links to.
void write_stats_text(const views::Stats& stats, std::ostream& out);

// Computes the statistics under the read lock and writes them in the command's format.
Result<void> cli_stats(db::SharedDatabase db, const StatsCommand& command);

}  // namespace korvane::cli
