// Export: every stored post and its attachments, written as one zip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bson_value.h"
#include "common/error.h"

namespace korvane::db {

class Database;

inline constexpr const char* kExportBase = "korvane-export";

// What an export wrote. Missing media are named by a post but not stored (they were never
// part of its archive); the export goes on without them.
struct ExportStats {
  std::uint64_t posts = 0;  // the owner's posts and boosts
  std::uint64_t likes = 0;
  std::uint64_t bookmarks = 0;
  std::uint64_t media_written = 0;
  std::uint64_t media_missing = 0;
};

// The export route's response header with the stats, as export_counts_text writes them:
// "posts=N likes=L bookmarks=B media=M missing=K".
inline constexpr const char* kExportCountsHeader = "Korvane-Export-Counts";
std::string export_counts_text(const ExportStats& stats);

// Writes the export zip to `fd` (open for writing, positioned at its start) as a stream, and
// what it wrote to `stats` when given. Requires: the database lock is held. The fd stays open.
Result<void> export_archive(Database& db, int fd, ExportStats* stats = nullptr);

// Creates or truncates `path` (0666 before the umask) and exports into it.
Result<void> cli_export(Database& db, const std::filesystem::path& path, ExportStats* stats = nullptr);

// Attachment names a post's stored source refers to, as the archive readers stored them.
Result<std::vector<std::string>> list_activitystreams_files(const BsonView& source);
Result<std::vector<std::string>> list_twitter_files(const BsonView& source);
Result<std::vector<std::string>> list_bluesky_files(const BsonView& source);

}  // namespace korvane::db
