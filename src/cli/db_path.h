// Where the database lives by default, and its re-evaluation after a deletion.
#pragma once

#include <filesystem>

#include "cli/cli_parser.h"

namespace korvane::cli {

// First match wins: an existing <config dir>/korvane/db; "./korvane_db/" when no data directory
// can be determined; else <data dir>/korvane/db. Never fails. Reads XDG_CONFIG_HOME,
// XDG_DATA_HOME and HOME.
std::filesystem::path default_db_path();

// The path unchanged, unless it came from the built-in default: then a fresh default_db_path().
std::filesystem::path evaluate_default(const std::filesystem::path& path, const GlobalOptions& options);

}  // namespace korvane::cli
