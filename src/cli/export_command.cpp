// The export command.
#include "cli/export_command.h"

#include "db/export.h"

namespace korvane::cli {

Result<void> cli_export_command(db::SharedDatabase db, const ExportCommand& command) {
  std::scoped_lock lock(db->mutex, db->read_mutex);
  return db::cli_export(db->db, command.path);
}

}  // namespace korvane::cli
