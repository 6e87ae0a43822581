// Importer thread and the entry import against the database.
#include "state/importer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "db/database.h"

namespace korvane::state {

// Runs queued imports on a detached thread and lets a controller end it. The thread takes the next
// entry, locks the database for that one import and gives the lock back before looking again, so
// other users can get in between. The flags here, kept alive by both the thread and its
// controller, stand in for a join: one asks for the end, the other reports it.
struct ImporterControl::Shared {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;  // Guarded by mu.
  bool done = false;  // Guarded by mu.
};

void ImporterControl::stop() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->stop = true;
  }
  shared_->cv.notify_all();
}

void ImporterControl::wait() {
  std::unique_lock lock(shared_->mu);
  shared_->cv.wait(lock, [&] { return shared_->done; });
}

void import_entry(db::Database& db, ImportQueueEntry& entry) {
  run_entry(entry, [&](const std::filesystem::path& path, const ProgressFn& progress) {
    return archive_import(db, path, progress);
  });
}

Result<std::shared_ptr<ImporterControl>> start_importer(const State& state, ArchiveImportFn run) {
  auto shared = std::make_shared<ImporterControl::Shared>();
  try {
    // The thread owns a copy of the state, so the database and the queue outlive the caller's
    // handles.
    std::thread thread([state, run = std::move(run), shared] {
      pthread_setname_np(pthread_self(), "import");
      while (true) {
        SharedEntry entry = state.queue.next();
        if (!entry) {
          std::unique_lock lock(shared->mu);
          // A stop request ends this wait early; a push does not, so a new entry may wait about
          // 250 ms.
          if (shared->cv.wait_for(lock, std::chrono::milliseconds(250), [&] { return shared->stop; })) break;
          continue;
        }
        {
          std::lock_guard db_lock(state.database->mutex);
          run_entry(*entry, [&](const std::filesystem::path& path, const ProgressFn& progress) {
            return run(state.database->db, path, progress);
          });
        }
        // Checked after each import as well, since the idle branch is not reached while entries
        // are queued.
        std::lock_guard lock(shared->mu);
        if (shared->stop) break;
      }
      {
        std::lock_guard lock(shared->mu);
        shared->done = true;
      }
      shared->cv.notify_all();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return Error("failed to start importer thread").caused_by(e.what());
  }
  return std::make_shared<ImporterControl>(shared);
}

Result<void> spawn_importer(const State& state) {
  auto started = start_importer(state, archive_import);
  if (!started) return std::move(started).error();
  return ok();
}

}  // namespace korvane::state
