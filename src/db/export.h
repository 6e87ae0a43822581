// Export: every stored post and its attachments, written as one zip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bson_value.h"
#include "common/error.h"
#include "db/document.h"

namespace korvane::db {

class Database;
struct InspectContext;

inline constexpr const char* kExportBase = "korvane-export";

// The export's layout, below its one top directory kExportBase:
//   korvane-export.json            the manifest: {"format": kExportFormat, "version": N, "sources": [...]}
//   <source type>.jsonlines        one stored source record per line, as compact JSON
//   attachments/<source type>/<name>  the media files, under the names the records give them
// The manifest comes first so a streaming reader knows the archive before its posts. Version 1
// is the first with a manifest; exports without one hold the same layout.
inline constexpr const char* kExportManifest = "korvane-export.json";
inline constexpr const char* kExportFormat = "korvane-export";
inline constexpr int kExportVersion = 1;

// The source types an export writes, each to its own .jsonlines file, in this order.
inline constexpr SourceType kExportedSourceTypes[] = {SourceType::activitystreams, SourceType::twitter,
                                                     SourceType::bluesky};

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

// Limits an export to the posts a search finds (query and kind as Database::search takes them).
struct ExportFilter {
  std::string query;
  std::optional<ItemKind> kind;
};

// The walk of Database::inspect, limited to the matches of `only` when given.
Result<void> inspect_matches(Database& db, const InspectContext& context, const ExportFilter* only);
// How many posts that walk visits over all source types.
Result<std::uint64_t> count_matches(Database& db, const ExportFilter* only);

// What for_each_match hands over, one post at a time; an error ends the walk.
using MatchVisitor = std::function<Result<void>(const IndexedPost&)>;
// Walks every post the search finds, newest first (oldest first when `oldest_first`). Matches
// whose record cannot be read are logged, passed over and counted in `unreadable`. Memory
// follows the number of matches (one address each), not their records.
Result<void> for_each_match(Database& db, std::string_view query, std::optional<ItemKind> kind, bool oldest_first,
                            const MatchVisitor& visit, std::uint64_t* unreadable = nullptr);

// Follows an export: the fraction done, from 0 to 1, never smaller than the last one given.
using ExportProgress = std::function<void(float)>;

// Writes the export zip to `fd` (open for writing, positioned at its start) as a stream, and
// what it wrote to `stats` when given; only the matches of `only` when given (the manifest then
// names its query). Posts that cannot be read are counted in stats->unreadable and left out;
// deciding whether such an export may be kept is the caller's. Requires: the database lock is
// held. The fd stays open.
Result<void> export_archive(Database& db, int fd, ExportStats* stats = nullptr, const ExportFilter* only = nullptr,
                            const ExportProgress& progress = {});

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
                        bool keep_unreadable = false, const ExportProgress& progress = {});

// Attachment names a post's stored source refers to, as the archive readers stored them.
Result<std::vector<std::string>> list_activitystreams_files(const BsonView& source);
Result<std::vector<std::string>> list_twitter_files(const BsonView& source);
Result<std::vector<std::string>> list_bluesky_files(const BsonView& source);
// The lister of the post's source type.
Result<std::vector<std::string>> list_post_files(SourceType type, const BsonView& source);

}  // namespace korvane::db
