// The export command.
#include "cli/export_command.h"

#include <iostream>

#include <fmt/format.h>

#include "common/quote.h"

namespace korvane::cli {

std::string export_summary(const db::ExportStats& stats, const std::filesystem::path& path) {
  // Likes and bookmarks are named only when there are any.
  std::string saved;
  if (stats.likes > 0 || stats.bookmarks > 0) saved = fmt::format(", {} likes, {} bookmarks", stats.likes, stats.bookmarks);
  std::string line = fmt::format("exported {} posts{} and {} media files to {}", stats.posts, saved, stats.media_written,
                                 korvane::quoted(path));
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

Result<void> cli_export_command(db::SharedDatabase db, const ExportCommand& command) {
  db::ExportStats stats;
  {
    std::scoped_lock lock(db->mutex, db->read_mutex);
    auto exported = db::cli_export(db->db, command.path, &stats, command.keep_unreadable);
    if (!exported) return export_failure(command.path, exported.error());
  }
  std::cout << export_summary(stats, command.path) << std::flush;
  if (stats.unreadable > 0) return unreadable_posts_error(stats);
  return ok();
}

}  // namespace korvane::cli
