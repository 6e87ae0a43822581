// The export command: everything stored, written to a zip file, then a summary line.
#pragma once

#include <iosfwd>
#include <string>

#include "cli/command.h"
#include "common/error.h"
#include "db/database.h"
#include "db/export.h"
#include "db/export_results.h"

namespace korvane::cli {

// What an export command asks for: everything (no query) as a zip, or a search's matches in
// the format of the path's ending.
struct ExportRequest {
  std::optional<db::ResultsQuery> query;
  db::ResultsFormat format = db::ResultsFormat::zip;
};
// Fails for a path whose ending names no format, a whole export that is not a .zip, a kind
// without a query, or an unknown kind.
Result<ExportRequest> export_request(const ExportCommand& command);

// "exported N posts and M media files to PATH", and the number of media files missing.
std::string export_summary(const db::ExportStats& stats, const std::filesystem::path& path);

// The command's error for a failed export.
Error export_failure(const std::filesystem::path& path, const Error& error);

// The command's error for an export written without its unreadable posts.
Error unreadable_posts_error(const db::ExportStats& stats);

// Locks the database for the whole export, writes the zip to command.path (whole, or not at
// all) and the summary line to standard output. Fails when stored posts could not be read,
// also after writing the others when the command keeps them.
Result<void> cli_export_command(db::SharedDatabase db, const ExportCommand& command);

}  // namespace korvane::cli
