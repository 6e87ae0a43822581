// Index rebuild: the index's documents made again from the stored records.
#include <algorithm>

#include "common/log.h"
#include "db/database_internal.h"

namespace korvane::db {
namespace {

// The number of stored records, read by a pass over the keys.
Result<std::uint64_t> count_stored_posts(varnel::Keyspace& posts) {
  std::uint64_t count = 0;
  auto it = posts.iter();
  for (; it.valid(); it.next()) ++count;
  if (!it.status().ok()) return Error(it.status().error().to_string());
  return count;
}

// Adds a document for every stored record to `writer`; returns how many.
Result<std::uint64_t> add_stored_posts(varnel::Keyspace& posts, scrivel::IndexWriter& writer,
                                       const RebuildProgress& progress = {}) {
  std::uint64_t total = 0;
  if (progress) {
    auto counted = count_stored_posts(posts);
    if (!counted) return std::move(counted).error();
    total = *counted;
    progress(0, total);
  }
  std::uint64_t count = 0;
  auto it = posts.iter();
  for (; it.valid(); it.next()) {
    auto stored = StoredPost::decode(it.value());
    if (!stored) return std::move(stored).error();
    auto post = stored_to_indexed(*stored);
    if (!post) return std::move(post).error();
    KOR_TRACE(kDbTarget, "adding doc {} to scrivel index", post->id);
    if (auto added = writer.add_document(std::move(*post).to_scrivel_doc()); !added) {
      return Error(added.error().message());
    }
    ++count;
    // A post stored while the count ran may take the count past the total.
    if (progress && count % 256 == 0) progress(std::min(count, total), total);
  }
  if (!it.status().ok()) return Error(it.status().error().to_string());
  if (progress) progress(total, total);
  return count;
}

}  // namespace

Result<void> Database::rebuild_index(const RebuildProgress& progress) {
  KOR_INFO(kDbTarget, "rebuilding index...");
  auto posts = posts_keyspace(impl_->tables);
  if (!posts) return std::move(posts).error();

  // Emptied and committed first, and that writer released: the engine allows one writer.
  KOR_TRY(delete_all_documents(impl_->index));

  auto inserter = this->inserter();
  if (!inserter) return std::move(inserter).error();
  auto count = add_stored_posts(*posts, inserter->impl().writer, progress);
  if (!count) return std::move(count).error();
  KOR_TRY(inserter->commit());
  KOR_INFO(kDbTarget, "reindexed {} posts", *count);
  return ok();
}

Result<std::uint64_t> reindex_in_one_commit(Database& db) {
  auto posts = posts_keyspace(db.impl().tables);
  if (!posts) return std::move(posts).error();
  auto inserter = db.inserter();
  if (!inserter) return std::move(inserter).error();
  auto& writer = inserter->impl().writer;
  // Emptying and refilling share the one commit; an inserter dropped before it changes nothing.
  writer.delete_all_documents();
  auto count = add_stored_posts(*posts, writer);
  if (!count) return std::move(count).error();
  KOR_TRY(inserter->commit());
  return count;
}

}  // namespace korvane::db
