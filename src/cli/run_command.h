// run_command: performs one parsed command against the shared database.
#pragma once

#include <optional>

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// Performs `command` (none: serve with the browser, then the console). Owns the reference `db`
// and releases it on return.
Result<void> run_command(std::optional<Command> command, db::SharedDatabase db);

}  // namespace korvane::cli
