// A zip archive opened by entry name, from a file or from bytes in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "input/archive_container.h"

namespace korvane::input {

class ZipFile {
 public:
  // Errors: the OS's or the zip reader's message. What is inflated is charged to `budget` when
  // one is given; it must outlive the ZipFile.
  static Result<ZipFile> open(const std::filesystem::path& path, std::uint64_t max_entry_bytes = kMaxEntryBytes,
                              ImportBudget* budget = nullptr);
  // Takes the bytes of a zip held in memory (a zip inside an archive).
  static Result<ZipFile> from_bytes(std::string bytes, std::uint64_t max_entry_bytes = kMaxEntryBytes,
                                    ImportBudget* budget = nullptr);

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
  // The decompressed content in chunks of bounded size, each handed to `chunk` as it comes.
  // Errors: as read(), the budget's, or the first error `chunk` returns.
  Result<void> stream(std::uint64_t index, const std::function<Result<void>(std::string_view)>& chunk) const;
  // The size the central directory declares for the entry (a claim, not a promise); 0 if unknown.
  std::uint64_t declared_size(std::uint64_t index) const;

  struct Impl;

 private:
  explicit ZipFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
};

}  // namespace korvane::input
