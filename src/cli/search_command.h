// The search command: matching posts as JSON lines on standard output.
#pragma once

#include <iosfwd>

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// Locks the database for the whole search. Writes one compact JSON line per hit (up to 10,000,
// newest first) to `out` and nothing else; a failed search is logged and still succeeds.
Result<void> cli_search(db::SharedDatabase db, const SearchCommand& command);
Result<void> cli_search(db::SharedDatabase db, const SearchCommand& command, std::ostream& out);

}  // namespace korvane::cli
