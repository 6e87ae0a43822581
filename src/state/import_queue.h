// Import queue: pending archive imports requested through the web service, with their status.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace korvane::db {
class Database;
}

namespace korvane::state {

struct ImportStatus {
  enum class Kind { Queued, Importing, Imported, Failed };

  Kind kind = Kind::Queued;
  float progress = 0;    // Importing: fraction from 0 to 1
  std::string message;   // Failed: the error's message without its causes; Imported: the
                         // import's summary (what it read, stored and passed over), may be empty

  static ImportStatus queued() { return {}; }
  static ImportStatus importing(float p) { return {Kind::Importing, p, {}}; }
  static ImportStatus imported(std::string summary = {}) { return {Kind::Imported, 0, std::move(summary)}; }
  static ImportStatus failed(std::string m) { return {Kind::Failed, 0, std::move(m)}; }

  // "queued", "43%", "imported", "imported (<summary>)" or "failed (<message>)".
  std::string text() const;
};

// One import request. Shared between the queue, the importer and status snapshots.
class ImportQueueEntry {
 public:
  // `display_name` is what the status shows (the path when empty); `hold` is kept alive as
  // long as the entry, for an upload that must not be taken for stale meanwhile.
  ImportQueueEntry(std::string path, bool remove_after_import, std::string display_name = {},
                   std::shared_ptr<void> hold = {})
      : path_(std::move(path)),
        display_name_(display_name.empty() ? path_ : std::move(display_name)),
        remove_after_import_(remove_after_import),
        hold_(std::move(hold)) {}

  const std::string& path() const { return path_; }
  const std::string& display_name() const { return display_name_; }
  bool remove_after_import() const { return remove_after_import_; }

  // Status access takes the entry's own lock for the read or the change only; it is the
  // innermost lock of the program.
  ImportStatus status() const;
  void set_status(ImportStatus status);
  // Lets go of what the entry held (the upload's lock), once the import has run.
  void release_hold();

 private:
  const std::string path_;
  const std::string display_name_;
  const bool remove_after_import_;
  std::shared_ptr<void> hold_;  // Guarded by mu_. Released when the import has run.
  mutable std::mutex mu_;
  ImportStatus status_;  // Guarded by mu_. Queued -> Importing -> Imported | Failed.
};

using SharedEntry = std::shared_ptr<ImportQueueEntry>;

// The ordered list of import requests. Copies share one list. Entries stay, with their final
// status, until clear(). Thread-safe.
class ImportQueue {
 public:
  ImportQueue();

  // Appends a Queued entry for `path`; see ImportQueueEntry for the other arguments.
  void push(std::string path, bool remove_after_import, std::string display_name = {},
            std::shared_ptr<void> hold = {}) const;
  // Appends an entry that failed before it could be queued (an upload that could not be
  // saved), so the failure shows where the user looks for the import.
  void push_failed(std::string display_name, std::string message) const;
  // The first Queued entry in list order, or nothing. Changes no status.
  SharedEntry next() const;
  // Drops every entry. A running import keeps its own reference and goes on.
  void clear() const;
  // The current entries, in order.
  std::vector<SharedEntry> entries() const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<SharedEntry> entries;  // Guarded by mu.
  };
  std::shared_ptr<Shared> shared_;
};

// Progress callback of an archive import: a fraction from 0 to 1.
using ProgressFn = std::function<void(float)>;

// How one import ended: its error, or success with the summary that the status shows after
// "imported". A Result<void> converts to it (success without a summary).
struct ImportOutcome {
  ImportOutcome(Result<void> r) : result(std::move(r)) {}  // NOLINT: implicit by design
  ImportOutcome(Error error) : result(std::move(error)) {}  // NOLINT
  ImportOutcome(Result<void> r, std::string s) : result(std::move(r)), summary(std::move(s)) {}
  Result<void> result;
  std::string summary;
};

// Runs one archive import on `path`.
using ImportFn = std::function<ImportOutcome(const std::filesystem::path& path, const ProgressFn& progress)>;

// Runs `run` for `entry` and records its course in the entry's status: Importing with
// progress thinned to steps of more than 0.01, then Imported or Failed. Deletes the file
// afterwards, success or not, when the entry asks for it.
void run_entry(ImportQueueEntry& entry, const ImportFn& run);

// run_entry with the archive import on `db`. Requires: the caller holds the database lock.
void import_entry(db::Database& db, ImportQueueEntry& entry);

}  // namespace korvane::state
