// The import command.
#include "cli/import_command.h"

#include <iostream>
#include <mutex>

#include "cli/post_text.h"
#include "cli/progress_bar.h"
#include "common/log.h"
#include "common/quote.h"
#include "input/import.h"

namespace korvane::cli {
namespace {

// Imports archives one after another and reports each on its own line. import_all runs the loop
// and leaves the storing to the importer it is given; cli_import hands it the one from
// database_importer, which holds the database lock for a single archive. Failures travel as
// values, are counted, and become one error at the end.
constexpr const char* kTarget = "korvane::cli";

// The message and its causes on one line, for a log line.
std::string one_line(const Error& error) {
  // A message "a" with causes "b" and "c" becomes "a: b: c".
  std::string text = error.message();
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

}  // namespace

ArchiveImporter database_importer(db::SharedDatabase database) {
  return [database = std::move(database)](const std::filesystem::path& path) -> Result<std::string> {
    std::lock_guard lock(database->mutex);
    auto bar = ProgressBar::on_stderr(kBarLength);
    std::string summary;
    auto imported = input::file_import(database->db, path, [&bar](float p) {
      bar.advance_to(progress_position(p, kBarLength));
    }, &summary);
    // Done before the result is looked at, so the bar is ended on failure too, ahead of the log
    // line.
    bar.finish();
    if (!imported.ok()) {
      KOR_WARN(kTarget, "{}: import failed: {}", korvane::quoted(path), one_line(imported.error()));
      // The line the user reads carries the message alone, as a served korvane reports it.
      return Error(imported.error().message());
    }
    return summary;
  };
}

Result<void> import_all(const ImportCommand& command, const ArchiveImporter& importer, std::ostream& out) {
  std::size_t failed = 0;
  for (const auto& path : command.paths) {
    KOR_INFO(kTarget, "importing {}", korvane::quoted(path));
    auto imported = importer(path);
    if (imported) {
      out << "imported " << korvane::quoted(path) << (imported->empty() ? "" : ": " + *imported) << "\n";
    } else {
      ++failed;
      out << "failed " << korvane::quoted(path) << ": " << printable_line(imported.error().message()) << "\n";
    }
    // Shows this line before the next archive starts, which may take long.
    out.flush();
  }
  // An empty list of paths also ends here, as a success.
  if (failed == 0) return ok();
  if (command.paths.size() == 1) return Error("the archive could not be imported");
  // Two failures among five paths give "2 of 5 archives could not be imported".
  return Error(std::to_string(failed) + " of " + std::to_string(command.paths.size()) +
               " archives could not be imported");
}

Result<void> cli_import(db::SharedDatabase database, const ImportCommand& command) {
  return import_all(command, database_importer(std::move(database)), std::cout);
}

}  // namespace korvane::cli
