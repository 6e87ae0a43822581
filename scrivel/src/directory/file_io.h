// File access of the engine: buffered writers, read-only mappings, atomic replacement, locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "scrivel/error.h"

namespace scrivel {

Error io_error(std::string_view what, const std::filesystem::path& path, int err);

// Appends to a new file. Errors are sticky: the first failure is reported by every later call.
class FileWriter {
 public:
  static Result<std::unique_ptr<FileWriter>> create(const std::filesystem::path& path);
  ~FileWriter();
  Status append(std::string_view data);
  std::uint64_t size() const { return size_; }
  // XXH3-64 of every byte appended so far.
  std::uint64_t checksum() const;
  // Flushes, fsyncs and closes.
  Status finish();

 private:
  FileWriter(std::filesystem::path path, int fd);
  Status flush_buffer();
  std::filesystem::path path_;
  int fd_;
  std::string buf_;
  std::uint64_t size_ = 0;
  std::shared_ptr<void> hash_;  // the XXH3 state
};

// A whole file mapped read-only. The mapping stays valid after the file is unlinked.
class MappedFile {
 public:
  static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);
  ~MappedFile();
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // Unmaps the pages from the process without touching the file: they are read back from the
  // page cache when touched again. A long sequential read calls it now and then, so that what it
  // has read stops counting towards the process's memory.
  void release() const;

 private:
  MappedFile() = default;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

Result<std::string> read_file(const std::filesystem::path& path);
// Writes a temporary file, fsyncs it, renames it over `path` and fsyncs the directory.
Status atomic_write(const std::filesystem::path& path, std::string_view data);
Status fsync_dir(const std::filesystem::path& dir);

// An flock(2) lock on a file; released when destroyed or when the process dies.
class FileLock {
 public:
  enum class Mode { Shared, Exclusive };
  // Blocks until the lock is granted.
  static Result<FileLock> acquire(const std::filesystem::path& path, Mode mode);
  // Fails with ErrorKind::LockBusy when someone else holds it.
  static Result<FileLock> try_acquire(const std::filesystem::path& path, Mode mode);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace scrivel
