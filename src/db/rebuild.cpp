// Index rebuild: the index's documents made again from the stored records.
#include <algorithm>

#include "common/log.h"
#include "db/database_internal.h"

namespace korvane::db {
namespace {

// Stored records, counted for the progress of a rebuild.
std::uint64_t count_records(varnel::Keyspace& posts) {
  std::uint64_t n = 0;
  for (auto it = posts.iter_salvaging(std::make_shared<varnel::DamageLog>()); it.valid(); it.next()) ++n;
  return n;
}

}  // namespace

Result<RebuildReport> add_stored_posts(varnel::Keyspace& posts, scrivel::IndexWriter& writer,
                                       const RebuildProgress& progress, bool& store_failed) {
  RebuildReport report;
  const std::uint64_t total = progress ? count_records(posts) : 0;
  std::uint64_t seen = 0;
  // A damaged block is skipped and counted: the posts in every other block still go in.
  auto damage = std::make_shared<varnel::DamageLog>();
  auto it = posts.iter_salvaging(damage);
  for (; it.valid(); it.next()) {
    ++seen;
    if (progress && total > 0) progress(static_cast<float>(std::min(seen, total)) / static_cast<float>(total));
    auto stored = StoredPost::decode(it.value());
    auto post = stored ? stored_to_indexed(*stored) : Result<IndexedPost>(std::move(stored).error());
    if (!post) {
      // Skip the record rather than fail the rebuild: one bad record (damaged, or nested too
      // deep by an import older than the bound) must not cost the user every other post.
      KOR_WARN(kDbTarget, "skipping stored post {}: {}", it.key(), post.error().full());
      ++report.skipped;
      continue;
    }
    KOR_TRACE(kDbTarget, "adding doc {} to scrivel index", post->id);
    if (auto added = writer.add_document(std::move(*post).to_scrivel_doc()); !added) {
      return Error(added.error().message());
    }
    ++report.indexed;
  }
  if (!it.status().ok()) {
    store_failed = true;
    return Error(it.status().error().to_string()).context("reading the stored posts");
  }
  report.damaged_blocks = damage->blocks;
  for (const auto& note : damage->notes) KOR_WARN(kDbTarget, "unreadable stored posts: {}", note);
  return report;
}

Result<RebuildReport> Database::rebuild_index(const RebuildProgress& progress) {
  bool store_failed = false;
  return rebuild_index_from_store(*this, progress, store_failed);
}

Result<RebuildReport> rebuild_index_from_store(Database& db, const RebuildProgress& progress, bool& store_failed) {
  KOR_INFO(kDbTarget, "rebuilding index...");
  auto posts = posts_keyspace(db.impl().tables);
  if (!posts) {
    store_failed = true;
    return std::move(posts).error();
  }
  auto inserter = db.inserter();
  if (!inserter) return std::move(inserter).error();
  auto& writer = inserter->impl().writer;
  // Emptying and refilling share the one commit: on any failure (a full disk, say) the index
  // stays exactly as it was, never empty in place of what it held.
  writer.delete_all_documents();
  auto report = add_stored_posts(*posts, writer, progress, store_failed);
  if (!report) return std::move(report).error();
  KOR_TRY(inserter->commit());
  KOR_INFO(kDbTarget, "reindexed {} posts", report->indexed);
  if (report->skipped > 0) {
    KOR_WARN(kDbTarget, "{} stored posts could not be read and were left out of the index", report->skipped);
  }
  if (report->damaged_blocks > 0) {
    KOR_WARN(kDbTarget,
             "{} damaged blocks of the store could not be read and were left out of the index; "
             "`korvane repair` salvages everything readable",
             report->damaged_blocks);
  }
  return report;
}

}  // namespace korvane::db
