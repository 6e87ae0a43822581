// The import command: archives imported one after another, each with a summary line.
#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"

namespace korvane::cli {

// Imports one archive; returns the import's summary (what it read, stored and passed over).
using ArchiveImporter = std::function<Result<std::string>(const std::filesystem::path& path)>;

// Imports into `db` with a progress bar on standard error, locking it for each archive.
ArchiveImporter database_importer(db::SharedDatabase db);

// Imports every path of `command` in order with `importer`, writing one line per archive to
// `out` ("imported PATH: SUMMARY" or "failed PATH: REASON"). A failed archive does not stop
// the next one; the command fails at the end when any did.
Result<void> import_all(const ImportCommand& command, const ArchiveImporter& importer, std::ostream& out);

// import_all on the database, to standard output.
Result<void> cli_import(db::SharedDatabase database, const ImportCommand& command);

}  // namespace korvane::cli
