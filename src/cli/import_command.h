// The import command: archives imported one after another under the database lock.
#pragma once

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// Imports every path of `command` in order, holding the database lock until all are done,
// with a progress bar on standard error. A failed path is logged and the next one imported;
// the command itself always succeeds.
Result<void> cli_import(db::SharedDatabase database, const ImportCommand& command);

}  // namespace korvane::cli
