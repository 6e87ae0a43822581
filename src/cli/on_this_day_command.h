// The on-this-day command: the user's posts of one day in every earlier year.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/command.h"
#include "cli/view_command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// The web API's route for the command.
std::string on_this_day_route(const OnThisDayCommand& command);

// Asks `source` and prints the days: text (newest year first, each year's posts oldest first)
// or the route's JSON.
Result<void> print_on_this_day(const OnThisDayCommand& command, const RouteSource& source, std::ostream& out);

Result<void> cli_on_this_day(db::SharedDatabase db, const OnThisDayCommand& command);

}  // namespace korvane::cli
