// DatabaseInserter: the write side of the post database (records, index documents, attachments).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"

namespace korvane::db {

class Database;
enum class SourceType : std::uint32_t;
struct IndexedPost;

// Made by Database::inserter for one import or one re-indexing; holds the index's only writer,
// so it must not outlive the locked database operation that made it. Used from one thread.
// Dropping it without commit() discards its index additions; stored records and files stay.
class DatabaseInserter {
 public:
  static Result<DatabaseInserter> create(Database& db);

  DatabaseInserter(DatabaseInserter&&) noexcept;
  DatabaseInserter& operator=(DatabaseInserter&&) noexcept;
  ~DatabaseInserter();

  // Stores and indexes the post unless its url or alt_url is already stored. A failed store
  // insert or index add is logged and the post passed; a failed duplicate lookup or a record
  // that cannot be encoded ends the import with an error.
  Result<void> add_status(IndexedPost post);
  // The same; false when the post was passed over as already stored.
  Result<bool> add_status_if_new(IndexedPost post);

  // Writes attachments_dir/<attachment key> unless a file of the same non-zero size is there.
  Result<void> add_attachment(SourceType source_type, std::string_view name, std::string_view data);
  Result<void> add_attachment(SourceType source_type, std::string_view name,
                              std::span<const std::byte> data);

  // Makes the index additions visible and waits for merges. The inserter is spent afterwards.
  Result<void> commit();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit DatabaseInserter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::db
