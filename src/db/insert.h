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
class TweetKeys;

// What DatabaseInserter::add_or_merge did with a post.
enum class InsertOutcome { added, updated, unchanged };

// Made by Database::inserter for one import or one re-indexing; holds the index's only writer,
// so it must not outlive the locked database operation that made it. Used from one thread.
// Dropping it without commit() discards its index additions; stored records and files stay.
class DatabaseInserter {
 public:
  static Result<DatabaseInserter> create(Database& db);

  DatabaseInserter(DatabaseInserter&&) noexcept;
  DatabaseInserter& operator=(DatabaseInserter&&) noexcept;
  ~DatabaseInserter();

  // Stores and indexes the post unless its url or alt_url is already stored. A failed index
  // add is logged and the post passed, a key the store cannot hold passes the post over
  // unindexed; a failed store insert, a failed duplicate lookup or a record that cannot be
  // encoded ends the import with an error.
  Result<void> add_status(IndexedPost post);
  // The same; false when the post was passed over (already stored, or its key too long).
  Result<bool> add_status_if_new(IndexedPost post);

  // Stores and indexes the post when no copy of it is stored: none under its url or alt_url
  // and, for a tweet of the default screen name, none of its id under a named author. When
  // one is, the better copy stays (incoming_is_better, db/insert_merge.h): a better incoming
  // one is stored under its own key, then the stored copy's other key is removed, so an
  // interruption leaves at least one whole copy. Attachment files are never removed. A stored
  // copy that cannot be read stays as it is. Replacing leaves the old copy in this inserter's
  // index: the caller refills the index (refill_index) before commit when replaced_any().
  Result<InsertOutcome> add_or_merge(IndexedPost post);
  bool replaced_any() const { return replaced_; }
  // Drops this inserter's view of the index and adds every stored record again: the commit
  // then replaces the index whole, or leaves it as it was when it fails.
  Result<void> refill_index();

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
  // The stored keys of named authors' tweets, read from the store when a tweet first needs them.
  Result<const TweetKeys*> tweet_keys();
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<TweetKeys> tweet_keys_;
  bool replaced_ = false;
};

}  // namespace korvane::db
