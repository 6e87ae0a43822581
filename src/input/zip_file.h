// A zip archive opened by entry name, from a file or from bytes in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "input/solvent.h"

namespace korvane::input {

class ZipFile {
 public:
  // Errors: the OS's or the zip reader's message.
  static Result<ZipFile> open(const std::filesystem::path& path, std::uint64_t max_entry_bytes = kMaxEntryBytes);
  // Takes the bytes of a zip held in memory (a zip inside an archive).
  static Result<ZipFile> from_bytes(std::string bytes, std::uint64_t max_entry_bytes = kMaxEntryBytes);

  ZipFile(ZipFile&&) noexcept;
  ZipFile& operator=(ZipFile&&) noexcept;
  ~ZipFile();

  // Entry names in central-directory order, directories included.
  const std::vector<std::string>& names() const { return names_; }
  // Index of the first entry named exactly `name`.
  std::optional<std::uint64_t> locate(std::string_view name) const;
  // The whole decompressed content. Errors: the zip reader's message (unsupported method,
  // damaged data) or "entry larger than N bytes".
  Result<std::string> read(std::uint64_t index, std::size_t extra_capacity = 0) const;

  struct Impl;

 private:
  explicit ZipFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
};

}  // namespace korvane::input
