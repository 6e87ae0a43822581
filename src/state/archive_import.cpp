// The archive import that queued entries run.
#include "input/import.h"
#include "state/importer.h"

namespace korvane::state {

Result<void> archive_import(db::Database& db, const std::filesystem::path& path, const ProgressFn& progress) {
  return input::file_import(db, path, progress);
}

}  // namespace korvane::state
