// The repair command.
#include "cli/repair_command.h"

#include <mutex>

#include "common/quote.h"

namespace korvane::cli {

// Reports on a repair in two stages. repair_database works on the path alone and words the report
// that db::repair_store returns; cli_repaired needs the opened database and confirms that it can
// be searched. A failure in either goes back to the caller as the error it was.
Result<void> repair_database(const std::filesystem::path& db_path, std::ostream& out) {
  // endl flushes, so the user sees this line while the repair is still running.
  out << "repairing the store in " << quoted(db_path) << " (nothing is deleted)..." << std::endl;
  auto report = db::repair_store(db_path);
  if (!report) return std::move(report).error();
  out << "recovered " << report->posts << " stored posts.\n";
  if (report->damaged_blocks > 0 || report->unreadable_files > 0 || report->journal_damage > 0) {
    out << "could not be read: " << report->damaged_blocks << " damaged blocks, " << report->unreadable_files
        << " whole files, " << report->journal_damage << " damaged stretches of the journal.\n";
    std::size_t shown = 0;
    for (const auto& note : report->notes) {
      // At most ten notes are printed: with 13, the last line says that 3 more are in the report.
      if (++shown > 10) {
        out << "  ... (" << report->notes.size() - 10 << " more in the report)\n";
        break;
      }
      out << "  " << note << "\n";
    }
  } else {
    out << "nothing was unreadable.\n";
  }
  out << "the store as it was found is kept in " << quoted(report->old_store) << "\n"
      << "report: " << quoted(report->report_file) << std::endl;
  return ok();
}

Result<void> cli_repaired(db::SharedDatabase db, std::ostream& out) {
  std::lock_guard lock(db->read_mutex);
  // Only the total is used, so one post is enough to ask for.
  auto all = db->db.search("", 0, 1, db::SearchOrder::Newest, db::ItemKind::all);
  if (!all) return std::move(all).error();
  out << "the repaired database opens; its index holds " << all->total << " items." << std::endl;
  return ok();
}

}  // namespace korvane::cli
