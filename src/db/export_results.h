// Export of a search's results: a restorable zip, JSON lines of the web representation, or CSV.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "db/document.h"
#include "db/export.h"

namespace korvane::db {

enum class ResultsFormat { zip, jsonl, csv };

// The format an output path asks for by its ending (".zip", ".jsonl", ".csv", any case).
std::optional<ResultsFormat> results_format_of(const std::filesystem::path& path);
// "zip", "jsonl" or "csv".
std::optional<ResultsFormat> results_format_from_name(std::string_view name);
std::string_view results_format_name(ResultsFormat format);
// The media type of a download in the format.
std::string_view results_media_type(ResultsFormat format);

// What to export: the posts Database::search would find for `query` and `kind`.
struct ResultsQuery {
  std::string query;
  std::optional<ItemKind> kind;
  bool oldest_first = false;  // the order of the jsonl and csv rows; newest first otherwise
};

// The CSV's columns, in order. The time is written as far as it is known (known_time_text):
// a date alone for a day, empty when unknown.
inline constexpr const char* kCsvHeader =
    "time,source,url,author,item_type,privacy,flags,text,attachment_count,attachment_descriptions";

// One field quoted as RFC 4180 wants when it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);
// A post's HTML body as plain text: tags dropped, line and paragraph breaks kept, character
// references decoded, and each link whose visible text does not show its address followed by
// the address in angle brackets. Text without markup passes unchanged.
std::string export_plain_text(std::string_view html);
// One CSV record of the post, CRLF included.
std::string csv_row(const IndexedPost& post);

// Writes the matches to `fd` in `format`: the zip is the full export (db/export.h) limited to
// the matches; the jsonl holds one web representation per line (source included); the CSV
// starts with a UTF-8 byte order mark and the header, one record per post, lines ended by
// CRLF. Requires: the database lock is held. The fd stays open.
Result<void> export_results(Database& db, const ResultsQuery& query, ResultsFormat format, int fd,
                            ExportStats* stats = nullptr);

// Exports the matches into `path` as cli_export does: written whole or not at all, and failing
// on unreadable posts unless `keep_unreadable`.
Result<void> cli_export_results(Database& db, const ResultsQuery& query, ResultsFormat format,
                                const std::filesystem::path& path, ExportStats* stats = nullptr,
                                bool keep_unreadable = false);

}  // namespace korvane::db
