// File system wrapper for tests: fails chosen operations and simulates a power loss.
#pragma once

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "varnel/file_system.h"

namespace varnel::test {

enum class FaultOp { Write, Sync, Rename, Create, Preallocate, Truncate };

class FaultFs : public FileSystem, public std::enable_shared_from_this<FaultFs> {
 public:
  FaultFs() : base_(default_file_system()) {}

  // Syncs are only recorded, not passed on: crash() models durability by itself, and tests
  // that sync often run much faster on a real disk.
  void skip_real_syncs() { skip_real_syncs_ = true; }
  bool skipping_real_syncs() const { return skip_real_syncs_; }

  // Makes the `nth` (1-based, counted from now) operation of kind `op` fail with `err`.
  void fail_nth(FaultOp op, int nth, int err = ENOSPC) {
    std::lock_guard lock(mu_);
    fail_[static_cast<int>(op)] = {nth, err};
  }
  // Forgets everything not made durable (unsynced bytes, files whose directory was not
  // synced since they were created); from then on every operation fails with EIO until
  // revive().
  void crash();
  void revive() { dead_ = false; }
  // How many operations of kind `op` were attempted since the last reset_calls(), so a test
  // can fail each of them in turn.
  int calls(FaultOp op) {
    std::lock_guard lock(mu_);
    return calls_[static_cast<int>(op)];
  }
  void reset_calls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override;
  Status create_dir_all(const std::string& path) override { return guard() ? base_->create_dir_all(path) : dead_error(); }
  Result<std::vector<std::string>> list_dir(const std::string& path) override { return base_->list_dir(path); }
  bool exists(const std::string& path) override { return base_->exists(path); }
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override { return guard() ? base_->remove(path) : dead_error(); }
  Status remove_dir_all(const std::string& path) override { return base_->remove_dir_all(path); }
  Status sync_dir(const std::string& path) override;
  Result<std::unique_ptr<FileLock>> lock(const std::string& path) override { return base_->lock(path); }

  // Used by the file wrapper.
  bool should_fail(FaultOp op, int* err);
  bool dead() const { return dead_; }
  void note_write(const std::string& path, std::uint64_t offset, std::uint64_t end);
  void note_sync(const std::string& path, std::uint64_t size);

 private:
  struct FileState {
    std::uint64_t synced_size = 0;   // size at the last sync
    std::uint64_t dirty_from = ~0ull;  // lowest offset written since the last sync
    std::uint64_t dirty_to = 0;
  };
  bool guard() const { return !dead_; }
  static Error dead_error() { return Error::io(EIO, "crashed"); }

  std::shared_ptr<FileSystem> base_;
  std::mutex mu_;
  std::map<int, std::pair<int, int>> fail_;  // op -> (countdown, errno)
  std::map<int, int> calls_;                 // op -> attempts
  std::map<std::string, FileState> files_;
  std::set<std::string> new_files_;          // created, directory not synced since
  std::atomic<bool> dead_{false};
  std::atomic<bool> skip_real_syncs_{false};
};

}  // namespace varnel::test
