// The repair command: salvages every readable post of a damaged store.
#pragma once

#include <filesystem>
#include <ostream>

#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// Repairs the store of the database in `db_path` (see db::repair_store) and says what it
// recovered, what it could not read and where the old files lie. Runs before the database
// is opened: a store that does not open is what it is for.
Result<void> repair_database(const std::filesystem::path& db_path, std::ostream& out);

// After the repair, the database opened (its index rebuilt): says how many posts it serves.
Result<void> cli_repaired(db::SharedDatabase db, std::ostream& out);

}  // namespace korvane::cli
