// The import command.
#include "cli/import_command.h"

#include <mutex>

#include "cli/progress_bar.h"
#include "common/log.h"
#include "common/quote.h"
#include "input/import.h"

namespace korvane::cli {
namespace {

constexpr const char* kTarget = "korvane::cli";
constexpr std::uint64_t kBarLength = 100;

// The message and its causes on one line, for a log line.
std::string one_line(const Error& error) {
  std::string text = error.message();
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

}  // namespace

Result<void> cli_import(db::SharedDatabase database, const ImportCommand& command) {
  std::lock_guard lock(database->mutex);
  for (const auto& path : command.paths) {
    KOR_INFO(kTarget, "importing {}", korvane::quoted(path));
    auto bar = ProgressBar::on_stderr(kBarLength);
    auto imported = input::file_import(database->db, path, [&bar](float p) {
      bar.advance_to(progress_position(p, kBarLength));
    });
    bar.finish();
    if (!imported.ok()) KOR_WARN(kTarget, "{}: import failed: {}", korvane::quoted(path), one_line(imported.error()));
  }
  return ok();
}

}  // namespace korvane::cli
