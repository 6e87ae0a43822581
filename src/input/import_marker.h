// The interrupted-import marker: a file in the database directory that exists while an import
// writes, so that a crash or kill mid-import is noticed at the next open.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace korvane::input {

// "import-in-progress" inside the database directory.
std::filesystem::path import_marker_path(const std::filesystem::path& db_dir);

// Creates the marker and makes it durable (file and directory synced) before any record of
// the import is written.
Result<void> set_import_marker(const std::filesystem::path& db_dir);

// Removes the marker once the import's index commit and store persist are done.
Result<void> clear_import_marker(const std::filesystem::path& db_dir);

// Whether an import was cut short: its records may be stored but missing from the index,
// and later imports skip them as duplicates. Database::open rebuilds the index when this holds,
// then clears the marker.
bool import_was_interrupted(const std::filesystem::path& db_dir);

}  // namespace korvane::input
