// Import queue and the per-entry import with its progress reporting.
#include "state/import_queue.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/log.h"
#include "common/quote.h"

namespace korvane::state {
namespace {
// Keeps import requests in a shared list and runs single entries. Requests enter as Queued, or
// directly as Failed; next() picks the first Queued one, and run_entry moves it through Importing
// to its final status. The list and each entry have separate locks; where both are held, as in
// next(), the list's is taken first.
constexpr const char* kTarget = "korvane::common";
}

std::string ImportStatus::text() const {
  switch (kind) {
    case Kind::Queued:
      return "queued";
    case Kind::Importing:
      // Rounded to whole percent: 0.427 gives 43%, and 0.996 already reads 100% while the import
      // is still running.
      return std::to_string(static_cast<long long>(std::lround(progress * 100.0))) + "%";
    case Kind::Imported:
      return message.empty() ? "imported" : "imported (" + message + ")";
    case Kind::Failed:
      return "failed (" + message + ")";
  }
  return {};
}

ImportStatus ImportQueueEntry::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ImportQueueEntry::set_status(ImportStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void ImportQueueEntry::release_hold() {
  // Declared before the lock, so destroyed after it: the held object's destructor runs without the
  // entry's mutex.
  std::shared_ptr<void> held;
  std::lock_guard lock(mu_);
  held.swap(hold_);
}

ImportQueue::ImportQueue() : shared_(std::make_shared<Shared>()) {}

void ImportQueue::push(std::string path, bool remove_after_import, std::string display_name,
                       std::shared_ptr<void> hold) const {
  auto entry = std::make_shared<ImportQueueEntry>(std::move(path), remove_after_import, std::move(display_name),
                                                  std::move(hold));
  std::lock_guard lock(shared_->mu);
  shared_->entries.push_back(std::move(entry));
}

void ImportQueue::push_failed(std::string display_name, std::string message) const {
  auto entry = std::make_shared<ImportQueueEntry>(display_name, false, display_name);
  // Set before the entry joins the list; otherwise next() could hand it out as Queued.
  entry->set_status(ImportStatus::failed(std::move(message)));
  std::lock_guard lock(shared_->mu);
  shared_->entries.push_back(std::move(entry));
}

// The entry stays Queued until run_entry marks it, so a second caller could get the same one.
SharedEntry ImportQueue::next() const {
  std::lock_guard lock(shared_->mu);
  for (const auto& entry : shared_->entries) {
    if (entry->status().kind == ImportStatus::Kind::Queued) return entry;
  }
  return nullptr;
}

void ImportQueue::clear() const {
  std::lock_guard lock(shared_->mu);
  shared_->entries.clear();
}

std::vector<SharedEntry> ImportQueue::entries() const {
  std::lock_guard lock(shared_->mu);
  return shared_->entries;
}

void run_entry(ImportQueueEntry& entry, const ImportFn& run) {
  KOR_INFO(kTarget, "importing {}", korvane::quoted(std::string_view(entry.path())));
  entry.set_status(ImportStatus::importing(0));
  float last = 0;
  // Captures locals by reference, so `run` must not keep the callback after it returns. After a
  // report at 0.20, 0.205 is dropped and 0.215 is recorded.
  ProgressFn progress = [&](float p) {
    // Thinned, so a large archive changes the status about a hundred times, not per post.
    if (p > last + 0.01f) {
      entry.set_status(ImportStatus::importing(p));
      last = p;
    }
  };
  ImportOutcome outcome = run(entry.path(), progress);
  entry.set_status(outcome.result ? ImportStatus::imported(std::move(outcome.summary))
                                  : ImportStatus::failed(outcome.result.error().message()));
  if (entry.remove_after_import()) {
    if (std::remove(entry.path().c_str()) != 0) {
      KOR_WARN(kTarget, "couldn't remove imported file {}: {}", entry.path(), std::strerror(errno));
    }
  }
  // Released last, so the hold still covers the file while it is being removed.
  entry.release_hold();
}

}  // namespace korvane::state
