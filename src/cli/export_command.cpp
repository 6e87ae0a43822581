// The export command.
#include "cli/export_command.h"

#include <iostream>

#include <fmt/format.h>

#include "cli/progress_bar.h"
#include "common/quote.h"

namespace korvane::cli {

// Checks an export command, writes the file and reports the outcome. cli_export_command first
// turns the command into a request, so a bad combination of options is refused before any lock is
// taken. A request with a query writes its matches, one without writes everything. The stats
// filled in during the write then feed the summary and the error for unreadable posts.
std::string export_summary(const db::ExportStats& stats, const std::filesystem::path& path) {
  // Likes and bookmarks are named only when there are any.
  std::string saved;
  if (stats.likes > 0 || stats.bookmarks > 0) saved = fmt::format(", {} likes, {} bookmarks", stats.likes, stats.bookmarks);
  // Media are counted for the zip only: the other formats hold none.
  std::string media;
  // A path without a recognised ending counts as a zip, since a whole export may have such a name.
  const auto format = db::results_format_of(path);
  if (!format || *format == db::ResultsFormat::zip) media = fmt::format(" and {} media files", stats.media_written);
  // In a zip, 12 posts, 3 likes, no bookmarks and 5 media read "exported 12 posts, 3 likes, 0
  // bookmarks and 5 media files to" and the path.
  std::string line = fmt::format("exported {} posts{}{} to {}", stats.posts, saved, media, korvane::quoted(path));
  if (stats.media_missing > 0) {
    line += fmt::format(" ({} media files named by posts were not in their archives)", stats.media_missing);
  }
  return line + "\n";
}

Error unreadable_posts_error(const db::ExportStats& stats) {
  return Error(fmt::format("{} stored posts could not be read and are not in the export", stats.unreadable));
}

Error export_failure(const std::filesystem::path& path, const Error& error) {
  return Error("failed to export to " + korvane::quoted(path) + ": " + error.message());
}

Result<ExportRequest> export_request(const ExportCommand& command) {
  ExportRequest request;
  if (!command.query) {
    if (command.kind) return Error("--kind needs --query: without one the export holds everything");
    // The whole export is a zip whatever the file is called; only the other formats' endings are refused.
    if (auto format = db::results_format_of(command.path); format && *format != db::ResultsFormat::zip) {
      return Error("the whole export is a .zip file; .jsonl and .csv are written for a --query");
    }
    return request;
  }
  auto format = db::results_format_of(command.path);
  if (!format) return Error("the file to write must end in .zip, .jsonl or .csv");
  request.format = *format;
  request.query = db::ResultsQuery{*command.query, std::nullopt};
  if (command.kind) {
    request.query->kind = db::item_kind_from_name(*command.kind);
    // An unknown name leaves kind empty, just as if no --kind had been given, so it must be
    // refused here.
    if (!request.query->kind) return Error("unknown kind " + *command.kind);
  }
  return request;
}

Result<void> cli_export_command(db::SharedDatabase db, const ExportCommand& command) {
  auto request = export_request(command);
  if (!request) return std::move(request).error();
  db::ExportStats stats;
  {
    // Locks both mutexes without risking deadlock over their order and holds them for the whole
    // write; the block ends before the summary is printed.
    std::scoped_lock lock(db->mutex, db->read_mutex);
    auto bar = ProgressBar::on_stderr(kBarLength);
    auto exported =
        request->query
            ? db::cli_export_results(db->db, *request->query, request->format, command.path, &stats,
                                     command.keep_unreadable)
            : db::cli_export(db->db, command.path, &stats, command.keep_unreadable,
                             [&bar](float p) { bar.advance_to(progress_position(p, kBarLength)); });
    bar.finish();
    if (!exported) return export_failure(command.path, exported.error());
  }
  std::cout << export_summary(stats, command.path) << std::flush;
  // The file is already written and summarised; the error still makes the command count as failed.
  if (stats.unreadable > 0) return unreadable_posts_error(stats);
  return ok();
}

}  // namespace korvane::cli
