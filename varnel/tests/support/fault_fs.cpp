// FaultFs implementation.
#include "support/fault_fs.h"

#include <fcntl.h>
#include <unistd.h>

namespace varnel::test {
namespace {

// Wraps the default file system so that a test can make a chosen operation fail or lose whatever
// was not synced. Files opened here come back as a FaultFile, which asks its FaultFs before each
// change whether the system is dead or an armed failure is due, and then passes the call on.
// Written ranges, synced sizes and newly created paths are noted as this happens; crash() later
// turns these notes into real changes on disk. The notes, countdowns and counters are shared by
// all files and guarded by mu_.
std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Reads and size() go straight to the base file, even after a crash. fs_ is a plain pointer that
// owns nothing, so the FaultFs must outlive its files.
class FaultFile final : public File {
 public:
  FaultFile(std::unique_ptr<File> base, std::string path, FaultFs* fs)
      : base_(std::move(base)), path_(std::move(path)), fs_(fs) {}

  Result<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    return base_->read_at(offset, buf, n);
  }
  Status write_at(std::uint64_t offset, std::string_view data) override {
    int err;
    // Asked before should_fail(), so calls on a dead file system neither count as attempts nor use
    // up a countdown.
    if (fs_->dead()) return Error::io(EIO, "crashed");
    if (fs_->should_fail(FaultOp::Write, &err)) return Error::io(err, "injected write");
    // Noted before the write itself, so the range counts as unsynced even if the base write fails
    // partway.
    fs_->note_write(path_, offset, offset + data.size());
    return base_->write_at(offset, data);
  }
  Status sync_data() override { return sync(); }
  Status sync_all() override { return sync(); }
  Result<std::uint64_t> size() override { return base_->size(); }
  Status truncate(std::uint64_t length) override {
    if (fs_->dead()) return Error::io(EIO, "crashed");
    int err;
    if (fs_->should_fail(FaultOp::Truncate, &err)) return Error::io(err, "injected truncate");
    return base_->truncate(length);
  }
  Status preallocate(std::uint64_t length) override {
    if (fs_->dead()) return Error::io(EIO, "crashed");
    int err;
    if (fs_->should_fail(FaultOp::Preallocate, &err)) return Error::io(err, "injected preallocate failure");
    return base_->preallocate(length);
  }

 private:
  Status sync() {
    int err;
    if (fs_->dead()) return Error::io(EIO, "crashed");
    if (fs_->should_fail(FaultOp::Sync, &err)) return Error::io(err, "injected sync");
    if (!fs_->skipping_real_syncs()) {
      if (auto s = base_->sync_all(); !s.ok()) return s;
    }
    auto size = base_->size();
    fs_->note_sync(path_, size.ok() ? *size : 0);
    return {};
  }
  std::unique_ptr<File> base_;
  std::string path_;
  FaultFs* fs_;
};

}  // namespace

// Each attempt is counted, armed or not. With nth = 3 the countdown goes 2, 1, 0 and the third
// call fails; the entry is then erased, so a fault strikes once. *err is set only when true is
// returned.
bool FaultFs::should_fail(FaultOp op, int* err) {
  std::lock_guard lock(mu_);
  ++calls_[static_cast<int>(op)];
  auto it = fail_.find(static_cast<int>(op));
  if (it == fail_.end()) return false;
  if (--it->second.first > 0) return false;
  *err = it->second.second;
  fail_.erase(it);
  return true;
}

// One span per file is kept: writes to 0..10 and 100..110 are remembered as 0..110.
void FaultFs::note_write(const std::string& path, std::uint64_t offset, std::uint64_t end) {
  std::lock_guard lock(mu_);
  auto& st = files_[path];
  st.dirty_from = std::min(st.dirty_from, offset);
  st.dirty_to = std::max(st.dirty_to, end);
}

void FaultFs::note_sync(const std::string& path, std::uint64_t size) {
  std::lock_guard lock(mu_);
  auto& st = files_[path];
  st.synced_size = size;
  // An empty span: the next write's min and max replace both ends, and dirty_to == 0 marks the
  // file as having nothing unsynced.
  st.dirty_from = ~0ull;
  st.dirty_to = 0;
}

Result<std::unique_ptr<File>> FaultFs::open(const std::string& path, OpenMode mode) {
  if (mode != OpenMode::Read) {
    if (dead_) return dead_error();
    int err;
    if (mode == OpenMode::Create && should_fail(FaultOp::Create, &err))
      return Error::io(err, "injected create");
  }
  // Must be asked before the base open, which may create the file. Recreating an existing file
  // does not make its directory entry new.
  bool existed = base_->exists(path);
  auto f = base_->open(path, mode);
  if (!f.ok()) return f;
  if (mode != OpenMode::Read) {
    std::lock_guard lock(mu_);
    auto& st = files_[path];
    if (mode == OpenMode::Create) {
      st = FileState{};
      if (!existed) new_files_.insert(path);
    } else if (st.synced_size == 0 && st.dirty_to == 0) {
      auto size = (*f)->size();
      st.synced_size = size.ok() ? *size : 0;  // opened as found: durable so far
    }
  }
  return std::unique_ptr<File>(new FaultFile(std::move(f).value(), path, this));
}

Status FaultFs::rename(const std::string& from, const std::string& to) {
  if (dead_) return dead_error();
  int err;
  if (should_fail(FaultOp::Rename, &err)) return Error::io(err, "injected rename");
  if (auto s = base_->rename(from, to); !s.ok()) return s;
  std::lock_guard lock(mu_);
  // The notes follow the file only once the real rename has succeeded. A file whose directory
  // entry was not yet durable stays so under its new name.
  if (auto it = files_.find(from); it != files_.end()) {
    files_[to] = it->second;
    files_.erase(it);
  }
  if (new_files_.erase(from)) new_files_.insert(to);
  return {};
}

Status FaultFs::sync_dir(const std::string& path) {
  if (dead_) return dead_error();
  int err;
  if (should_fail(FaultOp::Sync, &err)) return Error::io(err, "injected sync");
  if (!skip_real_syncs_) {
    if (auto s = base_->sync_dir(path); !s.ok()) return s;
  }
  std::lock_guard lock(mu_);
  for (auto it = new_files_.begin(); it != new_files_.end();) {
    // Compared as text, so `path` has to be spelled like the directory part of the opened paths.
    if (parent_of(*it) == path) {
      it = new_files_.erase(it);
    } else {
      ++it;
    }
  }
  return {};
}

void FaultFs::crash() {
  // Set before taking the lock, so that new changes are already refused while the files are cut
  // back.
  dead_ = true;
  std::lock_guard lock(mu_);
  for (const auto& path : new_files_) ::unlink(path.c_str());
  for (auto& [path, st] : files_) {
    if (new_files_.count(path) != 0 || st.dirty_to == 0) continue;
    // Without O_CREAT, a file removed since its last write is skipped rather than brought back.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;
    off_t size = ::lseek(fd, 0, SEEK_END);
    // Unsynced bytes are lost: zeros within the durable size, nothing past it.
    std::uint64_t zero_to = std::min(st.dirty_to, st.synced_size);
    // With 100 bytes synced and 80..150 written since, 80..100 becomes zeros and the file is cut
    // to 100. Had the writes begun at 120, only the cut would happen.
    if (st.dirty_from < zero_to) {
      std::string zeros(zero_to - st.dirty_from, '\0');
      if (::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(st.dirty_from)) < 0) {
      }
    }
    if (static_cast<std::uint64_t>(size) > st.synced_size) {
      if (::ftruncate(fd, static_cast<off_t>(st.synced_size)) != 0) {
      }
    }
    ::close(fd);
  }
  // What is left on disk now counts as durable; the next open for writing takes the size it finds
  // as the synced size.
  new_files_.clear();
  files_.clear();
}

}  // namespace varnel::test
