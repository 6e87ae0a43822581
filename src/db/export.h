// Export: every stored post and its attachments, written as one zip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Stored posts the index lists but whose records could not be read: not in the export.
  std::uint64_t unreadable = 0;
};

// The export route's response header with the stats, as export_counts_text writes them:
// "posts=N likes=L bookmarks=B media=M missing=K", then " unreadable=U" when U is not 0.
inline constexpr const char* kExportCountsHeader = "Korvane-Export-Counts";
std::string export_counts_text(const ExportStats& stats);

// Writes the export zip to `fd` (open for writing, positioned at its start) as a stream, and
// what it wrote to `stats` when given. Posts that cannot be read are counted in
// stats->unreadable and left out; deciding whether such an export may be kept is the caller's.
// Requires: the database lock is held. The fd stays open.
Result<void> export_archive(Database& db, int fd, ExportStats* stats = nullptr);

// The error of an export that met unreadable posts and was not to be kept.
Error unreadable_export_error(const ExportStats& stats);

// Runs `write` on a new file beside `path` and, when it succeeds, renames that file to `path`
// (0666 before the umask), so `path` is never left half written: on failure the new file is
// removed and an older `path` stays as it was. A `path` that exists and is no regular file (a
// device, a pipe) is written in place instead.
Result<void> write_file_whole(const std::filesystem::path& path, const std::function<Result<void>(int fd)>& write);

// Exports into `path` through write_file_whole. Unreadable posts fail the export (and leave
// `path` untouched) unless `keep_unreadable`: then the readable ones are written and the count
// is in `stats`.
Result<void> cli_export(Database& db, const std::filesystem::path& path, ExportStats* stats = nullptr,
                        bool keep_unreadable = false);

// Attachment names a post's stored source refers to, as the archive readers stored them.
Result<std::vector<std::string>> list_activitystreams_files(const BsonView& source);
Result<std::vector<std::string>> list_twitter_files(const BsonView& source);

}  // namespace korvane::db
