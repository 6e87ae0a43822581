// Export: every stored post and its attachments, written as one zip.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/bson_value.h"
#include "common/error.h"

namespace korvane::db {

class Database;

inline constexpr const char* kExportBase = "korvane-export";

// Writes the export zip to `fd` (open for writing, positioned at its start) as a stream.
// Requires: the database lock is held. The fd stays open.
Result<void> export_archive(Database& db, int fd);

// Creates or truncates `path` (0666 before the umask) and exports into it.
Result<void> cli_export(Database& db, const std::filesystem::path& path);

// Attachment names a post's stored source refers to, as the archive readers stored them.
Result<std::vector<std::string>> list_activitystreams_files(const BsonView& source);
Result<std::vector<std::string>> list_twitter_files(const BsonView& source);

}  // namespace korvane::db
