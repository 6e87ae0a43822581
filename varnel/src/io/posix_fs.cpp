// The operating system's file system behind the FileSystem interface.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/log.h"
#include "varnel/file_system.h"

namespace varnel {
namespace {

// Implements the FileSystem, File and FileLock interfaces with POSIX calls and std::filesystem.
// PosixFileSystem opens descriptors and hands each to a PosixFile or PosixLock, which owns it and
// closes it. Reads and writes take explicit offsets, so a file object keeps no position of its
// own. Failures come back as errors carrying the system's error number and the quoted path. Making
// a new file durable takes two steps: syncing the file, then syncing its directory.
class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  Result<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) override {
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. For n =
    // 100 and a first read of 60, the next asks for 40 at offset + 60.
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::io(errno, "read " + quote_path(path_));
      }
      // Zero means end of file. The short count is returned as success, so callers must compare it
      // with n.
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    return done;
  }

  Status write_at(std::uint64_t offset, std::string_view data) override {
    std::size_t done = 0;
    // Loops over partial writes. After an error, some of the data may already be in the file.
    while (done < data.size()) {
      ssize_t r = ::pwrite(fd_, data.data() + done, data.size() - done,
                           static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::io(errno, "write " + quote_path(path_));
      }
      done += static_cast<std::size_t>(r);
    }
    return {};
  }

  Status sync_data() override {
    if (::fdatasync(fd_) != 0) return Error::io(errno, "fdatasync " + quote_path(path_));
    return {};
  }
  Status sync_all() override {
    if (::fsync(fd_) != 0) return Error::io(errno, "fsync " + quote_path(path_));
    return {};
  }
  Result<std::uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Error::io(errno, "stat " + quote_path(path_));
    return static_cast<std::uint64_t>(st.st_size);
  }
  Status truncate(std::uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
      return Error::io(errno, "truncate " + quote_path(path_));
    return {};
  }
  Status preallocate(std::uint64_t length) override {
    // posix_fallocate returns its error number instead of setting errno, which is why rc is used
    // in the error below.
    int rc = ::posix_fallocate(fd_, 0, static_cast<off_t>(length));
    // Where the file system cannot reserve blocks, setting the length still gives a file that
    // reads as zeros past its data, but disk space may run out later.
    if (rc == EOPNOTSUPP || rc == EINVAL) {
      if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
        return Error::io(errno, "truncate " + quote_path(path_));
      return {};
    }
    if (rc != 0) return Error::io(rc, "fallocate " + quote_path(path_));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

// Owns a descriptor on which flock is held. Closing it is part of unlocking, so the lock cannot be
// taken again through this object.
class PosixLock final : public FileLock {
 public:
  PosixLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLock() override { (void)unlock(); }
  Status unlock() override {
    // fd_ is -1 after the first unlock, so an explicit unlock followed by the destructor closes
    // the descriptor once.
    if (fd_ < 0) return {};
    int rc = ::flock(fd_, LOCK_UN);
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Error::io(err, "unlock " + quote_path(path_));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      case OpenMode::ReadWrite: flags |= O_RDWR; break;
      // O_TRUNC empties a file that already exists under this name.
      case OpenMode::Create: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
    }
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return Error::io(errno, "open " + quote_path(path));
    return std::unique_ptr<File>(new PosixFile(fd, path));
  }

  Status create_dir_all(const std::string& path) override {
    std::error_code ec;
    // Succeeds if the directory is already there.
    std::filesystem::create_directories(path, ec);
    if (ec) return Error::io(ec.value(), "create directory " + quote_path(path));
    return {};
  }

  Result<std::vector<std::string>> list_dir(const std::string& path) override {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return Error::io(errno, "list " + quote_path(path));
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      // Copied at once, because a later readdir may overwrite the entry.
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(d);
    return names;
  }

  bool exists(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }

  // An existing `to` is replaced atomically, so readers see either the old file or the new one.
  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0)
      return Error::io(errno, "rename " + quote_path(from) + " to " + quote_path(to));
    return {};
  }
  Status remove(const std::string& path) override {
    // A file that is already gone counts as removed, so a repeated removal succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Error::io(errno, "remove " + quote_path(path));
    return {};
  }
  Status remove_dir_all(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error::io(ec.value(), "remove " + quote_path(path));
    return {};
  }
  // Syncing a file does not promise that its directory entry is on disk. Call this after creating
  // or renaming a file that must survive a crash.
  Status sync_dir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::io(errno, "open " + quote_path(path));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return Error::io(err, "fsync " + quote_path(path));
    return {};
  }
  Result<std::unique_ptr<FileLock>> lock(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return Error::io(errno, "open " + quote_path(path));
    // LOCK_NB fails at once instead of waiting. flock belongs to the open file description, so a
    // second lock() on the same path conflicts even within one process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      // Kept apart from other failures so that callers can tell a store in use from an I/O
      // problem.
      if (err == EWOULDBLOCK) return Error(ErrorKind::Locked);
      return Error::io(err, "lock " + quote_path(path));
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd, path));
  }
};

}  // namespace

std::shared_ptr<FileSystem> default_file_system() {
  // One shared instance suffices because the class has no fields; the language makes the first
  // initialization thread-safe.
  static const std::shared_ptr<FileSystem> fs = std::make_shared<PosixFileSystem>();
  return fs;
}

}  // namespace varnel
