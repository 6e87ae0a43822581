// Store repair: every readable record salvaged into a new store, the old one moved aside.
#include <chrono>
#include <ctime>
#include <fstream>

#include <fmt/format.h>
#include <varnel/repair.h>

#include "common/log.h"
#include "common/quote.h"
#include "db/database.h"
#include "db/database_internal.h"

namespace korvane::db {
namespace fs = std::filesystem;

namespace {

// Salvages the store under "tables" into a new directory beside it, then swaps the two by renames
// and keeps the old one in the damaged directory. The order carries the safety: the salvage and
// its report come first, then a marker, then the renames, then the marker's removal and a request
// to rebuild the index. An error before the marker leaves "tables" in its place. One UTC stamp,
// taken once per repair, ties together the names of the old store and its report.
std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A name under `dir` that is not taken yet.
fs::path free_name(const fs::path& dir, const std::string& base) {
  std::error_code ec;
  fs::path p = dir / base;
  // With "store-X" taken the next candidates are "store-X.1", "store-X.2" and so on, up to
  // ".9999".
  for (int n = 1; fs::exists(p, ec) && n < 10'000; ++n) p = dir / fmt::format("{}.{}", base, n);
  return p;
}

Result<void> write_report(const fs::path& file, const StoreRepairReport& r) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Error(fmt::format("could not write {}: {}", quoted(file), io_error_text(errno)));
  out << "korvane repair of the store, " << utc_stamp() << " UTC\n"
      << "posts recovered: " << r.posts << "\n"
      << "damaged table blocks skipped: " << r.damaged_blocks << "\n"
      << "files of which nothing could be read: " << r.unreadable_files << "\n"
      << "damaged journal stretches skipped: " << r.journal_damage << "\n"
      << "the store as it was found: " << r.old_store.string() << "\n\n";
  for (const auto& note : r.notes) out << note << "\n";
  // The stream buffers, so a full disk may show only once the text is flushed; the check after it
  // catches that.
  out.flush();
  if (!out) return Error(fmt::format("could not write {}: {}", quoted(file), io_error_text(errno)));
  return ok();
}

}  // namespace

Result<StoreRepairReport> repair_store(const fs::path& path) {
  std::error_code ec;
  const fs::path tables = path / "tables";
  if (!fs::is_directory(tables, ec)) return Error(fmt::format("there is no store to repair in {}", quoted(path)));
  const fs::path damaged = path / kDamagedDirName;
  // A directory that already exists is no error here, so repeated repairs share it.
  fs::create_directories(damaged, ec);
  if (ec) return Error(fmt::format("could not create {}: {}", quoted(damaged), io_error_text(ec)));
  const std::string stamp = utc_stamp();
  const fs::path repaired = path / kRepairedStoreName;
  if (fs::exists(repaired, ec)) {
    // Left by a repair that was cut short: ours, but kept anyway.
    fs::rename(repaired, free_name(damaged, "unfinished-repair-" + stamp), ec);
    if (ec) return Error(fmt::format("could not move {} aside: {}", quoted(repaired), io_error_text(ec)));
  }

  KOR_INFO(kDbTarget, "repairing the store in {}", quoted(tables));
  auto salvaged = varnel::repair(tables.string(), repaired.string(), varnel::RepairOptions{nullptr, kPostsKeyspace});
  if (!salvaged) {
    // Told apart from other failures because the user can clear it by stopping the other process.
    if (salvaged.error().kind() == varnel::ErrorKind::Locked) {
      return Error("another korvane is using this database; stop it before repairing");
    }
    return Error(salvaged.error().to_string()).context("repairing the store");
  }

  StoreRepairReport report;
  // Only records of the posts keyspace count as posts; the damage figures below cover the whole
  // salvage.
  for (const auto& ks : salvaged->keyspaces)
    if (ks.name == kPostsKeyspace) report.posts = ks.records;
  report.damaged_blocks = salvaged->damaged_blocks;
  report.unreadable_files = salvaged->unreadable_files;
  report.journal_damage = salvaged->journal_damaged_ranges;
  report.notes = salvaged->notes;
  // Chosen before the move because the report names this place; the rename further down uses the
  // same path.
  report.old_store = free_name(damaged, "store-" + stamp);
  report.report_file = damaged / ("repair-" + stamp + ".txt");
  // A report that cannot be written ends the repair before the swap. The salvaged store then stays
  // under its own name, and the next run moves it aside as an unfinished repair.
  KOR_TRY(write_report(report.report_file, report));

  // The new store is complete before the marker; an open that finds the marker finishes the
  // moves.
  {
    // The file's presence is the signal, so nothing is written into it. The inner scope closes it
    // before the renames start.
    std::ofstream marker(path / kStoreSwapMarkerName, std::ios::binary | std::ios::trunc);
    if (!marker) return Error(fmt::format("could not write {}: {}", quoted(path / kStoreSwapMarkerName), io_error_text(errno)));
  }
  // The old store has to leave first, since a directory cannot be renamed over one that is not
  // empty. Between the two renames there is no "tables" at all, and a failure or crash there
  // leaves the marker behind for the next open.
  fs::rename(tables, report.old_store, ec);
  if (ec) return Error(fmt::format("could not move the old store aside: {}", io_error_text(ec)));
  fs::rename(repaired, tables, ec);
  if (ec) return Error(fmt::format("could not move the repaired store in place: {}", io_error_text(ec)));
  // Removed only after both renames have succeeded, as until then it is the sole sign of a
  // half-done swap.
  fs::remove(path / kStoreSwapMarkerName, ec);
  // The index is made again from what the store holds now.
  std::ofstream(path / kRebuildMarkerName, std::ios::binary | std::ios::trunc) << "the store was repaired\n";
  KOR_INFO(kDbTarget, "repaired: {} posts; the old store is in {}", report.posts, quoted(report.old_store));
  return report;
}

}  // namespace korvane::db
