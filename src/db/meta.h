// The metadata file korvane.json: layout and index versions of a database directory.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "db/database.h"

namespace korvane::db {

inline constexpr const char* kMetaFileName = "korvane.json";

// {"db_version":1,"index_version":1}: compact, both fields, in this order.
std::string meta_to_json(const Meta& meta);
// Unknown fields are ignored; a missing field or one that is not an unsigned 32-bit number
// is an error.
Result<Meta> meta_from_json(std::string_view text);

// Writes <dir>/korvane.json, replacing what was there.
Result<void> save_meta(const std::filesystem::path& dir, const Meta& meta);

}  // namespace korvane::db
