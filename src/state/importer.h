// The importer thread: takes queued imports one at a time and runs them on the database.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "common/error.h"
#include "state/import_queue.h"
#include "state/state.h"

namespace korvane::state {

// One archive import into an open, locked database.
using ArchiveImportFn =
    std::function<ImportOutcome(db::Database& db, const std::filesystem::path& path, const ProgressFn& progress)>;

// The program's archive import (file dispatch to the Mastodon or Twitter reader), with its summary.
ImportOutcome archive_import(db::Database& db, const std::filesystem::path& path, const ProgressFn& progress);

// Lets a test end an importer; the program's own importer runs until the process ends.
class ImporterControl {
 public:
  // Asks the thread to end after its current import, or at once when it is idle.
  void stop();
  // Waits until the thread has ended; call stop() first.
  void wait();

  struct Shared;
  explicit ImporterControl(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts the thread "import": polls the queue every 250 ms, and for each queued entry takes
// the database lock (waiting as long as needed) and runs the import with `run`.
// Fails with "failed to start importer thread".
Result<std::shared_ptr<ImporterControl>> start_importer(const State& state, ArchiveImportFn run);

// start_importer with archive_import; the thread is never stopped.
Result<void> spawn_importer(const State& state);

}  // namespace korvane::state
