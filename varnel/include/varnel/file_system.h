// File-system interface: every file the store touches goes through it, so tests can inject faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "varnel/error.h"

namespace varnel {

// An open file with positional reads and writes. Errors are `ErrorKind::Io`.
class File {
 public:
  virtual ~File() = default;
  // Reads up to `n` bytes at `offset`; returns the count read (less than n only at the end).
  virtual Result<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t n) = 0;
  virtual Status write_at(std::uint64_t offset, std::string_view data) = 0;
  virtual Status sync_data() = 0;  // fdatasync
  virtual Status sync_all() = 0;   // fsync
  virtual Result<std::uint64_t> size() = 0;
  virtual Status truncate(std::uint64_t length) = 0;
  // Reserves `length` bytes (the file reads as zeros past what was written).
  virtual Status preallocate(std::uint64_t length) = 0;
};

// Held while a store is open; dropping it releases the lock.
class FileLock {
 public:
  virtual ~FileLock() = default;
  virtual Status unlock() = 0;
};

enum class OpenMode {
  Read,       // existing file, read only
  ReadWrite,  // existing file
  Create,     // create or truncate, read and write
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  virtual Status create_dir_all(const std::string& path) = 0;
  virtual Result<std::vector<std::string>> list_dir(const std::string& path) = 0;  // names only
  virtual bool exists(const std::string& path) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status remove(const std::string& path) = 0;
  virtual Status remove_dir_all(const std::string& path) = 0;
  virtual Status sync_dir(const std::string& path) = 0;
  // Creates the file if needed and takes an exclusive, non-blocking advisory lock on it.
  // Fails with ErrorKind::Locked when another holder has it.
  virtual Result<std::unique_ptr<FileLock>> lock(const std::string& path) = 0;
};

// The operating system's file system.
std::shared_ptr<FileSystem> default_file_system();

}  // namespace varnel
