// The export command: everything stored, written to a zip file.
#pragma once

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// Locks the database for the whole export and writes the zip to command.path.
Result<void> cli_export_command(db::SharedDatabase db, const ExportCommand& command);

}  // namespace korvane::cli
