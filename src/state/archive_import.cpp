// The archive import that queued entries run.
#include "input/import.h"
#include "state/importer.h"

namespace korvane::state {

ImportOutcome archive_import(db::Database& db, const std::filesystem::path& path, const ProgressFn& progress) {
  std::string summary;
  auto imported = input::file_import(db, path, progress, &summary);
  return {std::move(imported), std::move(summary)};
}

}  // namespace korvane::state
