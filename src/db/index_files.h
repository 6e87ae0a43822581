// Internal to the database: the index's files as opening a database directory uses them.
#pragma once

#include <filesystem>
#include <optional>

#include <scrivel/scrivel.h>

#include "common/error.h"

namespace korvane::db {

// The index, checked as far as opening can: its schema is the program's, and every segment
// maps and matches its checksums. A failure here is answered by a rebuild from the store.
// `reader` receives the reader that checked the segments, for the first search to use.
Result<scrivel::Index> open_index(const std::filesystem::path& path, std::optional<scrivel::IndexReader>& reader);

// A new, empty index in <path>/index with the program's schema and settings.
Result<scrivel::Index> create_index(const std::filesystem::path& path);

// Moves an index that cannot be used out of the way (replacing an older one moved aside), so
// that a new one can be made in its place; removes it when even that fails.
void move_index_aside(const std::filesystem::path& path);

}  // namespace korvane::db
